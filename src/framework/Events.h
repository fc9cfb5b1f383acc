#pragma once

// The window system's event services: hardware buttons, the pointer, the keyboard and posting
// synthetic events. Each call goes to the current process's backend.

#include <cstdint>

#include "platform/Geometry.h"
#include "platform/Services.h"

namespace pellum {

class NSTimer;

// Bit i set means mouse button i is held on a physical device (0 left, 1 right, 2 middle).
uint32_t GetCurrentButtonState();
// How many times a held button has been let go since the process started; it only grows.
// Between two reads of the button state, a change of it means a press ended even when the
// state reads the same.
uint64_t GetButtonReleaseCount();
// For a timer that polls the buttons and has nothing to do while they stay as they are: it
// rests (NSTimer::rest) until a physical button changes, so the process does not wake for it,
// and then goes on with the first fire of its grid that has not passed, so the change is seen
// at the same fire as without the rest. `seen` is the state its last fire found; when the
// buttons are no longer in it, or the backend cannot tell of changes, the timer goes on at once.
void RestTimerUntilButtonsChange(NSTimer& timer, uint32_t seen);
// The primary press under way will not become a click: the window system may deliver it to the
// applications now, rather than at the click's decision.
void HandOnPress();
// The pointer in global space: origin at the top-left of the main display, v downwards.
void GetGlobalMouse(Point* globalMouse);
// The same point; the agent has no window of its own to make it local to.
void GetMouse(Point* mouse);
// The keys held now.
void GetKeys(KeyMap& keys);

// Posts a synthetic mouse event at a point of global space. Every caller passes buttonCount 2:
// button 1 is the primary button, button 2 the secondary one.
void CGPostMouseEvent(CGPoint position, bool updateMouseCursorPosition, uint32_t buttonCount,
                      bool button1Down, bool button2Down);
void CGPostKeyboardEvent(uint16_t keyChar, uint16_t virtualKey, bool keyDown);
// How long local hardware events are held back after a posted event.
void CGSetLocalEventsSuppressionInterval(double seconds);
// The program that posts events is gone: what its posting may have left pressed is released at
// the user's let-go (EventPostingService::releasePostedInput).
void ReleasePostedInput();

}  // namespace pellum

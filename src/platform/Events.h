#pragma once

// The window system's event services: hardware buttons, the pointer, the keyboard and posting
// synthetic events. Each call goes to the current process's backend.

#include <cstdint>

#include "platform/Geometry.h"
#include "platform/Services.h"

namespace pellum {

// Bit i set means mouse button i is held on a physical device (0 left, 1 right, 2 middle).
uint32_t GetCurrentButtonState();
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

}  // namespace pellum

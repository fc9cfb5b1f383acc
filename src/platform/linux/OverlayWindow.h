#pragma once

// What the agent's own windows on the screen (the top-panel flash, the ring at the pointer)
// share: they lie over other clients' windows without ever taking a click or the focus.

struct _XDisplay;
typedef struct _XDisplay Display;

namespace pellum::lnx {

// Whether the server can give a window an input shape (the Shape extension from 1.1). Without
// it an overlay would catch the clicks meant for what is below, so none is shown.
bool inputShapesSupported(Display* display);

// Makes an override-redirect window let every click through (an empty input shape) and refuse
// the focus, and names it for whoever lists windows: WM_CLASS "<instance>", "Pellum_bg".
void makeOverlay(Display* display, unsigned long window, const char* instance, const char* title);

}  // namespace pellum::lnx

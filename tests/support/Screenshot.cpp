/*
 * Takes a picture of an X display by wrapping its root window in a cairo surface, painting that
 * onto an image in memory and writing the image as a PNG. error has to point to a string, since
 * both failure paths write through it.
 */
#include "support/Screenshot.h"

#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace pellum::test {

bool saveScreenshot(const std::string& display, const std::string& path, std::string* error) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    *error = "cannot open the display " + display;
    return false;
  }
  int screen = DefaultScreen(dpy);
  int width = DisplayWidth(dpy, screen), height = DisplayHeight(dpy, screen);
  cairo_surface_t* root = cairo_xlib_surface_create(dpy, RootWindow(dpy, screen),
                                                    DefaultVisual(dpy, screen), width, height);
  // Copied into memory first: the picture is taken now, and the PNG writer needs an image.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, root, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_status(image);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png(image, path.c_str());
  cairo_surface_destroy(image);
  // This surface draws through the connection, so it goes before the display is closed. The status
  // is judged after that, so a failure releases the same things as a success.
  cairo_surface_destroy(root);
  XCloseDisplay(dpy);
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = path + ": " + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace pellum::test

/*
 * Claims the tray selection in the constructor and reports ready only once the claim is confirmed
 * and announced; an early return leaves whatever was opened or created so far to the destructor.
 */
#include "fakes/fake_x11_tray.hpp"

#include <X11/Xlib.h>

#include <string>

namespace tulvik::testing {

FakeX11Tray::FakeX11Tray() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  int screen = DefaultScreen(display_);
  Window root = RootWindow(display_, screen);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(display_, name.c_str(), False);
  if (XGetSelectionOwner(display_, selection) != None) return;
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display_, selection, window_, CurrentTime);
  // XSetSelectionOwner returns no result to test, so the owner is read back: another client may
  // have taken the selection since the check above.
  if (XGetSelectionOwner(display_, selection) != window_) return;

  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(window_);
  XSendEvent(display_, root, False, StructureNotifyMask, &manager);
  // XSendEvent only queues the message; XSync sends it and waits until the X server has processed
  // it, before ready_ is set.
  XSync(display_, False);
  ready_ = true;
}

FakeX11Tray::~FakeX11Tray() {
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

}  // namespace tulvik::testing

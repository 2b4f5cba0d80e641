// FakeX11Tray: a stand-in for an X11 system tray on the display of the test. As a tray does, it owns
// the selection _NET_SYSTEM_TRAY_S<screen number> of the default screen through a window of its own and
// announces itself with a MANAGER client message to the root window; it embeds no icon. The selection
// goes with the object (its window is destroyed and its connection closed).
#pragma once

typedef struct _XDisplay Display;

namespace tulvik::testing {

class FakeX11Tray {
 public:
  // `ready()` is false without a display or when another tray owns the selection.
  FakeX11Tray();
  ~FakeX11Tray();
  FakeX11Tray(const FakeX11Tray&) = delete;
  FakeX11Tray& operator=(const FakeX11Tray&) = delete;

  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
  Display* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace tulvik::testing

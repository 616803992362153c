// ZUIWindow: the framework's top-level window. It can draw its own frame (the
// page then paints the whole window, title bar included), starts system moves
// and resizes on request, keeps a minimum size and a background colour, and
// turns window-system events into a ring of events that the owner polls.
// All operations are made on the UI thread.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

struct ZUIEvent {
  enum Type : int32_t {
    kClose = 1,
    kSize = 2,
    kRefresh = 3,
    kFocusIn = 4,
    kFocusOut = 5,
    kDpi = 8,
    kTheme = 9,
    kMouseDown = 10,
    kMouseUp = 11,
    kMouseMove = 12,
    kWheel = 13,
    kMouseLeave = 15,
    kDoubleClick = 16,
    kKeyDown = 20,
    kKeyUp = 21,
    kChar = 22,
  };
  int32_t type = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t button = 0;  // button or key
  int32_t modifiers = 0;
  int32_t wheelY = 0, wheelX = 0;
  int32_t character = 0;  // character or DPI
  int32_t touchId = 0;
  ZString text;
};

struct ZUIWindowState;

class ZUIWindow {
 public:
  // Flags of Create.
  static constexpr int kResizable = 2;
  static constexpr int kCustomFrame = 4;
  static constexpr int kTopmost = 8;
  static constexpr int kPopup = 0x10;
  static constexpr int kRingSize = 256;

  ZUIWindow();
  ~ZUIWindow();
  ZUIWindow(const ZUIWindow&) = delete;
  ZUIWindow& operator=(const ZUIWindow&) = delete;

  // Creates the window hidden. False with LastError: "already created",
  // "window system unavailable", "CreateWindowEx failed".
  bool Create(const ZString& title, int width, int height, int flags);
  void Show();
  void Hide();
  bool IsAlive() const;
  bool IsVisible() const;
  void GetSize(int* width, int* height) const;
  void SetBackgroundColor(uint32_t rgb);
  uint32_t BackgroundColor() const { return color_; }
  void SetMinSize(int width, int height);
  void SetResizeCallback(void (*fn)(void* user), void* user);
  // 0 moves; 1..8 resize from left, right, top, bottom, top-left, top-right,
  // bottom-left, bottom-right. Deferred to the next turn of the loop.
  bool BeginDragResize(int edge);
  void Minimize();
  void ToggleMaximize();
  // The oldest queued event; false when none (events of the window system
  // are pumped first).
  bool PollEvent(ZUIEvent* out);
  void Destroy();
  ZString LastError() const;
  // The window system's window (a GtkWindow), null without one.
  void* NativeHandle() const;

  // The event ring, also for the window system's callbacks and for tests.
  bool PushEvent(const ZUIEvent& e);

 private:
  friend struct ZUIWindowAccess;
  uint32_t color_ = 0;
  bool colorSet_ = false;
  ZUIWindowState* s_;
};

// Nothing to set on this platform; kept so start-up reads the same everywhere.
void InitDpiAwareness();
// The screen's scale: the window system's scale factor (DPI / 96); 1.0 when
// it cannot be read.
float GetSystemDpiScale();

}  // namespace zulvar

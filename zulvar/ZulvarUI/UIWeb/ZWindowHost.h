// ZWindowHost: the interface through which the web shell reaches the window
// that hosts it, for pages that draw their own title bar and frame. The base
// class does nothing (IsNativeChrome answers false); the application derives
// its own for the main window. The shell does not own the host: it must
// outlive the shell's methods.
#pragma once

#include "ZulvarUI/UIWeb/ZWebView.h"

namespace zulvar {

class ZWindowHost {
 public:
  virtual ~ZWindowHost() {}
  // edge 0 moves the window; 1 left, 2 right, 3 top, 4 bottom, 5 top-left,
  // 6 top-right, 7 bottom-left, 8 bottom-right resize it.
  virtual void BeginDragResize(int edge) {}
  virtual void Minimize() {}
  virtual void ToggleMaximize() {}
  virtual void Close() {}
  // The page has rendered; the window may be shown.
  virtual void Ready() {}
  // True when the system draws the window frame.
  virtual bool IsNativeChrome() { return false; }
};

// Flags of RegisterWindowMethods.
constexpr int kWindowMethodsNoMaximize = 1;  // leave out "win.max"
constexpr int kWindowMethodsNoReady = 2;     // leave out "win.ready"

// Registers "win.drag", "win.min", "win.max", "win.close", "win.resize",
// "win.ready", "win.chrome" bound to the host, and "app.checkUpdate" with the
// handler set by SetCheckUpdateHandler. A null shell does nothing. The host
// of the latest registration is remembered for handlers whose user pointer
// is null.
void RegisterWindowMethods(ZWebView* shell, ZWindowHost* host, int flags);

// The handler of "app.checkUpdate" (the update check's own).
void SetCheckUpdateHandler(ZWebHandler handler);

// "l", "r", "t", "b", "tl", "tr", "bl", "br" of the first "edge":"..." in the
// argument text, as 1..8; -1 for anything else.
int ParseEdgeName(const char* argsJson);

}  // namespace zulvar

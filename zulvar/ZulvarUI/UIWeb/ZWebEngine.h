// ZWebEngine: the browser engine behind ZWebView2Host. The host keeps the
// state the shell relies on (callbacks, bounds, bootstrap script, closing
// flag, last error); the engine only embeds a browser and runs what the host
// asks. Two engines exist: the window's (WebKitGTK, loaded at run time) and a
// headless one that records scripts and runs posted functions when the owner
// pumps it (tests and the developer tool).
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

struct ZWebEngineCallbacks {
  void (*onMessage)(const char* utf8Message, void* user) = nullptr;
  // True cancels the navigation.
  bool (*onNavigationStarting)(const char* utf8Uri, void* user) = nullptr;
  void (*onReady)(bool ok, void* user) = nullptr;
  void* user = nullptr;
};

class ZWebEngine {
 public:
  virtual ~ZWebEngine() {}
  // Starts embedding a browser in the parent window (the engine knows the
  // window type it expects). Returns false with *error set when it cannot
  // start; otherwise onReady is called once, later or before returning.
  virtual bool Create(void* parentWindow, const char* userDataFolder, const char* bootstrapScript,
                      bool devTools, const ZWebEngineCallbacks& callbacks, ZString* error) = 0;
  virtual void ExecuteScript(const char* utf8Script) = 0;
  virtual void Navigate(const char* utf8Url) = 0;
  virtual void NavigateToString(const char* utf8Html) = 0;
  virtual void SetBounds(int x, int y, int width, int height) = 0;
  // Any thread: runs fn(arg) on the UI thread later. False when it cannot.
  virtual bool PostToUiThread(void (*fn)(void* arg), void* arg) = 0;
  // Starts a PNG capture of the page; fn is called exactly once when true
  // was returned, never otherwise. The window's engine takes the picture
  // only once the page has loaded and been drawn, and fails (ok false) when
  // that does not happen in time; one capture at a time.
  virtual bool CapturePreviewToPng(const char* utf8Path, void (*fn)(bool ok, void* user), void* user) = 0;
  // Ends the browser. Functions still posted are run (not lost) first.
  virtual void Close() = 0;
};

// The process-wide source of engines. `available` answers whether the
// engine's runtime can be used on this machine (the window's engine: whether
// its libraries load).
struct ZWebEngineFactory {
  ZWebEngine* (*create)() = nullptr;
  bool (*available)() = nullptr;
};

void SetWebEngineFactory(const ZWebEngineFactory& factory);
const ZWebEngineFactory& GetWebEngineFactory();

}  // namespace zulvar

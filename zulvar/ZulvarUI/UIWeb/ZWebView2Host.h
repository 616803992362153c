// ZWebView2Host: embeds the browser engine in a window for the web shell. It
// runs scripts, delivers web messages and navigation starts to the shell,
// navigates, sizes the view, captures the page to PNG, and lets any thread run
// a function on the UI thread (the shell's script queue uses it).
// Everything but PostToUiThread runs on the UI thread. The engine comes from
// the process-wide factory (ZWebEngine.h).
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZulvarUI/UIWeb/ZWebEngine.h"

namespace zulvar {

struct ZWebView2HostState;

class ZWebView2Host {
 public:
  typedef void (*MessageFn)(const char* utf8Message, void* user);
  typedef bool (*NavigationFn)(const char* utf8Uri, void* user);  // true cancels
  typedef void (*ReadyFn)(bool ok, void* user);

  ZWebView2Host();
  ~ZWebView2Host();
  ZWebView2Host(const ZWebView2Host&) = delete;
  ZWebView2Host& operator=(const ZWebView2Host&) = delete;

  // Starts creation inside the parent window. False with the last error set
  // when it cannot start: "null parent hwnd", "WebView2 runtime not
  // installed", or the engine's own text. Already creating or created: false.
  bool Create(void* parent, const char* utf8UserDataFolder, const char* bootstrapScript);
  void SetWebMessageCallback(MessageFn fn, void* user);
  void SetNavigationStartingCallback(NavigationFn fn, void* user);
  void SetReadyCallback(ReadyFn fn, void* user);
  void SetDevToolsEnabled(bool on);
  void ExecuteScript(const char* utf8Script);
  void Navigate(const char* utf8Url);
  void NavigateToString(const char* utf8Html);
  void SetBounds(int x, int y, int width, int height);
  bool PostToUiThread(void (*fn)(void* arg), void* arg);
  bool CapturePreviewToPng(const char* utf8Path, void (*fn)(bool ok, void* user), void* user);
  ZString LastError() const;
  bool IsReady() const;
  void Close();

  // Whether the engine's runtime can be used (needs no host).
  static bool IsRuntimeInstalled();

 private:
  ZWebView2HostState* s_;
};

}  // namespace zulvar

// ZWebView: the web shell. It owns the browser host, keeps the table of
// bridge methods, and turns every message the page posts into a call of a
// registered handler with a reply token (ZWebReply). It also decides whether
// the page currently loaded may use the bridge at all (IsTrustedUrl).
//
// Everything runs on the UI thread (the thread that created the shell and
// called Create); other threads reach the shell only through reply tokens and
// PostScript. Callbacks and reply states remember the shell's address, so a
// ZWebView stays at one address for its whole life.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZulvarUI/UIWeb/ZWebReply.h"

namespace zulvar {

class ZUIWindow;
struct ZWebViewState;

// A bridge handler: the raw text of the request's "a" object (valid only
// during the call, wiped afterwards), a reply handle holding one reference of
// its own (answer through it or copy it into a task, then release it), and
// the user pointer given at registration.
typedef void (*ZWebHandler)(const char* argsJson, ZWebReply* reply, void* user);

class ZWebView {
 public:
  static constexpr int kMaxMethods = 256;
  static constexpr int kMaxQueuedScripts = 4096;

  ZWebView();
  ~ZWebView();
  ZWebView(const ZWebView&) = delete;
  ZWebView& operator=(const ZWebView&) = delete;

  bool IsEmpty() const { return s_ == nullptr; }

  void SetReadyCallback(void (*fn)(bool ok, void* user), void* user);
  // Takes effect when the view is created: set it before Create.
  void SetDevToolsEnabled(bool on);
  // Registers or replaces a method; null name or handler ignored; the 257th
  // new name is ignored.
  void AddMethod(const char* name, ZWebHandler handler, void* user);
  int MethodCount() const;

  // Creates the browser inside the window with the bootstrap script. False
  // with LastError set ("null host window", or the host's text).
  bool Create(ZUIWindow* window);
  ZString LastError() const;
  static bool IsRuntimeInstalled();

  // Handles one message the page posted (a request text). A request ("t" is
  // "req") whose id is missing, not a number, negative, a fraction or beyond
  // 63 bits is not run: it is answered with the error EBADID, whose "id" is
  // the id as sent when that is a JSON number or a short plain string, else
  // null, so every answer is JSON.
  void DispatchMessage(const char* message);
  bool IsTrusted() const;

  void SetBounds(int x, int y, int width, int height);
  void Navigate(const char* url);
  void NavigateToString(const char* html);
  bool CapturePreviewToPng(const char* path, void (*fn)(bool ok, void* user), void* user);

  // Runs a script in the page, from any thread: at once on the UI thread
  // (after the queued ones), else queued (at most 4096) with one wake-up
  // posted to the UI thread.
  void PostScript(const char* script);
  void FlushScripts();
  void ClearScriptQueue();
  int QueuedScriptCount() const;
  void DetachReplies();

  // Ends the browser and detaches outstanding replies; the method table stays.
  void Close();

  // The fixed script injected at document start that defines window.zulvar
  // and window.__zulvarRecv.
  static const char* BootstrapScript();

 private:
  static bool OnNavigationStarting(const char* uri, void* user);
  static void OnBackendCreated(bool ok, void* user);

  ZWebViewState* s_;
};

}  // namespace zulvar

// ZHeadlessWebEngine: a web engine without a browser, for tests and the
// developer tool. It records the scripts it is asked to run (and hands each
// to an observer), reports navigations like a browser would, lets the owner
// post a message as if the page had sent it, and runs the functions other
// threads post to the UI thread whenever the owner pumps it.
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZulvarUI/UIWeb/ZWebEngine.h"

namespace zulvar {

struct ZHeadlessEngineState;

class ZHeadlessWebEngine : public ZWebEngine {
 public:
  typedef void (*ScriptObserver)(const char* script, void* user);

  ZHeadlessWebEngine();
  ~ZHeadlessWebEngine() override;

  // Makes the process-wide factory create headless engines. The engine of
  // the latest Create is Current().
  static void Install();
  static ZHeadlessWebEngine* Current();

  bool Create(void* parentWindow, const char* userDataFolder, const char* bootstrapScript, bool devTools,
              const ZWebEngineCallbacks& callbacks, ZString* error) override;
  void ExecuteScript(const char* utf8Script) override;
  void Navigate(const char* utf8Url) override;
  void NavigateToString(const char* utf8Html) override;
  void SetBounds(int x, int y, int width, int height) override;
  bool PostToUiThread(void (*fn)(void* arg), void* arg) override;
  bool CapturePreviewToPng(const char* utf8Path, void (*fn)(bool ok, void* user), void* user) override;
  void Close() override;

  // --- for the owner (UI thread) ---
  void SetScriptObserver(ScriptObserver fn, void* user);
  // The page posts a web message.
  void PostMessageFromPage(const char* text);
  // Runs the posted functions; waits up to ms for the first when none is
  // queued. Returns how many ran.
  int Pump(int ms);
  int ExecutedScriptCount() const;
  ZString ExecutedScript(int index) const;
  ZString CurrentUrl() const;

 private:
  ZHeadlessEngineState* s_;
};

}  // namespace zulvar

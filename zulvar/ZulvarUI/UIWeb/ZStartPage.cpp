/*
 * Offers steps the main loop can call over and over. NavigateStartPageOnce and SyncWebViewSize
 * keep their memory in the caller's variables and so act only on the first ready call or on a new
 * size. CaptureShot keeps its state in globals, because the outcome arrives later in
 * OnShotCaptured.
 */
#include "ZulvarUI/UIWeb/ZStartPage.h"

#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZLog.h"

namespace zulvar {

namespace {

const char kMissingPageHtml[] = "<body style='font:14px sans-serif;padding:40px'>web/index.html not found</body>";

// Belongs to the caller and must outlive the capture, since the callback writes through it.
bool* g_shotQuit = nullptr;
ZString g_shotPath;
bool g_shotFailed = false;

// A failed capture is logged at error level: the caller of "--shot" must see
// it, not find a picture missing.
void OnShotCaptured(bool ok, void*) {
  g_shotFailed = !ok;
  ZLog::Print(ok ? ZLog::kDebug : ZLog::kError, "ZPrintf", __FILE__, __LINE__, "shot: %s (%s)\n", g_shotPath.Data(),
              ok ? "ok" : "failed");
  if (g_shotQuit) *g_shotQuit = true;
}

}  // namespace

ZString StartPageUrl(const ZString& path, uint64_t monotonicMs) {
  static const char kHex[] = "0123456789ABCDEF";
  ZString url("file:///");
  const char* p = path.Data();
  // An absolute path already starts with '/'; keep a single slash after "file://".
  if (*p == '/' || *p == '\\') p++;
  for (; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      url.AppendChar('/');
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
      url.AppendChar(static_cast<char>(c));
    } else {
      char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      url.AppendN(esc, 3);
    }
  }
  ZString v;
  v.Format("?v=%llu", static_cast<unsigned long long>(monotonicMs));
  url.Append(v);
  return url;
}

bool NavigateStartPageOnce(ZWebView* shell, bool ready, bool* done, const ZString& path, const char* fallbackHtml) {
  // *done is set before navigating, so a nested call made during the navigation does nothing.
  if (!shell || !ready || !done || *done) return false;
  *done = true;
  if (path.IsEmpty()) {
    shell->NavigateToString(fallbackHtml ? fallbackHtml : kMissingPageHtml);
    return true;
  }
  shell->Navigate(StartPageUrl(path, MonotonicMs()).Data());
  return true;
}

void SyncWebViewSize(ZUIWindow* window, ZWebView* shell, int* lastWidth, int* lastHeight) {
  if (!window || !shell || !lastWidth || !lastHeight) return;
  int w = 0, h = 0;
  window->GetSize(&w, &h);
  // A zero size leaves the remembered one alone, so coming back to the same size needs no
  // SetBounds.
  if (w <= 0 || h <= 0 || (w == *lastWidth && h == *lastHeight)) return;
  *lastWidth = w;
  *lastHeight = h;
  shell->SetBounds(0, 0, w, h);
}

void CaptureShot(ZWebView* shell, const char* path, bool* quit) {
  g_shotQuit = quit;
  g_shotPath = path ? path : "";
  g_shotFailed = false;
  // The globals are set beforehand in case the callback runs inside this call. On false it never
  // runs, so the failure and quit flags are set here.
  if (!shell || !shell->CapturePreviewToPng(g_shotPath.Data(), OnShotCaptured, nullptr)) {
    g_shotFailed = true;
    ZLog::Print(ZLog::kError, "ZPrintf", __FILE__, __LINE__, "shot: capture not started (%s)\n", g_shotPath.Data());
    if (quit) *quit = true;
  }
}

bool ShotFailed() { return g_shotFailed; }

}  // namespace zulvar

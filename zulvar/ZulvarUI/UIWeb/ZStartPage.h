// What the main loop needs around the web shell: loading the start page once
// the web view is ready, keeping the view as large as the window, and the
// "--shot" capture.
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZulvarUI/UIWeb/ZWebView.h"
#include "ZulvarUI/ZUIWindow.h"

namespace zulvar {

// The "file:///" URL of a local path: '\' becomes '/', unreserved bytes and
// '/' ':' stay, every other byte is %XX; then "?v=" and the monotonic
// milliseconds, so the page never comes from a cache.
ZString StartPageUrl(const ZString& path, uint64_t monotonicMs);

// Navigates once: nothing unless the shell is set, ready is true and *done is
// still false. An empty path shows the fallback HTML (or a built-in notice).
// True when it navigated in this call.
bool NavigateStartPageOnce(ZWebView* shell, bool ready, bool* done, const ZString& path, const char* fallbackHtml);

// Fits the web view to a changed, positive window size.
void SyncWebViewSize(ZUIWindow* window, ZWebView* shell, int* lastWidth, int* lastHeight);

// Starts the "--shot" capture to path; *quit is set when it completes or
// cannot start. One capture at a time. The web view takes the picture once
// the page has loaded and been drawn; a failure is logged at error level.
void CaptureShot(ZWebView* shell, const char* path, bool* quit);

// Whether the last capture could not start or did not write its picture.
bool ShotFailed();

}  // namespace zulvar

// The window's web engine: WebKitGTK 4.1 in the ZUIWindow's GtkWindow,
// reached through the run-time loaded function table (ZGtkApi.h). The
// bootstrap script is a user script at document start in the top frame;
// requests arrive through the script message handler "zulvar"; scripts run
// with evaluate_javascript on the UI thread; main-frame loads report
// navigations; captures are snapshots written as PNG.
#pragma once

namespace zulvar {

// Makes the process-wide factory create WebKit engines. Its availability
// check is whether the libraries load.
void InstallWebKitEngine();

// How long a capture waits for the loaded page's frame before it reports
// failure (a minute; 0 restores that). For tests, which reach the failure
// without waiting the minute. UI thread only; applies to later captures.
void SetWebKitCaptureWaitMs(unsigned ms);

}  // namespace zulvar

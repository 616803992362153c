#include "TKDB/Crash/TKCrash.h"

#include <cstring>

#include "TKDB/Crash/TKCrashState.h"
#include "TKDB/SelfTest/SelfTestSandbox.h"
#include "ZClasses/Json/JsonDoc.h"
#include "ZClasses/Platform/Crash/ZCrashOutput.h"
#include "ZClasses/Platform/Crash/ZCrashSymbols.h"
#include "ZClasses/Platform/Crash/ZMinidump.h"
#include "ZClasses/Platform/ZPlatformSignal.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZPath.h"
#include "ZulvarUI/UIWeb/ZBreadcrumb.h"

using namespace zulvar;

TKCrashState g_tkcrash = {};

namespace {

constexpr char kInitialAppName[] = "TarvikApp";
constexpr uint32_t kPreviousReportLimit = TKCrash::kPreviousReportCapacity - 1;

// The filter that was in place before ours, never ours (Install may run
// again).
ZFaultFilter g_previousFilter = nullptr;

bool g_nameSet = false;

// The settings document installs the reporter for the first application
// folder it sees when the entry has not done so; hand it our functions at
// start, in any program that links the reporter.
ZString SandboxDir() { return GetSelfTestSandboxDir(); }
void InstallFromSettings(const char* appName, const char* dataSubfolder) { TKCrash::Install(appName, dataSubfolder); }
const JsonDocCrashHooks kSettingsHooks = {TKCrash::IsInstalled, InstallFromSettings, SandboxDir};
const bool g_settingsHooked = (SetJsonDocCrashHooks(&kSettingsHooks), true);

void ClearRing() {
  for (TKCrashBreadcrumb& slot : g_tkcrash.ring) {
    slot.sequence.store(0, std::memory_order_relaxed);
    slot.threadId = 0;
    slot.elapsed = 0;
    slot.time = 0;
    slot.category[0] = slot.summary[0] = slot.name[0] = slot.detail[0] = 0;
  }
}

}  // namespace

ZFaultFilter TKCrashPreviousFilter() { return g_previousFilter; }

void TKCrash::Install(const char* appName, const char* dataSubfolder) {
  (void)g_settingsHooked;
  if (!g_nameSet) {
    TKCrashCopyField(g_tkcrash.appName, sizeof g_tkcrash.appName, kInitialAppName);
    g_nameSet = true;
  }
  if (appName && *appName) TKCrashCopyField(g_tkcrash.appName, sizeof g_tkcrash.appName, appName);

  ZString dataFolder;
  if (dataSubfolder && *dataSubfolder) {
    dataFolder = PathJoin(AppDataDir(), ZString(dataSubfolder));
    EnsureDirectory(dataFolder.Data());
  } else {
    dataFolder = ExeDir();
    if (dataFolder.IsEmpty()) dataFolder = ZString(".");
  }
  ZString crashFolder = PathJoin(dataFolder, ZString("crashes"));
  // Reports and minidumps hold memory of the process: owner only.
  CrashPrepareDir(crashFolder.Data());
  ZString latest = PathJoin(dataFolder, ZString("crash_latest.log"));
  ZString diagnostic = PathJoin(dataFolder, ZString("diagnostic_latest.log"));
  TKCrashCopyField(g_tkcrash.crashFolder, sizeof g_tkcrash.crashFolder, crashFolder.Data());
  TKCrashCopyField(g_tkcrash.latestReportPath, sizeof g_tkcrash.latestReportPath, latest.Data());
  TKCrashCopyField(g_tkcrash.diagnosticReportPath, sizeof g_tkcrash.diagnosticReportPath, diagnostic.Data());

  g_tkcrash.previousReportPresent = false;
  g_tkcrash.previousReportText[0] = 0;
  g_tkcrash.previousReportPath[0] = 0;
  ZString previous = ReadTextFile(latest, kPreviousReportLimit);
  if (!previous.IsEmpty()) {
    g_tkcrash.previousReportPresent = true;
    uint32_t n = static_cast<uint32_t>(previous.Length());
    if (n > kPreviousReportLimit) n = kPreviousReportLimit;
    std::memcpy(g_tkcrash.previousReportText, previous.Data(), n);
    g_tkcrash.previousReportText[n] = 0;
    TKCrashCopyField(g_tkcrash.previousReportPath, sizeof g_tkcrash.previousReportPath, latest.Data());
  }

  g_tkcrash.installTime = MonotonicMs();
  g_tkcrash.reportTaken.exchange(0);
  g_tkcrash.reportDone.exchange(0);
  g_tkcrash.breadcrumbCounter.exchange(0);
  ClearRing();

  // The unwinder loads what it needs on first use; do that here, not in a
  // handler.
  void* warm[1];
  CaptureStackTrace(warm, 1);

  SetBreadcrumbHook(AddBreadcrumb);
  AddBreadcrumb("init", "TKCrash::Install", g_tkcrash.appName);

  // A stack overflow is reported from a stack of its own.
  EnsureSignalStack();

  // What the crash path must not do itself: read the symbol table, the time
  // zone and the kernel version.
  g_tkcrash.symbolsReady = CrashLoadSymbols();
  CrashCacheUtcOffset();
  CrashPrepareMinidump();

  // Signals first, then the fault filter, which sees processor faults before
  // the signal handler does.
  signal(kSignalSegv, TKCrash::OnSignal);
  signal(kSignalBus, TKCrash::OnSignal);
  signal(kSignalAbrt, TKCrash::OnSignal);
  signal(kSignalFpe, TKCrash::OnSignal);
  signal(kSignalIll, TKCrash::OnSignal);
  ZFaultFilter previousFilter = SetFaultFilter(TKCrash::OnUnhandledException);
  if (previousFilter != TKCrash::OnUnhandledException) g_previousFilter = previousFilter;

  g_tkcrash.installed.exchange(1);
}

bool TKCrash::IsInstalled() { return g_tkcrash.installed.load() != 0; }

const char* TKCrash::AppName() { return g_nameSet ? g_tkcrash.appName : kInitialAppName; }
const char* TKCrash::CrashFolder() { return g_tkcrash.crashFolder; }
const char* TKCrash::LatestReportPath() { return g_tkcrash.latestReportPath; }
const char* TKCrash::DiagnosticReportPath() { return g_tkcrash.diagnosticReportPath; }
bool TKCrash::HasPreviousReport() { return g_tkcrash.previousReportPresent; }
const char* TKCrash::PreviousReportText() { return g_tkcrash.previousReportText; }
const char* TKCrash::PreviousReportPath() { return g_tkcrash.previousReportPath; }

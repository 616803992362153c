// TKCrash: the process-wide crash reporter.
//
// Install prepares, in static storage, everything a crash report needs (the
// folder and file names, the application name, the executable's symbols),
// installs the fault handlers and turns breadcrumbs on. When a fatal fault or
// signal arrives, the first handler to claim the report writes a text report
// to "crash_latest.log" in the data folder and to a per-crash file in its
// "crashes" folder, and, for processor faults, a minidump beside it. The
// crash path allocates nothing and takes no lock.
//
// Breadcrumbs are short records of recent actions (the bridge method being
// called, for one) kept in a ring of the last kBreadcrumbSlots; the report
// prints them. Details holding a sensitive word are replaced by a marker.
#pragma once

#include <atomic>
#include <cstdint>

namespace zulvar {
struct ZFaultRecord;
}

struct TKCrashBreadcrumb {
  // 0 never written; kBreadcrumbBusy while a writer holds the slot; else the
  // breadcrumb's 1-based number.
  std::atomic<int32_t> sequence;
  uint32_t threadId;
  int64_t elapsed;  // ms since Install
  uint64_t time;    // monotonic ms when recorded
  char category[24];
  char summary[128];
  char name[64];
  char detail[160];
};

class TKCrash {
 public:
  static constexpr int kBreadcrumbSlots = 32;
  static constexpr int32_t kBreadcrumbBusy = -1;
  static constexpr int kPathCapacity = 512;
  static constexpr int kPreviousReportCapacity = 16384;

  // Names the application (at most 63 bytes; null or "" keeps the current
  // name) and the data folder: the application-data folder joined with
  // dataSubfolder, or the executable's folder ("." when unknown) when that is
  // null or empty. Safe to call again: paths, the previous report, the ring
  // and the report claim start afresh. Failures leave a path empty and go on.
  static void Install(const char* appName, const char* dataSubfolder);
  static bool IsInstalled();

  // Writes a report now. fault may be null (a signal-path report: no
  // exception lines, no registers, no minidump); reason may be null. With
  // diagnostic set only "diagnostic_latest.log" is written.
  static void WriteReport(const zulvar::ZFaultRecord* fault, const char* reason, bool diagnostic);

  // The fault filter (processor faults) and the signal handler.
  static void OnUnhandledException(const zulvar::ZFaultRecord* fault);
  static void OnSignal(int sig);

  static const char* AppName();
  static const char* CrashFolder();
  static const char* LatestReportPath();
  static const char* DiagnosticReportPath();
  // The "crash_latest.log" found at Install (1 to 16383 bytes), for the
  // application to offer; "" when there was none.
  static bool HasPreviousReport();
  static const char* PreviousReportText();
  static const char* PreviousReportPath();
};

// The reporter's breadcrumb recorder (installed as the breadcrumb hook). A
// null or empty name records nothing.
void AddBreadcrumb(const char* category, const char* name, const char* detail);

// Copies text into out (at most capacity - 1 bytes, NUL-terminated, line
// breaks as spaces), or the redaction marker when the text holds a sensitive
// word in any letter case. Capacity 0 writes nothing.
void RedactBreadcrumbText(char* out, uint32_t capacity, const char* text);

extern const char kBreadcrumbRedactionMarker[];

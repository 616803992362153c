// Sorting more entries than memory should hold.
//
// CREATE INDEX sorts one entry per row of its table. The entries are held in
// a buffer of a bounded size; a full buffer is sorted and written to a
// temporary file as one run, and the runs are merged at the end, each read
// through a small window (in passes, oldest runs first, when more runs than
// windows fit in the bound). Memory then stays near the bound whatever the size
// of the table. The temporary file is created like the edited pages' spill
// file: a fresh name, exclusive, 0600, removed at once.
#pragma once

#include <cstdint>

namespace zulvar {

// Order of two entries: negative, 0 or positive.
typedef int32_t (*ZSqlSortCompare)(const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb,
                                   const void* context);

// A fresh temporary file (exclusive, 0600, its name removed at once); its
// handle, or -1. `prefix` starts the file's name.
int SqlCreateTempFile(const char* prefix);

class ZSqlSorter {
 public:
  // Without `compare` the entries come back in the order they were added
  // (a sequence that may spill, with the same bound).
  ZSqlSorter(int64_t boundBytes, ZSqlSortCompare compare, const void* context);
  ~ZSqlSorter();
  ZSqlSorter(const ZSqlSorter&) = delete;
  ZSqlSorter& operator=(const ZSqlSorter&) = delete;

  // Copies one entry in; false when memory or the temporary file fails.
  bool Add(const uint8_t* p, int32_t n);
  // Ends adding; Next then gives the entries in order.
  bool Finish();
  // The next entry (valid until the next call); false at the end or on a
  // read failure (Failed tells them apart).
  bool Next(const uint8_t** p, int32_t* n);
  // Without `compare` only: Next starts again from the first entry (a
  // sequence read more than once). False for a sorting sorter or a failed
  // one.
  bool Rewind();

  int64_t Count() const { return count_; }
  bool Failed() const { return failed_; }
  // Runs written to the temporary file (0: all of it stayed in memory).
  int32_t Runs() const { return runCount_; }
  // The most bytes the sorter held in memory at once.
  int64_t PeakBytes() const { return peak_; }

  // The bound new sorters of the engine start with (process-wide; 4 MiB
  // unless set, and never below 64 KiB).
  static void SetDefaultBound(int64_t bytes);
  static int64_t DefaultBound();
  // The largest PeakBytes of the sorters ended since the last reset
  // (process-wide): what a sort of the engine held at most.
  static int64_t HighestPeak();
  static void ResetHighestPeak();

 private:
  struct Entry {
    int64_t offset;
    int32_t length;
  };
  struct Run;
  bool Flush();
  bool MergeRuns(int32_t from, int32_t to, Run* merged);
  bool Write(const uint8_t* p, int32_t n);
  bool SortHeld();
  bool Fill(Run& r, int32_t need);
  bool Advance(Run& r);
  bool Less(int32_t runA, int32_t runB) const;
  void SiftDown(int32_t i);
  void Account(int64_t delta);

  int64_t bound_;
  ZSqlSortCompare compare_;
  const void* context_;
  uint8_t* arena_ = nullptr;
  int64_t used_ = 0, cap_ = 0;
  Entry* entries_ = nullptr;
  int32_t held_ = 0, entryCap_ = 0;
  int64_t count_ = 0;
  int handle_ = -1;
  int64_t fileEnd_ = 0;
  Run* runs_ = nullptr;
  int32_t runCount_ = 0, runCap_ = 0;
  int32_t* heap_ = nullptr;
  int32_t heapCount_ = 0;
  int32_t next_ = 0;  // in memory: the next held entry
  bool finished_ = false;
  bool failed_ = false;
  bool started_ = false;
  int64_t memory_ = 0, peak_ = 0;
};

}  // namespace zulvar

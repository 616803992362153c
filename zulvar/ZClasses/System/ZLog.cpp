// The logger: line building, the console and file sinks, size rotation and
// the (normally unused) asynchronous writer.
//
// Locks: the sink lock serialises every console and file write, so lines
// never interleave; the ring lock guards the asynchronous ring. The sink lock
// is never taken while the ring lock is held.
#include "ZClasses/System/ZLog.h"

#include <atomic>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZRuntimeHooks.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZMutex.h"
#include "ZClasses/System/ZThread.h"
#include "ZClasses/Text/ZFormat.h"
#include "ZClasses/Text/ZIntText.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr int kMaxLevel = ZLog::kFatal;
constexpr int kScratchBytes = 768;
constexpr int kDrainSliceMs = 50;

// ANSI stand-ins for the console attributes of each level: T grey (8),
// D cyan (3), I normal (7, nothing to set), W yellow (0x0E), E bright red
// (0x0C), F bright red on grey (0x8C). Reset restores the terminal's own.
const char* const kLevelColour[] = {"\x1b[90m", "\x1b[36m", "", "\x1b[93m", "\x1b[91m",
                                    "\x1b[91;100m"};
constexpr char kColourReset[] = "\x1b[0m";

struct RingEntry {
  int32_t level;
  int32_t length;
  char text[ZLog::kMaxLine];
};

struct StreamState {
  bool checked;  // the terminal check was made
  bool console;  // the handle is a terminal
};

// All of it is constant-initialised, so the logger works before (and after)
// the static initialisers run.
struct LogState {
  std::atomic<int> init{0};  // 0 not set up, 1 being set up, 2 ready
  std::atomic<int> minLevel{ZLog::kInfo};
  std::atomic<int> sinkMask{ZLog::kSinkConsole};
  std::atomic<bool> colour{true};

  // Guarded by sinkLock.
  ZMutex sinkLock;
  std::atomic<uint32_t> writingThread{0};  // 0 = none; read without the lock
  char* path = nullptr;                    // ZAlloc'd; null = no file
  int fileHandle = -1;
  int64_t fileLimit = ZLog::kDefaultFileLimit;
  int fileCount = ZLog::kDefaultFileCount;
  int64_t fileSize = 0;
  StreamState streams[2] = {{false, false}, {false, false}};
  int consoleOverride[2] = {-1, -1};

  // Guarded by ringLock.
  ZMutex ringLock;
  ZCondVar wake;   // the writer waits here for lines
  ZCondVar drain;  // WaitDrained waits here for the writer
  std::atomic<bool> running{false};  // also read without the lock by Print
  bool stopRequest = false;
  RingEntry* ring = nullptr;
  int capacity = 0;
  int count = 0;
  int head = 0;
  int64_t queued = 0;
  int64_t written = 0;
  uint32_t writerThread = 0;
  std::atomic<bool> writerAlive{false};
};

constinit LogState g;

// Appends into a fixed buffer, silently cutting at size - 1 bytes.
struct LineBuilder {
  char* buffer;
  int size;
  int length;

  void Add(const char* s, int n) {
    const int room = size - 1 - length;
    if (n > room) n = room;
    if (n <= 0) return;
    std::memcpy(buffer + length, s, static_cast<size_t>(n));
    length += n;
  }
  void Add(const char* s) { Add(s, static_cast<int>(std::strlen(s))); }
  void AddNumber(int64_t v) {
    char digits[kMaxDecimalDigits64 + 1];
    char* end = digits + sizeof digits;
    int count = 0;
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char* p = FormatUInt64Digits(end, magnitude, &count);
    if (v < 0) *--p = '-';
    Add(p, static_cast<int>(end - p));
  }
};

const char* BaseName(const char* file) {
  if (!file) return "";
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

int ConsoleHandle(int stream) {
  const int over = g.consoleOverride[stream];
  if (over >= 0) return over;
  return stream == 0 ? StdOutHandle() : StdErrHandle();
}

// Caller holds the sink lock.
void CloseFileLocked() {
  if (g.fileHandle != -1) CloseFileHandle(g.fileHandle);
  g.fileHandle = -1;
  g.fileSize = 0;
}

// "<path>.<n>" in a ZAlloc'd buffer, or null.
char* NumberedName(const char* path, int n) {
  const int size = static_cast<int>(std::strlen(path)) + 16;
  char* name = static_cast<char*>(ZAlloc(static_cast<size_t>(size)));
  if (name) zulvar::snprintf(name, size, "%s.%d", path, n);
  return name;
}

// Caller holds the sink lock. The oldest file goes, every other moves one
// number up, the current file becomes ".1" and a new one is started.
void RotateFile() {
  if (g.fileLimit <= 0 || !g.path || g.fileSize < g.fileLimit) return;
  CloseFileHandle(g.fileHandle);
  g.fileHandle = -1;
  const char* path = g.path;
  if (char* oldest = NumberedName(path, g.fileCount - 1)) {
    DeleteFilePath(oldest);
    ZFree(oldest);
  }
  for (int n = g.fileCount - 2; n >= 1; --n) {
    char* from = NumberedName(path, n);
    char* to = NumberedName(path, n + 1);
    if (from && to) RenameFileReplace(from, to);
    ZFree(from);
    ZFree(to);
  }
  char* first = NumberedName(path, 1);
  const bool moved = first && RenameFileReplace(path, first);
  ZFree(first);
  ZFile file;
  if (moved) {
    if (file.OpenWrite(path, kOpenAlways)) {
      g.fileHandle = file.Detach();
      g.fileSize = 0;
    } else {
      g.fileSize = g.fileLimit;  // nothing open; the next write rotates again
    }
  } else if (file.OpenWrite(path, kOpenExisting) && file.SeekEnd()) {
    g.fileHandle = file.Detach();  // keeps growing past the limit, size as it was
  }
}

// Caller holds the sink lock.
void WriteSinks(int level, const char* line, int length) {
  if (length < 0) length = 0;
  if (g.sinkMask.load(std::memory_order_relaxed) & ZLog::kSinkConsole) {
    const int stream = level >= ZLog::kError ? 1 : 0;
    const int handle = ConsoleHandle(stream);
    StreamState& st = g.streams[stream];
    if (!st.checked) {
      st.console = IsTerminalHandle(handle);
      st.checked = true;
    }
    const char* colour = (level >= 0 && level <= kMaxLevel) ? kLevelColour[level] : "";
    if (g.colour.load(std::memory_order_relaxed) && st.console && *colour) {
      // Colour, the line without its line feed, reset, line feed: one write.
      char coloured[ZLog::kMaxLine + 32];
      const bool feed = length > 0 && line[length - 1] == '\n';
      const int body = feed ? length - 1 : length;
      LineBuilder out{coloured, static_cast<int>(sizeof coloured), 0};
      out.Add(colour);
      out.Add(line, body);
      out.Add(kColourReset);
      if (feed) out.Add("\n", 1);
      WriteFileHandle(handle, coloured, out.length);
    } else {
      WriteFileHandle(handle, line, length);
    }
  }
  if ((g.sinkMask.load(std::memory_order_relaxed) & ZLog::kSinkFile) && g.fileHandle != -1) {
    WriteFileHandle(g.fileHandle, line, length);
    g.fileSize += length;
    RotateFile();
  }
  if (level >= ZLog::kError && g.fileHandle != -1) SyncFileHandle(g.fileHandle);
}

void WriteNow(int level, const char* line, int length) {
  ZMutexLock hold(g.sinkLock);
  g.writingThread.exchange(CurrentThreadId());
  WriteSinks(level, line, length);
  g.writingThread.exchange(0);
}

bool Enqueue(int level, const char* line, int length) {
  ZMutexLock hold(g.ringLock);
  if (!g.running || g.count >= g.capacity) return false;
  RingEntry& e = g.ring[(g.head + g.count) % g.capacity];
  if (length < 0) length = 0;
  if (length > ZLog::kMaxLine - 1) length = ZLog::kMaxLine - 1;
  e.level = level;
  e.length = length;
  std::memcpy(e.text, line, static_cast<size_t>(length));
  e.text[length] = 0;
  ++g.count;
  ++g.queued;
  g.wake.WakeOne();
  return true;
}

// Waits until every line queued so far is written (skipped by the writer
// itself and by a thread inside the logger).
void WaitDrained() {
  const uint32_t me = CurrentThreadId();
  if (g.writingThread.load() == me) return;
  ZMutexLock hold(g.ringLock);
  if (!g.running || !g.writerAlive.load() || me == g.writerThread) return;
  const int64_t target = g.queued;
  g.wake.WakeOne();
  while (g.writerAlive.load() && g.written < target) g.drain.Wait(kDrainSliceMs);
}

int64_t WriterMain(void*) {
  RingEntry* local = static_cast<RingEntry*>(ZAlloc(sizeof(RingEntry)));
  g.ringLock.Lock();
  for (;;) {
    while (g.count == 0 && !g.stopRequest) g.wake.Wait(kDrainSliceMs);
    if (g.count == 0) break;  // stop requested and everything written
    const RingEntry& e = g.ring[g.head];
    int level = e.level;
    int length = e.length;
    if (local) std::memcpy(local, &e, sizeof(RingEntry));
    g.head = (g.head + 1) % g.capacity;
    --g.count;
    g.ringLock.Unlock();
    if (local) WriteNow(level, local->text, length);
    g.ringLock.Lock();
    ++g.written;
    g.drain.WakeAll();
  }
  g.ringLock.Unlock();
  ZFree(local);
  g.writerAlive.store(false);
  return 0;
}

}  // namespace

const char* ZLog::LevelLetter(int level) {
  static const char* const kLetters[] = {"T", "D", "I", "W", "E", "F"};
  return (level >= 0 && level <= kMaxLevel) ? kLetters[level] : "?";
}

int ZLog::FormatLine(char* buffer, int size, int level, const char* tag, const char* file,
                     int line, const char* message) {
  if (!buffer || size <= 0) return 0;
  LineBuilder out{buffer, size, 0};
  char clock[16];
  const int clockLength = FormatLocalClock(clock, sizeof clock);
  out.Add("[", 1);
  out.Add(clock, clockLength);
  out.Add("][T:", 4);
  out.AddNumber(CurrentThreadId());
  out.Add("][", 2);
  out.Add(LevelLetter(level), 1);
  if (tag && *tag) {
    out.Add("][", 2);
    out.Add(tag);
  }
  out.Add("] ", 2);
  if (message) out.Add(message);
  out.Add(" (", 2);
  out.Add(BaseName(file));
  out.Add(":", 1);
  out.AddNumber(line);
  out.Add(")\n", 2);
  buffer[out.length] = 0;
  return out.length;
}

void ZLog::Print(int level, const char* tag, const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PrintV(level, tag, file, line, format, ap);
  va_end(ap);
}

void ZLog::PrintV(int level, const char* tag, const char* file, int line, const char* format,
                  va_list args) {
  if (level < g.minLevel.load(std::memory_order_relaxed) || level > kMaxLevel || level < 0) return;
  // A message raised while this thread writes a line is lost rather than
  // deadlocking or recursing.
  if (g.writingThread.load() == CurrentThreadId()) return;

  alignas(16) char scratch[kScratchBytes];
  va_list ap;
  va_copy(ap, args);
  ZFormatSegment* list = ZFormat::ParseInScratch(format, &ap, scratch, kScratchBytes);
  va_end(ap);
  if (!list) return;
  const int total = ZFormat::Total(list);
  char stackMessage[kStackMessage];
  char* message = stackMessage;
  if (total + 1 > kStackMessage) {
    message = static_cast<char*>(ZAlloc(static_cast<size_t>(total) + 1));
    if (!message) {
      ZFormat::Free(list);
      return;
    }
  }
  ZFormat::CopyTo(list, message, total);
  message[total] = 0;
  ZFormat::Free(list);

  char lineText[kMaxLine];
  const int length = FormatLine(lineText, kMaxLine, level, tag, file, line, message);
  EnsureInit();
  if (!(level < kError && g.running.load() && Enqueue(level, lineText, length))) {
    WriteNow(level, lineText, length);
  }
  if (message != stackMessage) ZFree(message);
}

void ZLog::EnsureInit() {
  if (g.init.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (g.init.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    g.sinkLock.Init();
    g.ringLock.Init();
    g.wake.Init(g.ringLock);
    g.drain.Init(g.ringLock);
    g.init.store(2, std::memory_order_release);
    return;
  }
  while (g.init.load(std::memory_order_acquire) != 2) YieldThread();
}

void ZLog::CloseFile() {
  WaitDrained();
  ZMutexLock hold(g.sinkLock);
  CloseFileLocked();
  ZFree(g.path);
  g.path = nullptr;
}

void ZLog::StopAsync() {
  g.ringLock.Lock();
  if (!g.running) {
    g.ringLock.Unlock();
    return;
  }
  g.stopRequest = true;
  g.running = false;
  g.wake.WakeAll();
  const uint32_t writer = g.writerThread;
  g.ringLock.Unlock();
  // The writer drains what is queued, then ends.
  ZThread::Join(static_cast<int>(writer), ZThread::kInfinite);
  while (g.writerAlive.load()) SleepMs(1);
  ZMutexLock hold(g.ringLock);
  ZFree(g.ring);
  g.ring = nullptr;
  g.capacity = 0;
  g.count = 0;
  g.head = 0;
  g.stopRequest = false;
  g.writerThread = 0;
  g.drain.WakeAll();
}

void ZLog::Shutdown() {
  StopAsync();
  CloseFile();
  g.sinkLock.Destroy();
  g.ringLock.Destroy();
  g.init.store(0, std::memory_order_release);
}

void ZLog::SetMinLevel(int level) {
  g.minLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed);
}
int ZLog::MinLevel() { return g.minLevel.load(std::memory_order_relaxed); }
void ZLog::SetSinkMask(int mask) { g.sinkMask.store(mask & 3, std::memory_order_relaxed); }
void ZLog::SetColor(bool on) { g.colour.store(on, std::memory_order_relaxed); }

bool ZLog::OpenFile(const char* path) {
  if (!path || !*path) return false;
  EnsureInit();
  const size_t n = std::strlen(path);
  char* copy = static_cast<char*>(ZAlloc(n + 1));
  if (!copy) return false;
  std::memcpy(copy, path, n + 1);
  ZFile file;
  if (!file.OpenWrite(path, kOpenAlways) || !file.SeekEnd()) {
    ZFree(copy);
    return false;
  }
  const int64_t size = file.Size();
  ZMutexLock hold(g.sinkLock);
  CloseFileLocked();
  ZFree(g.path);
  g.path = copy;
  g.fileSize = size;
  g.fileHandle = file.Detach();
  return true;
}

void ZLog::SetFileLimit(int64_t bytes, int count) {
  EnsureInit();
  ZMutexLock hold(g.sinkLock);
  g.fileLimit = bytes < 0 ? 0 : bytes;
  g.fileCount = count < 1 ? 1 : count;
}

bool ZLog::StartAsync(int capacity) {
  if (capacity <= 0) return false;
  EnsureInit();
  {
    ZMutexLock hold(g.ringLock);
    if (g.running || g.writerAlive.load()) return false;
    g.ring = static_cast<RingEntry*>(ZAlloc(sizeof(RingEntry) * static_cast<size_t>(capacity)));
    if (!g.ring) return false;
    g.capacity = capacity;
    g.count = 0;
    g.head = 0;
    g.queued = 0;
    g.written = 0;
    g.stopRequest = false;
    g.running = true;
    g.writerAlive.store(true);
  }
  uint32_t tid = 0;
  const bool started = ZThread::Start(WriterMain, nullptr, &tid);
  ZMutexLock hold(g.ringLock);
  if (!started) {
    g.running = false;
    g.writerAlive.store(false);
    ZFree(g.ring);
    g.ring = nullptr;
    g.capacity = 0;
    return false;
  }
  g.writerThread = tid;
  return true;
}

void ZLog::AsyncTotals(int64_t* queued, int64_t* written) {
  ZMutexLock hold(g.ringLock);
  if (queued) *queued = g.queued;
  if (written) *written = g.written;
}

void ZLog::SetConsoleHandles(int out, int err) {
  EnsureInit();
  ZMutexLock hold(g.sinkLock);
  g.consoleOverride[0] = out;
  g.consoleOverride[1] = err;
  g.streams[0] = {false, false};
  g.streams[1] = {false, false};
}

// The allocator's start-up and teardown reach the logger through these.
void ZRuntimeLogInit() { ZLog::EnsureInit(); }
void ZRuntimeLogStopAsync() { ZLog::StopAsync(); }
void ZRuntimeLogCloseFile() { ZLog::CloseFile(); }
void ZRuntimeLogShutdown() { ZLog::Shutdown(); }

}  // namespace zulvar

// ZLog: the system's one logger. No object: process-wide state and one entry
// point, ZLog::Print.
//
// Each accepted message becomes one line
//   [HH:MM:SS.mmm][T:<thread id>][<level>][<tag>] <message> (<file>:<line>)\n
// (the tag bracket is left out for a null or empty tag; the file is its base
// name), at most kMaxLine - 1 bytes: a longer line is cut, losing the source
// location and the line feed first. Levels T, D, I and W go to standard
// output, E and F to standard error; on a terminal the line is wrapped in
// ANSI colour sequences, otherwise the bytes are exactly the line.
//
// Off by default and switched on by nothing in the system: the size-rotated
// file sink (app.log -> app.log.1 -> ... -> app.log.<count-1>) and the
// asynchronous writer thread. The setters below exist for tests and tools.
//
// Failures are silent: a bad format, out of memory or a failed write drops or
// shortens output and never reaches the caller. A message raised by the
// thread that is writing a line (from inside the logger) is dropped.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace zulvar {

class ZLog {
 public:
  enum Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4, kFatal = 5 };
  enum Sink : int { kSinkConsole = 1, kSinkFile = 2 };

  static constexpr int kMaxLine = 2048;               // line buffer, NUL included
  static constexpr int kStackMessage = 1024;          // messages up to this render on the stack
  static constexpr int64_t kDefaultFileLimit = 0xA00000;  // 10 MiB before rotating
  static constexpr int kDefaultFileCount = 5;         // the file and four older ones

  // Formats and writes one line; never fails visibly.
  static void Print(int level, const char* tag, const char* file, int line, const char* format,
                    ...);
  static void PrintV(int level, const char* tag, const char* file, int line, const char* format,
                     va_list args);

  // One-time set-up; called during start-up and by every Print.
  static void EnsureInit();
  // Waits for the asynchronous ring to drain, then closes the log file (if
  // any) and clears its path.
  static void CloseFile();
  // Stops the asynchronous writer when it runs; queued lines are written first.
  static void StopAsync();
  // StopAsync, CloseFile, then releases the logger's state.
  static void Shutdown();

  // ---- Settings (start values: level I, console only, colour on, no file) --
  static void SetMinLevel(int level);
  static int MinLevel();
  static void SetSinkMask(int mask);
  static void SetColor(bool on);
  // Opens path for appending as the log file (created when missing) and
  // remembers it for rotation; false when it cannot be opened.
  static bool OpenFile(const char* path);
  // Rotation threshold in bytes (0: never rotate) and the number of files.
  static void SetFileLimit(int64_t bytes, int count);
  // Starts the asynchronous writer with a ring of capacity lines; levels
  // T..W are then queued, E and F still written at once. False when it runs
  // already or cannot start.
  static bool StartAsync(int capacity);
  // Lines queued and written by the asynchronous writer since it started.
  static void AsyncTotals(int64_t* queued, int64_t* written);

  // ---- Steps, public for tests ---------------------------------------------
  // Builds one line into buffer (cut at size - 1, NUL-terminated); returns
  // its length.
  static int FormatLine(char* buffer, int size, int level, const char* tag, const char* file,
                        int line, const char* message);
  // The level's letter: "T" "D" "I" "W" "E" "F", "?" for any other value.
  static const char* LevelLetter(int level);
  // Redirects the console sinks (tests: a pipe or a terminal); -1 restores
  // the standard streams. The terminal check is made again on next use.
  static void SetConsoleHandles(int out, int err);
};

}  // namespace zulvar

// Convenience forms that fill in the source location.
#define ZLOG_T(tag, ...) ::zulvar::ZLog::Print(0, tag, __FILE__, __LINE__, __VA_ARGS__)
#define ZLOG_D(tag, ...) ::zulvar::ZLog::Print(1, tag, __FILE__, __LINE__, __VA_ARGS__)
#define ZLOG_I(tag, ...) ::zulvar::ZLog::Print(2, tag, __FILE__, __LINE__, __VA_ARGS__)
#define ZLOG_W(tag, ...) ::zulvar::ZLog::Print(3, tag, __FILE__, __LINE__, __VA_ARGS__)
#define ZLOG_E(tag, ...) ::zulvar::ZLog::Print(4, tag, __FILE__, __LINE__, __VA_ARGS__)
#define ZLOG_F(tag, ...) ::zulvar::ZLog::Print(5, tag, __FILE__, __LINE__, __VA_ARGS__)

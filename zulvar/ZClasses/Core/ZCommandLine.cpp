/*
 * Walks the text once per call and sends each kept character through a sink that always counts but
 * stores only when there is a buffer, so a counting call and a filling call take the same path and
 * agree on the size.
 */
#include "ZClasses/Core/ZCommandLine.h"

namespace zulvar {
namespace {

// Writes into the buffer when filling, otherwise only counts.
struct Sink {
  char* buffer;
  int64_t used = 0;
  void Put(char c) {
    if (buffer) buffer[used] = c;
    ++used;
  }
};

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int SplitCommandLine(const char* cmdLine, char** argv, char* buffer, int64_t* totalSize) {
  const char* p = cmdLine ? cmdLine : "";
  bool fill = argv && buffer;
  Sink out{fill ? buffer : nullptr};
  int argc = 0;

  // The program name.
  if (fill) argv[argc] = buffer + out.used;
  bool quoted = false;
  for (; *p; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(*p)) break;
    out.Put(*p);
  }
  out.Put(0);
  ++argc;

  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    // An argument begins before its quotes are read, so a bare pair of quotes yields an empty
    // argument.
    if (fill) argv[argc] = buffer + out.used;
    quoted = false;
    while (*p) {
      // The run is counted first because its meaning depends on what follows. Before a quote,
      // three backslashes give one backslash and a literal quote; outside quotes, two give one
      // backslash and the quote opens quoting.
      int64_t slashes = 0;
      while (*p == '\\') {
        ++slashes;
        ++p;
      }
      if (*p == '"') {
        for (int64_t i = 0; i < slashes / 2; ++i) out.Put('\\');
        if (slashes % 2) {
          out.Put('"');
          ++p;
        } else if (quoted && p[1] == '"') {
          out.Put('"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
        continue;
      }
      for (int64_t i = 0; i < slashes; ++i) out.Put('\\');
      if (!*p) break;
      if (!quoted && IsBlank(*p)) break;
      out.Put(*p++);
    }
    out.Put(0);
    ++argc;
  }
  if (fill) argv[argc] = nullptr;
  if (totalSize) *totalSize = out.used;
  return argc;
}

}  // namespace zulvar

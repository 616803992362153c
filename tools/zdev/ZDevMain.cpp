// zdev: the developer's command-line tool. Each subcommand drives one engine
// or the bridge exactly as the application does, so tests and benchmarks can
// reach them from a shell. Subcommands live in files of their own.
#include <cstdio>
#include <cstring>

#include "ZClasses/Core/ZProcess.h"
#include "ZClasses/Platform/ZPlatformEnv.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/X509/ZCertStore.h"

int ZDevSql(int argc, char** argv);     // zdev sql [--typed] FILE STATEMENT...
int ZDevKv(int argc, char** argv);      // zdev kv DIR COMMAND...
int ZDevBridge(int argc, char** argv);  // zdev bridge < requests
int ZDevHttp(int argc, char** argv);    // zdev http METHOD URL [BODY]
int ZDevFetch(int argc, char** argv);   // zdev fetch [OPTIONS] URL
int ZDevGlyph(int argc, char** argv);   // zdev glyph FONT CODEPOINT PIXELS [OUT.pgm]
int ZDevImage(int argc, char** argv);   // zdev image FILE [OUT.pam]
int ZDevUpdateCheck(int argc, char** argv);  // zdev update-check [ARGS-JSON]

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* usage;
};

const Subcommand kSubcommands[] = {
    {"sql", ZDevSql, "zdev sql [--typed] FILE STATEMENT..."},
    {"kv", ZDevKv, "zdev kv DIR COMMAND..."},
    {"bridge", ZDevBridge, "zdev bridge [--sequential] [--drain MS] < requests (one JSON request per line)"},
    {"http", ZDevHttp, "zdev http METHOD URL [BODY]"},
    {"fetch", ZDevFetch,
     "zdev fetch [--method M] [--data TEXT] [--header LINE]... [--keep-alive] [--decode] [--max-body N] URL"},
    {"glyph", ZDevGlyph, "zdev glyph FONT CODEPOINT PIXELS [OUT.pgm]"},
    {"image", ZDevImage, "zdev image FILE [OUT.pam]"},
    {"update-check", ZDevUpdateCheck, "zdev update-check [ARGS-JSON]"},
};

int Usage() {
  std::fputs("usage:\n", stderr);
  for (const Subcommand& s : kSubcommands) std::fprintf(stderr, "  %s\n", s.usage);
  return 2;
}

}  // namespace

// Runs inside the framework's process entry, like TKDB, so the subcommands
// see the same allocators, exit hooks and processor-feature probe.
static int ZDevMain(int argc, char** argv) {
  if (argc < 2) return Usage();
  // How long the SQLite engine waits for other programs' locks (sqlite3's
  // busy timeout), in milliseconds; 5000 unless set.
  if (const char* v = zulvar::getenv("ZDEV_SQLITE_BUSY_MS")) {
    int32_t ms = 0;
    for (const char* p = v; *p >= '0' && *p <= '9' && ms < 100000000; ++p) ms = ms * 10 + (*p - '0');
    zulvar::ZSQLite::SetDefaultBusyWait(ms);
  }
  // A CA bundle file that replaces the system's trust anchors for this
  // process (tests point it at their own root, so the real verification
  // path runs against a local peer).
  const char* v = zulvar::getenv("ZDEV_CA_BUNDLE");
  if (v && *v) {
    static const char* bundle[1];
    bundle[0] = v;
    zulvar::SetCaBundlePathsForTest(bundle, 1);
  }
  for (const Subcommand& s : kSubcommands) {
    // The subcommand sees its own arguments: argv[0] is its name.
    if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 1, argv + 1);
  }
  return Usage();
}

int main(int argc, char** argv) { zulvar::ProcessEntry(argc, argv, ZDevMain); }

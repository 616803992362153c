// zdev kv DIR COMMAND...: runs commands in order on one open store, exactly as
// the application drives the engine. One output line per command:
//   put KEY VALUE      "OK"
//   get KEY            the value as it is, or "NOT_FOUND"
//   del KEY            "OK"
//   scan [FROM [TO]]   KEY<TAB>VALUE lines for FROM <= key < TO (bytes order);
//                      a bound that names a command starts the next command;
//                      a damaged block ends it as a failure
//   stats              the "leveldb.stats" report
//   prop NAME          the property's value
//   compact            "OK"
// A failure prints the store's last-error text on standard error, exit code 1.
// A merge that went around a table it could not read is told on standard
// error too, after the commands were done (exit code 0).
#include <cstdio>
#include <cstring>

#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"

using namespace zulvar;

namespace {

ZByteArray Bytes(const char* s) { return ZByteArray(s, (int)std::strlen(s)); }

void WriteBytes(const uint8_t* p, int n) {
  if (n > 0) std::fwrite(p, 1, (size_t)n, stdout);
}

int Failure(ZLevelDB& db, const char* what) {
  const char* text = db.LastError().IsEmpty() ? what : db.LastError().Data();
  std::fprintf(stderr, "zdev kv: %s\n", text);
  return 1;
}

bool IsCommand(const char* w) {
  static const char* const kCommands[] = {"put", "get", "del", "scan", "stats", "prop", "compact"};
  for (const char* c : kCommands) {
    if (std::strcmp(w, c) == 0) return true;
  }
  return false;
}

int Usage() {
  std::fputs(
      "usage: zdev kv DIR COMMAND...\n"
      "  put KEY VALUE | get KEY | del KEY | scan [FROM [TO]] | stats | prop NAME | compact\n",
      stderr);
  return 2;
}

}  // namespace

int ZDevKv(int argc, char** argv) {
  if (argc < 3) return Usage();
  ZLevelDB db;
  ZLevelDBOptions options;
  if (!db.Open(argv[1], &options)) return Failure(db, "open failed");
  int i = 2;
  while (i < argc) {
    const char* cmd = argv[i++];
    int left = argc - i;
    if (std::strcmp(cmd, "put") == 0 && left >= 2) {
      if (!db.Put(Bytes(argv[i]), Bytes(argv[i + 1]))) return Failure(db, "put failed");
      i += 2;
      std::puts("OK");
    } else if (std::strcmp(cmd, "get") == 0 && left >= 1) {
      ZByteArray value;
      bool found = db.Get(Bytes(argv[i++]), &value, nullptr);
      if (!found && db.LastReadFailed()) return Failure(db, "get failed");
      if (found) WriteBytes(value.Data(), value.Size());
      else std::fputs("NOT_FOUND", stdout);
      std::fputc('\n', stdout);
    } else if (std::strcmp(cmd, "del") == 0 && left >= 1) {
      if (!db.Delete(Bytes(argv[i++]))) return Failure(db, "delete failed");
      std::puts("OK");
    } else if (std::strcmp(cmd, "scan") == 0) {
      // Up to two bounds follow; a word that names a command starts the next
      // command instead.
      const char* from = nullptr;
      const char* to = nullptr;
      if (i < argc && !IsCommand(argv[i])) from = argv[i++];
      if (from != nullptr && i < argc && !IsCommand(argv[i])) to = argv[i++];
      ZLevelDBIterator* it = db.NewIterator();
      if (it == nullptr) return Failure(db, "iterator failed");
      // Keys from TO on are not wanted: a damaged table that may hold only
      // such keys does not fail the scan.
      if (to != nullptr) it->SetLimit(Bytes(to));
      if (from != nullptr) it->Seek(Bytes(from));
      else it->SeekToFirst();
      for (; it->Valid(); it->Next()) {
        const ZByteArray& k = it->Key();
        if (to != nullptr &&
            LsmKeyCompare(k.Data(), (uint32_t)k.Size(), (const uint8_t*)to, (uint32_t)std::strlen(to)) >= 0) {
          break;
        }
        WriteBytes(k.Data(), k.Size());
        std::fputc('\t', stdout);
        WriteBytes(it->Value().Data(), it->Value().Size());
        std::fputc('\n', stdout);
      }
      // A damaged table or block ends the walk early; the keys behind it were
      // never seen, so a scan that stopped there is a failure, not a result.
      const bool failed = it->Failed();
      const bool lacked = it->LackedHandles();
      delete it;
      if (failed) {
        std::fflush(stdout);
        std::fputs(lacked ? "zdev kv: scan stopped: open-files limit reached\n"
                          : "zdev kv: scan stopped at a damaged block\n",
                   stderr);
        return 1;
      }
    } else if (std::strcmp(cmd, "stats") == 0) {
      ZString out;
      db.GetProperty(ZString("leveldb.stats"), &out);
      std::fputs(out.Data(), stdout);
    } else if (std::strcmp(cmd, "prop") == 0 && left >= 1) {
      ZString out;
      if (!db.GetProperty(ZString(argv[i++]), &out)) {
        std::fprintf(stderr, "zdev kv: unknown property\n");
        return 1;
      }
      std::printf("%s\n", out.Data());
    } else if (std::strcmp(cmd, "compact") == 0) {
      if (!db.CompactRange(nullptr, 0, nullptr, 0)) return Failure(db, "compact failed");
      std::puts("OK");
    } else {
      std::fprintf(stderr, "zdev kv: bad command: %s\n", cmd);
      return 2;
    }
  }
  // A merge that could not read a table went on around it; the commands
  // were done, but the damage is worth knowing.
  ZString mergeProblem = db.LastMergeError();
  if (!mergeProblem.IsEmpty()) std::fprintf(stderr, "zdev kv: merge skipped a damaged file: %s\n", mergeProblem.Data());
  db.Close();
  return 0;
}

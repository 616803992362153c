/*
 * Supplies the codec tests with sample data made by Python and with helpers for running shell
 * commands. RunGenerator puts the sample code in front of a caller's script, runs it and parses
 * the record file it wrote, while WriteSampleFiles stores the same samples as plain files. Both
 * work in the directory that WorkDir creates on first use. When a script fails they record a
 * non-fatal test failure and return an empty list, so callers must cope with having no samples.
 */
#include "Compress/CompressTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/ZTestSupport.h"

namespace ctest {

const std::string& WorkDir() {
  static std::string dir = [] {
    std::string d = ztest::MakeTempDir("compress");
    // The exit handler cannot capture, so it needs a static copy. keep is built before the handler
    // is registered and is therefore destroyed after it has run.
    static std::string keep = d;
    std::atexit([] { ztest::RemoveTree(keep); });
    return d;
  }();
  return dir;
}

std::string PythonSamples() {
  return R"PY(
import os, random, struct, sys
def samples():
    r = random.Random(29)
    words = ("the of and to in is was for that with as by on not be at this from which "
             "have are or an they but one their has been had were all would when there "
             "table select index 数据库 连接 données größe").split()
    text = " ".join(r.choice(words) for _ in range(40000)).encode()
    src = []
    for i in range(3000):
        src.append("    if (value_%d > limit) { return Check(%d, \"row %d\"); }\n" % (i % 97, i, i * 7))
    code = "".join(src).encode()
    rnd = bytes(r.getrandbits(8) for _ in range(70000))
    runs = b"".join(bytes([r.getrandbits(8)]) * r.randint(1, 300) for _ in range(800))
    mix = b"".join([text[:50000], rnd[:20000], runs[:30000], code[:40000]])
    big = (text + code + rnd[:30000] + runs) * 2
    return [("empty", b""), ("one", b"A"), ("short", b"hello, hello, hello world\n"),
            ("text", text), ("code", code), ("random", rnd), ("runs", runs),
            ("zeros", bytes(100000)), ("mix", mix), ("big", big)]
def put(f, name, orig, comp):
    n = name.encode()
    f.write(n + b"\0" + struct.pack("<I", len(orig)) + orig + struct.pack("<I", len(comp)) + comp)
)PY";
}

namespace {

// Each char passes through uint8_t first, or a byte above 127 could be sign-extended over the
// others. Bytes 10 27 00 00 (hex) give 10000.
uint32_t Le32(const std::string& s, size_t p) {
  return uint32_t(uint8_t(s[p])) | uint32_t(uint8_t(s[p + 1])) << 8 |
         uint32_t(uint8_t(s[p + 2])) << 16 | uint32_t(uint8_t(s[p + 3])) << 24;
}

}  // namespace

std::vector<Record> RunGenerator(const std::string& script) {
  static int serial = 0;
  // The serial gives each call its own script and output file.
  std::string base = WorkDir() + "/gen" + std::to_string(++serial);
  ztest::WriteFile(base + ".py", PythonSamples() + script);
  std::string out = base + ".rec";
  int rc = ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(base + ".py") + " " +
                             ztest::ShellQuote(out));
  std::vector<Record> recs;
  if (rc != 0) {
    ADD_FAILURE() << "generator script failed: " << script;
    return recs;
  }
  std::string d = ztest::ReadFile(out);
  size_t p = 0;
  while (p < d.size()) {
    Record r;
    // For name "one" and original "A" the zero is at 3, the length at 4 to 7, the data at 8 and
    // the next length at 9.
    size_t z = d.find('\0', p);
    if (z == std::string::npos) break;
    r.name = d.substr(p, z - p);
    p = z + 1;
    uint32_t n = Le32(d, p);
    p += 4;
    r.original.assign(d.begin() + p, d.begin() + p + n);
    p += n;
    n = Le32(d, p);
    p += 4;
    r.compressed.assign(d.begin() + p, d.begin() + p + n);
    p += n;
    recs.push_back(std::move(r));
  }
  return recs;
}

std::vector<std::string> WriteSampleFiles() {
  static std::vector<std::string> names;
  // A failed run leaves names empty, so the next call tries again.
  if (!names.empty()) return names;
  std::string dir = WorkDir() + "/samples";
  std::string script = PythonSamples() + R"PY(
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
for name, data in samples():
    open(os.path.join(d, name), "wb").write(data)
    print(name)
)PY";
  ztest::WriteFile(WorkDir() + "/samples.py", script);
  std::string list;
  if (ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(WorkDir() + "/samples.py") +
                            " " + ztest::ShellQuote(dir),
                        &list) != 0) {
    ADD_FAILURE() << "could not write the samples";
    return names;
  }
  size_t p = 0;
  while (p < list.size()) {
    size_t e = list.find('\n', p);
    // Accepts a last line without a newline.
    if (e == std::string::npos) e = list.size();
    if (e > p) names.push_back(list.substr(p, e - p));
    p = e + 1;
  }
  return names;
}

bool HaveTool(const std::string& tool) {
  if (ztest::RunCommand("command -v " + ztest::ShellQuote(tool) + " >/dev/null 2>&1") == 0) {
    return true;
  }
  if (ztest::PeerProgramRequired()) {
    ADD_FAILURE() << tool << " is missing (make.sh test installs it from tools/deps/apt-packages.txt)";
  }
  return false;
}

bool CommandBytes(const std::string& cmd, Bytes* out) {
  std::string s;
  // Dropping stderr keeps messages out of the data. The redirect binds to the last command of a
  // pipeline in cmd. On failure out keeps its old content.
  if (ztest::RunCommand(cmd + " 2>/dev/null", &s) != 0) return false;
  out->assign(s.begin(), s.end());
  return true;
}

}  // namespace ctest

/*
 * Runs Python scripts as an oracle for the crypto tests and parses published vector files into
 * records. A script is written to a temporary folder, run, and its output handed back as text,
 * which is then compared line by line or split into rows. Failure travels in that same text, as a
 * first line beginning "PYTHON FAILED", so a caller must check for it or compare the content.
 */
#include "CryptoTestUtil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/ZTestSupport.h"

namespace ctest {

std::string RunPython(const std::string& script) {
  std::string dir = ztest::MakeTempDir("pyoracle");
  std::string path = dir + "/s.py";
  ztest::WriteFile(path, script);
  std::string out;
  int rc = ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(path), &out);
  ztest::RemoveTree(dir);
  if (rc != 0) return "PYTHON FAILED rc=" + std::to_string(rc) + "\n" + out;
  return out;
}

std::string VectorDir() {
  return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

// A missing line ends the comparison, while a differing one is reported and the loop goes on.
// Output beyond the last of our lines is not compared.
void ExpectPythonLines(const std::string& script, const std::vector<std::string>& ours) {
  std::istringstream theirs(RunPython(script));
  std::string line;
  for (size_t i = 0; i < ours.size(); i++) {
    ASSERT_TRUE(std::getline(theirs, line)) << "Python gave only " << i << " lines";
    EXPECT_EQ(ours[i], line) << "line " << i;
  }
}

std::vector<std::vector<std::string>> WycheproofRows(const std::string& file,
                                                     const std::vector<std::string>& exprs) {
  const char* env = std::getenv("WYCHEPROOF_DIR");
  std::string dir = env && *env ? env : ztest::VectorsRoot() + "/wycheproof";
  if (!std::filesystem::exists(dir)) ADD_FAILURE() << "the Wycheproof vectors are missing: no folder " << dir;
  std::string script = "import json\nd = json.load(open(" + ztest::ShellQuote(dir + "/" + file) +
                       "))\nfor g in d['testGroups']:\n  for t in g['tests']:\n    v = [";
  for (const auto& e : exprs) script += "str(" + e + "), ";
  // An empty value is printed as "-" so that splitting on spaces keeps its column.
  script += "]\n    print(' '.join(x if x else '-' for x in v))\n";
  std::string out = RunPython(script);
  std::vector<std::vector<std::string>> rows;
  if (out.rfind("PYTHON FAILED", 0) == 0) return rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    std::string w;
    while (words >> w) row.push_back(w == "-" ? std::string() : w);
    // A row counts only with one word per expression; a value holding a space would shift the
    // columns.
    if (row.size() == exprs.size()) rows.push_back(row);
  }
  return rows;
}

static std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::vector<VectorRecord> ReadVectorFile(const std::string& path) {
  std::vector<VectorRecord> out;
  std::ifstream in(path);
  std::string line, section;
  std::map<std::string, std::string> header;
  VectorRecord cur;
  // Stores the record only if it has fields, so several blank lines in a row add nothing. The next
  // record starts with the current section and headers.
  auto flush = [&] {
    if (!cur.f.empty()) out.push_back(cur);
    cur = VectorRecord();
    cur.section = section;
    cur.header = header;
  };
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    if (t[0] == '#') continue;
    if (t[0] == '[') {
      flush();
      section = t;
      // "[Keylen = 128]" becomes "Keylen = 128" and then header Keylen with value 128. Headers add
      // up: a later one replaces only its own key.
      std::string inner = t.substr(1, t.size() >= 2 ? t.size() - 2 : 0);
      size_t heq = inner.find('=');
      if (heq == std::string::npos)
        header["mode"] = Trim(inner);
      else
        header[Trim(inner.substr(0, heq))] = Trim(inner.substr(heq + 1));
      // flush() above copied the old section and headers, so the new ones are set again here.
      cur.section = section;
      cur.header = header;
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      cur.f[t] = "";
      continue;
    }
    std::string k = Trim(t.substr(0, eq));
    std::string v = Trim(t.substr(eq + 1));
    if (cur.f.count(k)) flush();  // a repeated key starts the next record
    cur.f[k] = v;
  }
  // The last record may end at the end of the file without a blank line.
  flush();
  return out;
}

}  // namespace ctest

/*
 * Common ground for the tests: temporary folders, whole-file access, shell commands, Python runs
 * and the choice between skipping and failing. Programs, and the removal of folders too, go
 * through RunCommand, which hands its text to a shell; names and arguments therefore pass through
 * ShellQuote first.
 */
#include "support/ZTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "support/ZLab.h"

namespace ztest {

std::string MakeTempDir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zt_" + tag + "_XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // closing zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data());
}

std::string ShellQuote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
    // added and the text reopened: it's becomes 'it'\''s'.
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

void RemoveTree(const std::string& path) {
  // MakeTempDir answers with an empty path when it fails, and TempDir passes that on to here.
  if (path.empty() || path == "/") return;
  RunCommand("rm -rf -- " + ShellQuote(path));
}

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The output was read to its end first, so the command cannot block on a full pipe while pclose
  // waits.
  int st = pclose(p);
  if (out) *out = text;
  if (st == -1) return -1;
  // Death by a signal is reported the way shells do it: signal 9 gives 128 + 9 = 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// A file that cannot be opened reads as an empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void CopyFile(const std::string& from, const std::string& to) { WriteFile(to, ReadFile(from)); }

bool FileExists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

std::string TestScript(const std::string& relative) { return SourceDir() + "/tests/" + relative; }

int RunPython(const std::string& script, const std::vector<std::string>& args, std::string* out) {
  std::string cmd = Python() + " " + ShellQuote(script);
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  return RunCommand(cmd + " 2>&1", out);
}

int RunPythonCode(const std::string& code, std::string* out) {
  return RunCommand(Python() + " -c " + ShellQuote(code) + " 2>&1", out);
}

bool HaveProgram(const std::string& name) {
  return RunCommand("command -v " + ShellQuote(name) + " >/dev/null 2>&1") == 0;
}

bool PeerProgramRequired() {
  const char* tools = std::getenv("ZULVAR_REQUIRE_TOOLS");
  // Unset, empty and "0" all mean not required, and the next variable is asked.
  if (tools && *tools && std::string(tools) != "0") return true;
  const char* ci = std::getenv("CI");
  if (ci && *ci && std::string(ci) != "false" && std::string(ci) != "0") return true;
  return LabRequired();
}

std::string VectorsRoot() {
  const char* env = std::getenv("ZULVAR_VECTORS_DIR");
  return env && *env ? std::string(env) : SourceDir() + "/../shared/vectors";
}

std::string VectorsFolder(const std::string& sub, const std::string& probe) {
  std::string dir = VectorsRoot() + "/" + sub;
  // The probe must be a file inside the folder, so an empty or partly filled folder is noticed
  // here.
  if (FileExists(dir + "/" + probe)) return dir;
  ADD_FAILURE() << "the test vectors are missing: no " << probe << " in " << dir
                << " (shared/vectors beside the checkout, or set ZULVAR_VECTORS_DIR)";
  return std::string();
}

}  // namespace ztest

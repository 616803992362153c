// TKDB as a program: exit codes without the web engine or a display, and the
// "--shot" capture of a page (under Xvfb; make.sh sets ZULVAR_GUI_TESTS).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/ZTestSupport.h"

namespace {

std::string Tkdb() { return ztest::BinaryDir() + "/bin/TKDB"; }

// A copy of TKDB in a folder whose name has a space and a non-ASCII letter,
// with an optional page beside it, and its own application folder.
class TkdbCopy {
 public:
  explicit TkdbCopy(const char* page) {
    root_ = ztest::MakeTempDir("tkdb");
    dir_ = root_ + "/app dir \xC3\xA4";
    ztest::RunCommand("mkdir -p " + ztest::ShellQuote(dir_ + "/web") + " && cp " + ztest::ShellQuote(Tkdb()) + " " +
                      ztest::ShellQuote(dir_ + "/TKDB"));
    if (page) ztest::WriteFile(dir_ + "/web/index.html", page);
  }
  ~TkdbCopy() { ztest::RemoveTree(root_); }
  int Run(const std::string& env, const std::string& args, std::string* out = nullptr) {
    return ztest::RunCommand("cd " + ztest::ShellQuote(root_) + " && env " + env + " XDG_CONFIG_HOME=" +
                                 ztest::ShellQuote(root_ + "/config") + " XDG_DATA_HOME=" +
                                 ztest::ShellQuote(root_ + "/data") + " timeout 120 " +
                                 ztest::ShellQuote(dir_ + "/TKDB") + " " + args + " 2>&1",
                             out);
  }
  // Runs the program in the background while the X driver acts on its
  // window (found by the program's process id); the driver's steps are
  // bounded, and a driver that fails ends the program. The result is the
  // program's exit status; *out holds its output, then the driver's.
  int RunDriven(const std::string& env, const std::string& steps, std::string* out) {
    const std::string log = ztest::ShellQuote(root_ + "/run.log");
    const std::string driverLog = ztest::ShellQuote(root_ + "/driver.log");
    const int rc = ztest::RunCommand(
        "cd " + ztest::ShellQuote(root_) + " && { env " + env + " XDG_CONFIG_HOME=" +
        ztest::ShellQuote(root_ + "/config") + " XDG_DATA_HOME=" + ztest::ShellQuote(root_ + "/data") + " " +
        ztest::ShellQuote(dir_ + "/TKDB") + " >" + log + " 2>&1 & p=$!; " + ztest::Python() + " " +
        ztest::ShellQuote(ztest::TestScript("Window/x_driver.py")) + " --pid $p " + steps + " >" + driverLog +
        " 2>&1 || kill $p; timeout 120 tail --pid=$p -f /dev/null || kill $p; wait $p; }");
    if (out) *out = ztest::ReadFile(root_ + "/run.log") + ztest::ReadFile(root_ + "/driver.log");
    return rc;
  }
  std::string root() const { return root_; }

 private:
  std::string root_, dir_;
};

// What a few lines of Python's imaging library print about the PNG at path,
// opened as RGB into `im`.
std::string PngQuery(const std::string& path, const char* query) {
  std::string out;
  ztest::RunCommand(ztest::Python() + " -c " +
                        ztest::ShellQuote(std::string("import sys\nfrom PIL import Image\n"
                                                      "im=Image.open(sys.argv[1]).convert('RGB')\n") +
                                          query) +
                        " " + ztest::ShellQuote(path),
                    &out);
  return out;
}

// Width, height and the colour at the centre.
std::string PngFacts(const std::string& path) {
  return PngQuery(path, "w,h=im.size\nprint(w,h,'%02x%02x%02x'%im.getpixel((w//2,h//2)))");
}

// How many colours the top-left 400 x 80 pixels hold: 1 for a blank
// background, more once the notice's text is drawn there.
std::string TopLeftColourCount(const std::string& path) {
  return PngQuery(path, "print(len(set(im.crop((0,0,400,80)).getdata())))");
}

const char kRedPage[] =
    "<!doctype html><html><body style='margin:0;background:#ff0000'><h1>shot</h1>"
    "<script>zulvar.invoke('win.ready')</script></body></html>";

}  // namespace

TEST(Tkdb, ExitCodeTwoWithoutTheWebEngine) {
  TkdbCopy app(kRedPage);
  std::string out;
  EXPECT_EQ(app.Run("ZULVAR_TEST_WEBKIT_LIB=/nonexistent/libwebkit.so", "", &out), 2) << out;
  EXPECT_NE(out.find("WebView2 runtime not found."), std::string::npos) << out;
}

TEST(Tkdb, ExitCodeOneWithoutADisplay) {
  TkdbCopy app(kRedPage);
  std::string out;
  EXPECT_EQ(app.Run("-u DISPLAY -u WAYLAND_DISPLAY", "", &out), 1) << out;
}

TEST(Tkdb, ShotCapturesThePage) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  TkdbCopy app(kRedPage);
  std::string out;
  ASSERT_EQ(app.Run("", "--shot out.png", &out), 0) << out;
  EXPECT_EQ(PngFacts(app.root() + "/out.png"), "1260 820 ff0000\n");
}

// A capture that cannot write its picture says so and ends with code 4, so a
// caller never mistakes a missing picture for success.
TEST(Tkdb, ShotThatCannotBeWrittenFails) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  TkdbCopy app(kRedPage);
  std::string out;
  EXPECT_EQ(app.Run("", "--shot no/such/folder/out.png", &out), 4) << out;
  EXPECT_NE(out.find("shot: no/such/folder/out.png (failed)"), std::string::npos) << out;
}

TEST(Tkdb, ShotShowsTheNoticeWithoutAPage) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  TkdbCopy app(nullptr);
  std::string out;
  ASSERT_EQ(app.Run("", "--shot", &out), 0) << out;
  std::string facts = PngFacts(app.root() + "/tkdb.png");
  EXPECT_EQ(facts.substr(0, 9), "1260 820 ") << facts;
  EXPECT_EQ(facts, "1260 820 0e1218\n");  // the window background around the notice
  EXPECT_NE(TopLeftColourCount(app.root() + "/tkdb.png"), "1\n");  // the notice itself, not a blank view
}

// A self-test that cannot write its summary or make its sandbox exits 1 and
// says why.
TEST(Tkdb, SelfTestFailuresSayWhy) {
  TkdbCopy app(nullptr);
  struct Case {
    std::string env;
    std::string args;
    std::string message;
  } cases[] = {
      {"-u DISPLAY", "--selftest /nonexistent/folder/out.txt",
       "TKDB --selftest: cannot write the summary file: /nonexistent/folder/out.txt"},
      {"-u DISPLAY", "--selftest " + ztest::ShellQuote(app.root()),
       "TKDB --selftest: cannot write the summary file: " + app.root()},
      {"-u DISPLAY TMPDIR=/nonexistent/tmp", "--selftest out.txt",
       "TKDB --selftest: cannot create the sandbox folder in the temporary folder: /nonexistent/tmp"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(app.Run(c.env, c.args, &out), 1) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

// The page drives the window the way its own title bar does: shown, a link
// opened, maximised and restored, minimised, moved, resized from a corner,
// then closed, which hides the window and ends the program. The default URL
// handler is a stand-in on PATH that records its arguments; the page sends
// its answers through one more link, so the test reads both from that record.
TEST(Tkdb, PageDrivesTheWindowAndOpensLinks) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  const char page[] = R"(<!doctype html><html><body style='margin:0;background:#00ff00'><script>
(async () => {
  const call = (m, a) => zulvar.invoke(m, a).then(r => JSON.stringify(r), e => 'E:' + e.code);
  const r = [];
  r.push(await call('win.ready'));
  r.push(await call('app.openUrl', {url: 'https://example.invalid/a b?q=1&r=2'}));
  r.push(await call('win.max'));
  r.push(await call('win.max'));
  r.push(await call('win.min'));
  r.push(await call('win.drag'));
  r.push(await call('win.resize', {edge: 'br'}));
  r.push(await call('win.resize', {edge: 'left'}));
  r.push(await call('app.openUrl', {url: 'file:///etc/passwd'}));
  await call('app.openUrl', {url: 'https://report.invalid/?' + r.join(',')});
  await call('win.close');
})();
</script></body></html>)";
  TkdbCopy app(page);
  const std::string bin = app.root() + "/bin";
  const std::string record = app.root() + "/opened.txt";
  // Each handler run writes one byte here once its record is written. The
  // test holds the pipe open for reading and writing from the start, so a
  // handler never blocks on it and no end of file comes between handlers.
  const std::string done = app.root() + "/opened.fifo";
  ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
  int doneFd = ::open(done.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(doneFd, 0);
  ASSERT_EQ(ztest::RunCommand("mkdir -p " + ztest::ShellQuote(bin)), 0);
  // The handler lets go of the program's output first: the test reads that
  // to its end, and a detached handler holding it would keep the run open.
  ASSERT_TRUE(ztest::WriteFile(bin + "/xdg-open", "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\n"
                                                  "printf '%s|%s\\n' \"$#\" \"$*\" >> " +
                                                      ztest::ShellQuote(record) + "\nprintf x > " +
                                                      ztest::ShellQuote(done) + "\n"));
  ASSERT_EQ(ztest::RunCommand("chmod 755 " + ztest::ShellQuote(bin + "/xdg-open")), 0);
  std::string out;
  // Ends only through "win.close" (or the 120 s bound, which fails here).
  ASSERT_EQ(app.Run("PATH=" + ztest::ShellQuote(bin) + ":\"$PATH\"", "", &out), 0) << out;
  // The handler runs detached from the program: wait for both of its runs.
  int finished = 0;
  while (finished < 2) {
    pollfd p{doneFd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char bytes[8];
    ssize_t n = ::read(doneFd, bytes, sizeof bytes);
    if (n > 0) finished += static_cast<int>(n);
  }
  ::close(doneFd);
  EXPECT_EQ(finished, 2);
  const std::string opened = ztest::ReadFile(record);
  // One argument each, the URL exactly as the page gave it.
  EXPECT_NE(opened.find("1|https://example.invalid/a b?q=1&r=2\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("1|https://report.invalid/?true,{},true,true,true,true,true,E:EBADEDGE,E:ESCHEME\n"),
            std::string::npos)
      << opened;
  EXPECT_EQ(opened.find("passwd"), std::string::npos) << opened;
}

// The main window as a window manager treats it: a size set from outside
// reaches the page (it reports the size it sees through a link), and a close
// request ends the program normally.
TEST(Tkdb, WindowFollowsAResizeAndClosesOnRequest) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  ZTEST_REQUIRE_PYTHON_MODULES("Xlib");
  const char page[] = R"(<!doctype html><html><body style='margin:0;background:#0000ff'><script>
let told = false;
addEventListener('resize', () => {
  if (told || innerWidth !== 1000) return;
  told = true;
  zulvar.invoke('app.openUrl', {url: 'https://report.invalid/?' + innerWidth + 'x' + innerHeight});
});
zulvar.invoke('win.ready');
</script></body></html>)";
  TkdbCopy app(page);
  const std::string bin = app.root() + "/bin";
  const std::string record = app.root() + "/opened.txt";
  ASSERT_EQ(ztest::RunCommand("mkdir -p " + ztest::ShellQuote(bin)), 0);
  ASSERT_TRUE(ztest::WriteFile(bin + "/xdg-open", "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\n"
                                                  "printf '%s\\n' \"$*\" >> " + ztest::ShellQuote(record) + "\n"));
  ASSERT_EQ(ztest::RunCommand("chmod 755 " + ztest::ShellQuote(bin + "/xdg-open")), 0);
  std::string out;
  EXPECT_EQ(app.RunDriven("PATH=" + ztest::ShellQuote(bin) + ":\"$PATH\"",
                          "resize 1000 700 wait-file " + ztest::ShellQuote(record) + " 1000x700 close", &out),
            0)
      << out;
  EXPECT_EQ(ztest::ReadFile(record), "https://report.invalid/?1000x700\n") << out;
}

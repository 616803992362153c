/*
 * Drives the bridge between a page and native methods without a real page. A test registers
 * handlers on the harness's shell and posts messages as the page would. A handler receives the raw
 * argument text and a reply object, and what goes back to the page collects in answers(). The
 * handlers report through the globals g_lastArgs and g_kept, so a test clears or reads these
 * around each Post. The concurrency tests keep copies of replies, answer them from worker threads
 * and pump the harness so the answers arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BridgeHarness.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZulvarUI/UIWeb/ZBridgeText.h"
#include "ZulvarUI/UIWeb/ZWindowHost.h"

using namespace zulvar;
using ztest::BridgeHarness;

namespace {

// Set by EchoArgs on each run. Tests clear it before a Post, so an empty string afterwards means
// the handler did not run.
std::string g_lastArgs;

// A handler has to release the reply it was given once it is done with it, whether or not it has
// answered.
void EchoArgs(const char* args, ZWebReply* reply, void*) {
  g_lastArgs = args;
  reply->SendResult("{\"ok\":true}");
  reply->Release();
}

// Releases without answering, which makes the bridge send EDROPPED in the handler's place.
void Drops(const char*, ZWebReply* reply, void*) { reply->Release(); }

// Only the first answer counts: the page sees the result 1 and the later error goes nowhere.
void AnswersTwice(const char*, ZWebReply* reply, void*) {
  reply->SendResult("1");
  reply->SendError("EX", "second");
  reply->Release();
}

// The copy made by the latest Keeps call. The test that posted the request takes the pointer over
// and has to delete it, and the next Keeps call overwrites it.
ZWebReply* g_kept = nullptr;
// The copy is made before the release, so the request still has a live reply when the handler
// returns. In the other order the last reply would be gone and the request would be answered as
// dropped.
void Keeps(const char*, ZWebReply* reply, void*) {
  g_kept = new ZWebReply(*reply);
  reply->Release();
}

struct RecordingHost : ZWindowHost {
  std::vector<int> edges;
  int minimized = 0;
  void BeginDragResize(int edge) override { edges.push_back(edge); }
  void Minimize() override { minimized++; }
};

}  // namespace

// The argument object must arrive byte for byte. In the first case the '}' inside the string "}"
// must not end the object, and in the second the keys come in another order with nested braces. An
// array, a string, a missing "a" and an object that is never closed all reach the handler as "{}",
// so a handler can count on getting an object.
TEST(WebView, PassesTheRawArgumentObject) {
  BridgeHarness h;
  h.shell().AddMethod("echo", EchoArgs, nullptr);
  struct Case {
    const char* message;
    const char* args;
  } cases[] = {
      {"{\"t\":\"req\",\"id\":7,\"m\":\"echo\",\"a\":{\"x\":\"}\"}}", "{\"x\":\"}\"}"},
      {"{\"a\":{\"n\":{\"k\":[1,{}]}},\"m\":\"echo\",\"id\":1,\"t\":\"req\"}", "{\"n\":{\"k\":[1,{}]}}"},
      {"{\"t\":\"req\",\"id\":2,\"m\":\"echo\",\"a\":[1,2]}", "{}"},
      {"{\"t\":\"req\",\"id\":3,\"m\":\"echo\",\"a\":\"x\"}", "{}"},
      {"{\"t\":\"req\",\"id\":4,\"m\":\"echo\"}", "{}"},
      {"{\"t\":\"req\",\"id\":5,\"m\":\"echo\",\"a\":{\"open\":1", "{}"},
  };
  for (const Case& c : cases) {
    g_lastArgs.clear();
    h.Post(c.message);
    EXPECT_EQ(g_lastArgs, c.args) << c.message;
  }
  EXPECT_EQ(h.answers().front(), "{\"t\":\"res\",\"id\":7,\"r\":{\"ok\":true}}");
}

// A request whose id the bridge cannot use is answered with EBADID, the id
// repeated as sent when it can be (a short plain string, a number), never
// run; messages that are not requests stay unanswered.
TEST(WebView, AnswersRequestsWithoutAUsableIdWithAnError) {
  BridgeHarness h;
  h.shell().AddMethod("echo", EchoArgs, nullptr);
  h.Post("{\"t\":\"evt\",\"id\":1,\"m\":\"echo\"}");
  // Here "req" sits one level down, under "x". Only a "t" at the top level makes a message a
  // request, so this one gets no answer, just like the event above.
  h.Post("{\"x\":{\"t\":\"req\"},\"id\":1,\"m\":\"echo\"}");
  EXPECT_TRUE(h.answers().empty());
  // The tail shared by all expected errors; the table holds just the part up to the id.
  const std::string e = ",\"c\":\"EBADID\",\"e\":\"request id must be a non-negative integer\"}";
  // A number longer than the reply repeats.
  const std::string longFraction = "{\"t\":\"req\",\"id\":0." + std::string(70, '5') + ",\"m\":\"echo\"}";
  // Two of the numbers probe 64-bit limits: 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and 18446744073709551617 is 2^64 + 1, which would wrap around to 1 and
  // answer somebody else's request. Both must come back digit for digit.
  struct Case {
    const char* message;
    const char* answer;
  } cases[] = {
      {"{\"t\":\"req\",\"id\":\"7\",\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":\"7\""},
      {"{\"t\":\"req\",\"id\":-3,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":-3"},
      {"{\"t\":\"req\",\"id\":-2.5e3,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":-2.5e3"},
      {"{\"t\":\"req\",\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":\"a\\\"b\",\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":true,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":{\"n\":1},\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      // Numbers the reply could not carry as sent: answered as another id
      // they would reach another request.
      {"{\"t\":\"req\",\"id\":12.5,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":12.5"},
      {"{\"t\":\"req\",\"id\":1e3,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":1e3"},
      {"{\"t\":\"req\",\"id\":18446744073709551617,\"m\":\"echo\"}",
       "{\"t\":\"err\",\"id\":18446744073709551617"},
      {"{\"t\":\"req\",\"id\":9223372036854775808,\"m\":\"echo\"}",
       "{\"t\":\"err\",\"id\":9223372036854775808"},
      // Tokens that only start like a number: repeated, the reply would not
      // be JSON, so they are answered with the id no request has.
      {"{\"t\":\"req\",\"id\":1.,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":1.e5,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":1e,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":1e+}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":01.5,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":-,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {"{\"t\":\"req\",\"id\":1.5.2,\"m\":\"echo\"}", "{\"t\":\"err\",\"id\":null"},
      {longFraction.c_str(), "{\"t\":\"err\",\"id\":null"},
  };
  for (const Case& c : cases) {
    g_lastArgs.clear();
    const size_t before = h.answers().size();
    h.Post(c.message);
    // Exactly one new answer per message; without this check back() could show the answer to an
    // earlier case.
    ASSERT_EQ(h.answers().size(), before + 1) << c.message;
    EXPECT_EQ(h.answers().back(), c.answer + e) << c.message;
    EXPECT_TRUE(g_lastArgs.empty()) << c.message;  // the method never ran
  }
  // Ids at the edge of the usable range do run the method: -0 is taken as 0, and 2^63 - 1 is
  // accepted even with a space after it.
  const size_t before = h.answers().size();
  h.Post("{\"t\":\"req\",\"id\":-0,\"m\":\"echo\"}");
  h.Post("{\"t\":\"req\",\"id\":9223372036854775807 ,\"m\":\"echo\"}");
  ASSERT_EQ(h.answers().size(), before + 2);
  EXPECT_EQ(h.answers()[before], "{\"t\":\"res\",\"id\":0,\"r\":{\"ok\":true}}");
  EXPECT_EQ(h.answers()[before + 1], "{\"t\":\"res\",\"id\":9223372036854775807,\"r\":{\"ok\":true}}");
}

TEST(WebView, AnswersUnknownDroppedAndDoubleReplies) {
  BridgeHarness h;
  h.shell().AddMethod("drops", Drops, nullptr);
  h.shell().AddMethod("twice", AnswersTwice, nullptr);
  h.Post("{\"t\":\"req\",\"id\":1,\"m\":\"nope\",\"a\":{}}");
  h.Post("{\"t\":\"req\",\"id\":2,\"m\":\"drops\",\"a\":{}}");
  h.Post("{\"t\":\"req\",\"id\":3,\"m\":\"twice\",\"a\":{}}");
  ASSERT_EQ(h.answers().size(), 3u);
  EXPECT_EQ(h.answers()[0], "{\"t\":\"err\",\"id\":1,\"c\":\"ENOMETHOD\",\"e\":\"no such method\"}");
  EXPECT_EQ(h.answers()[1], "{\"t\":\"err\",\"id\":2,\"c\":\"EDROPPED\",\"e\":\"handler dropped the reply\"}");
  EXPECT_EQ(h.answers()[2], "{\"t\":\"res\",\"id\":3,\"r\":1}");
}

// An empty result text becomes null, because nothing after "r": would not be JSON. A null code
// falls back to EFAIL and a null message to an empty string.
TEST(WebView, AnswerTextsAreEscapedTwice) {
  EXPECT_EQ(std::string(ZWebReply::ResultText(4, "").Data()), "{\"t\":\"res\",\"id\":4,\"r\":null}");
  EXPECT_EQ(std::string(ZWebReply::ErrorText(5, nullptr, nullptr).Data()),
            "{\"t\":\"err\",\"id\":5,\"c\":\"EFAIL\",\"e\":\"\"}");
  ZString t = ZWebReply::ErrorText(6, "E", "a\"b\tc");
  EXPECT_STREQ(t.Data(), "{\"t\":\"err\",\"id\":6,\"c\":\"E\",\"e\":\"a\\\"b\\tc\"}");
  // Inside the delivery script the answer is a string literal again.
  ZString script;
  // The second pass escapes the backslashes of the first. The quote in a"b is \" in the answer and
  // \\\" in the script, and the tab goes from \t to \\t.
  AppendJsonEscaped(&script, t.Data(), t.Length());
  EXPECT_NE(std::string(script.Data()).find("a\\\\\\\"b\\\\tc"), std::string::npos) << script.Data();
}

TEST(WebView, AMethodRegisteredTwiceKeepsOneEntry) {
  BridgeHarness h;
  h.shell().AddMethod("m", Drops, nullptr);
  h.shell().AddMethod("m", EchoArgs, nullptr);
  EXPECT_EQ(h.shell().MethodCount(), 1);
  // Answered with EchoArgs' result and not with EDROPPED, so the later registration has replaced
  // the handler.
  h.Post("{\"t\":\"req\",\"id\":1,\"m\":\"m\",\"a\":{}}");
  EXPECT_EQ(h.answers().back(), "{\"t\":\"res\",\"id\":1,\"r\":{\"ok\":true}}");
  // Registers 300 more distinct names, enough to pass the limit; from there on the count stays at
  // kMaxMethods.
  for (int i = 0; i < 300; i++) h.shell().AddMethod(("x" + std::to_string(i)).c_str(), Drops, nullptr);
  EXPECT_EQ(h.shell().MethodCount(), ZWebView::kMaxMethods);
}

TEST(WebView, EscapedMethodNamesAreDecodedBeforeLookup) {
  BridgeHarness h;
  h.shell().AddMethod("caf\xC3\xA9", EchoArgs, nullptr);
  h.Post("{\"t\":\"req\",\"id\":1,\"m\":\"caf\\u00e9\"}");
  ASSERT_EQ(h.answers().size(), 1u);
  EXPECT_EQ(h.answers()[0], "{\"t\":\"res\",\"id\":1,\"r\":{\"ok\":true}}");
}

// A request from a remote page gets no answer at all, not even an error. Trust follows the current
// page, so going to a file URL makes the bridge answer again, and the single answer at the end
// shows that the earlier request was not held back and run later.
TEST(WebView, UntrustedPagesCannotCallTheBridge) {
  BridgeHarness h;
  h.shell().AddMethod("echo", EchoArgs, nullptr);
  h.shell().Navigate("https://example.com/");
  h.Post("{\"t\":\"req\",\"id\":1,\"m\":\"echo\"}");
  EXPECT_TRUE(h.answers().empty());
  h.shell().Navigate("file:///tmp/x.html");
  h.Post("{\"t\":\"req\",\"id\":2,\"m\":\"echo\"}");
  EXPECT_EQ(h.answers().size(), 1u);
}

TEST(WebView, WindowMethods) {
  BridgeHarness h;
  RecordingHost host;
  // With this flag "win.max" is not registered, so calling it gives ENOMETHOD like any unknown
  // name.
  RegisterWindowMethods(&h.shell(), &host, kWindowMethodsNoMaximize);
  h.Post("{\"t\":\"req\",\"id\":1,\"m\":\"win.resize\",\"a\":{\"edge\":\"tl\"}}");
  h.Post("{\"t\":\"req\",\"id\":2,\"m\":\"win.resize\",\"a\":{\"edge\":\"left\"}}");
  h.Post("{\"t\":\"req\",\"id\":3,\"m\":\"win.max\"}");
  h.Post("{\"t\":\"req\",\"id\":4,\"m\":\"win.chrome\"}");
  h.Post("{\"t\":\"req\",\"id\":5,\"m\":\"win.min\"}");
  h.Post("{\"t\":\"req\",\"id\":6,\"m\":\"win.drag\"}");
  ASSERT_EQ(h.answers().size(), 6u);
  EXPECT_EQ(h.answers()[0], "{\"t\":\"res\",\"id\":1,\"r\":true}");
  EXPECT_EQ(h.answers()[1], "{\"t\":\"err\",\"id\":2,\"c\":\"EBADEDGE\",\"e\":\"unknown edge\"}");
  EXPECT_EQ(h.answers()[2], "{\"t\":\"err\",\"id\":3,\"c\":\"ENOMETHOD\",\"e\":\"no such method\"}");
  EXPECT_EQ(h.answers()[3], "{\"t\":\"res\",\"id\":4,\"r\":{\"native\":false}}");
  // "tl" arrives as edge 5, and "win.drag" goes through the same host call with edge 0. The
  // unknown edge "left" is refused before it reaches the host, so it leaves no entry.
  EXPECT_EQ(host.edges, (std::vector<int>{5, 0}));
  EXPECT_EQ(host.minimized, 1);
}

TEST(WebViewConcurrency, RepliesFromWorkerThreadsArriveExactlyOnce) {
  BridgeHarness h;
  std::vector<ZWebReply*> kept;
  h.shell().AddMethod("keep", Keeps, nullptr);
  const int kRequests = 64;
  for (int i = 0; i < kRequests; i++) {
    h.Post("{\"t\":\"req\",\"id\":" + std::to_string(i) + ",\"m\":\"keep\"}");
    // Post runs the handler before it returns, so g_kept is the copy for this very request. The
    // vector is filled completely before a thread starts, which lets the threads read it without a
    // lock.
    kept.push_back(g_kept);
  }
  EXPECT_TRUE(h.answers().empty());
  // Eight threads race to answer every request; each request gets one answer.
  std::vector<std::thread> threads;
  // Threads spin on this flag until all of them exist, so that they really compete and the first
  // does not finish before the last is started.
  std::atomic<int> go{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      // Each thread answers every reply: 8 x 64 = 512 calls, of which 64 may get through.
      for (int i = 0; i < kRequests; i++) kept[i]->SendResult(std::to_string(t).c_str());
    });
  }
  go = 1;
  for (auto& th : threads) th.join();
  // Safe to free only after the joins, since any thread may use any copy until it ends.
  for (ZWebReply* r : kept) delete r;
  // Answers from other threads reach the page only while the harness is pumped, so this pumps
  // until all have come or ten rounds are over.
  for (int i = 0; i < 10 && static_cast<int>(h.answers().size()) < kRequests; i++) h.Pump(100);
  ASSERT_EQ(static_cast<int>(h.answers().size()), kRequests);
  std::vector<int> seen(kRequests, 0);
  for (const std::string& a : h.answers()) {
    // The 5 skips the characters of "id": and stoi stops at the comma after the number.
    int id = std::stoi(a.substr(a.find("\"id\":") + 5));
    seen[id]++;
  }
  for (int i = 0; i < kRequests; i++) EXPECT_EQ(seen[i], 1) << i;
  EXPECT_EQ(ZWebReply::LiveCount(&h.shell()), 0);
}

// Nothing pumps while the worker posts, so the queue fills to its cap. The scripts that run are
// s0, s1 and so on up to the cap, in that order: what does not fit is the newest, not the oldest.
TEST(WebViewConcurrency, QueueKeepsOrderAndDropsBeyondItsCap) {
  BridgeHarness h;
  std::thread worker([&] {
    for (int i = 0; i < 5000; i++) h.shell().PostScript(("s" + std::to_string(i)).c_str());
  });
  worker.join();
  EXPECT_EQ(h.shell().QueuedScriptCount(), ZWebView::kMaxQueuedScripts);
  h.Pump(100);
  ASSERT_EQ(h.engine()->ExecutedScriptCount(), ZWebView::kMaxQueuedScripts);
  for (int i = 0; i < ZWebView::kMaxQueuedScripts; i++) {
    ASSERT_STREQ(h.engine()->ExecutedScript(i).Data(), ("s" + std::to_string(i)).c_str());
  }
}

TEST(WebViewConcurrency, AnswersAfterCloseAreDropped) {
  BridgeHarness h;
  h.shell().AddMethod("keep", Keeps, nullptr);
  h.Post("{\"t\":\"req\",\"id\":1,\"m\":\"keep\"}");
  ZWebReply* kept = g_kept;
  h.shell().Close();
  // The reply outlives the closed shell, and answering through it must be harmless; the pump
  // afterwards gives a stray answer the chance to show up.
  std::thread worker([&] { kept->SendResult("1"); });
  worker.join();
  delete kept;
  h.Pump(10);
  EXPECT_TRUE(h.answers().empty());
}

TEST(WebViewConcurrency, ClosingWhileWorkersAnswer) {
  // Workers answer while the UI thread closes and destroys the shell: closing
  // waits for deliveries already inside the shell, later answers find it
  // detached, and nothing touches the freed shell.
  for (int round = 0; round < 20; round++) {
    // Replies, flag and threads are declared outside the inner block because they must outlive the
    // shell that is destroyed at its end.
    std::vector<ZWebReply*> kept;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    {
      BridgeHarness h;
      h.shell().AddMethod("keep", Keeps, nullptr);
      for (int i = 0; i < 32; i++) {
        h.Post("{\"t\":\"req\",\"id\":" + std::to_string(i) + ",\"m\":\"keep\"}");
        kept.push_back(g_kept);
      }
      for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
          while (!go.load()) {
          }
          // Thread t takes every fourth reply, so thread 1 answers 1, 5, 9 up to 29. No two
          // threads share a reply here; the race is between answering and closing.
          for (int i = t; i < 32; i += 4) kept[i]->SendResult("1");
        });
      }
      go = 1;
      // Odd rounds close explicitly and then destroy; even rounds leave the closing to the
      // destruction alone.
      if (round % 2) h.shell().Close();
    }  // the shell is destroyed here, perhaps while answers are on their way
    for (auto& th : threads) th.join();
    for (ZWebReply* r : kept) delete r;
  }
}

// The record log: framing, replay up to damage, the tail cut with its side file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ZTestSupport.h"
#include "ZClasses/LevelDB/ZRecordLog.h"

using namespace zulvar;

namespace {

struct Collected {
  std::vector<std::string> records;
};

// Copies each payload by its length, so the strings outlive the replay and may hold zero bytes.
// The cast is unchecked: user must point at a Collected.
void Collect(const uint8_t* p, uint32_t n, void* user) {
  ((Collected*)user)->records.emplace_back((const char*)p, n);
}

class LsmRecordLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ztest::MakeTempDir("lsmlog");
    path_ = dir_ + "/000001.log";
  }
  void TearDown() override { ztest::RemoveTree(dir_); }

  // Writes three records and returns the file's bytes.
  std::string WriteThree() {
    // EXPECT rather than ASSERT throughout, because a fatal assertion needs a function that
    // returns void.
    ZRecordLog log;
    EXPECT_TRUE(log.Open(path_.c_str(), true));
    for (const char* r : {"first", "second", "third"}) EXPECT_TRUE(log.Append((const uint8_t*)r, (uint32_t)strlen(r)));
    log.Close();
    return ztest::ReadFile(path_);
  }

  // Returns the records in delivery order and stores the log's own count, so a test can hold one
  // against the other.
  std::vector<std::string> Replay(ZRecordLog* log, int* count) {
    Collected c;
    *count = log->Replay(Collect, &c);
    return c.records;
  }

  std::string dir_;
  std::string path_;
};

}  // namespace

TEST_F(LsmRecordLog, FramesAndReplays) {
  std::string bytes = WriteThree();
  // "first": length 5, CRC-32C, payload.
  ASSERT_EQ(bytes.size(), (8 + 5) + (8 + 6) + (8 + 5));
  // The length is stored low byte first. The explicit 4 keeps the zero bytes, which would
  // otherwise end the literal after one character.
  EXPECT_EQ(std::string(bytes.data(), 4), std::string("\x05\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(8, 5), "first");
  ZRecordLog log;
  ASSERT_TRUE(log.Open(path_.c_str(), false));
  int n = 0;
  EXPECT_EQ(Replay(&log, &n), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(log.TornOffset(), -1);
  EXPECT_FALSE(log.TruncateTail());
  EXPECT_STREQ(log.LastError(), "nothing to truncate");
}

TEST_F(LsmRecordLog, EmptyFileReplaysNothing) {
  ZRecordLog log;
  ASSERT_TRUE(log.Open(path_.c_str(), true));
  int n = -5;
  EXPECT_TRUE(Replay(&log, &n).empty());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(log.TornOffset(), -1);
}

// The frames take 13, 14 and 13 bytes, so they start at 0, 13 and 27; torn is the start of the
// first frame that fails.
TEST_F(LsmRecordLog, DamageStopsReplayAndTheCutIsKeptAside) {
  struct Case {
    const char* what;
    int cutOrFlip;  // > 0: file cut to this size; < 0: flip the byte at -value
    std::vector<std::string> expect;
    int64_t torn;
  } cases[] = {
      {"cut inside a header", 13 + 14 + 3, {"first", "second"}, 27},
      {"cut inside a payload", 13 + 14 + 10, {"first", "second"}, 27},
      {"payload byte changed", -(13 + 8 + 2), {"first"}, 13},
      {"zero length header", -100, {}, 0},
  };
  for (const Case& c : cases) {
    std::string bytes = WriteThree();
    if (c.cutOrFlip > 0) {
      bytes.resize(c.cutOrFlip);
    } else if (c.cutOrFlip == -100) {
      // -100 is a marker, not an offset, so it is tested before the flip. A zero first length ends
      // the replay at 0, though two whole frames follow.
      bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
    } else {
      // Flips byte 23, the third payload byte of "second", so the payload no longer matches its
      // checksum.
      bytes[-c.cutOrFlip] ^= 0x01;
    }
    ASSERT_TRUE(ztest::WriteFile(path_, bytes));
    ZRecordLog log;
    ASSERT_TRUE(log.Open(path_.c_str(), false));
    int n = 0;
    EXPECT_EQ(Replay(&log, &n), c.expect) << c.what;
    EXPECT_EQ(log.TornOffset(), c.torn) << c.what;
    ASSERT_TRUE(log.TruncateTail()) << c.what;
    EXPECT_EQ(log.EndOffset(), c.torn);
    std::string side = log.SidePath().Data();
    // Intact frames after the damage are set aside too: for the flipped byte that is 27 bytes,
    // "second" and "third" with their headers.
    EXPECT_EQ(ztest::ReadFile(side), bytes.substr(c.torn)) << c.what;
    log.Close();
    EXPECT_EQ(ztest::ReadFile(path_), bytes.substr(0, c.torn)) << c.what;
    // A later cut at the same offset does not overwrite the earlier side file.
    ASSERT_TRUE(ztest::WriteFile(path_, bytes));
    ASSERT_TRUE(log.Open(path_.c_str(), false));
    // Replayed again before the cut, since replay is what finds the torn offset.
    Replay(&log, &n);
    ASSERT_TRUE(log.TruncateTail());
    EXPECT_NE(std::string(log.SidePath().Data()), side);
    log.Close();
    // The first two cases both cut at 27, so side files left here would still be there for the
    // next case.
    std::filesystem::remove(side);
    std::filesystem::remove(log.SidePath().Data());
  }
}

TEST_F(LsmRecordLog, AppendLimits) {
  ZRecordLog log;
  EXPECT_FALSE(log.Append((const uint8_t*)"x", 1));
  EXPECT_STREQ(log.LastError(), "not open");
  ASSERT_TRUE(log.Open(path_.c_str(), true));
  EXPECT_FALSE(log.Append((const uint8_t*)"x", 0));
  EXPECT_STREQ(log.LastError(), "bad data or size");
  std::vector<uint8_t> big(kRecordLogMaxPayload + 1, 'b');
  EXPECT_FALSE(log.Append(big.data(), (uint32_t)big.size()));
  EXPECT_TRUE(log.Append(big.data(), kRecordLogMaxPayload));
  // Counts one full payload and its 8-byte header, so the refused appends added nothing.
  EXPECT_EQ(log.EndOffset(), (int64_t)kRecordLogMaxPayload + 8);
  EXPECT_FALSE(ZRecordLog().Open("", false));
}

TEST_F(LsmRecordLog, OversizedHeaderEndsReplay) {
  std::string bytes = WriteThree();
  // Puts a header with length 0x01000001, low byte first, between the first two frames. Replay
  // must stop at 13 and not search for the whole frames behind it.
  std::string bad = bytes.substr(0, 13) + std::string("\x01\x00\x00\x01\x00\x00\x00\x00", 8) + bytes.substr(13);
  ASSERT_TRUE(ztest::WriteFile(path_, bad));
  ZRecordLog log;
  ASSERT_TRUE(log.Open(path_.c_str(), false));
  int n = 0;
  EXPECT_EQ(Replay(&log, &n), std::vector<std::string>{"first"});
  EXPECT_EQ(log.TornOffset(), 13);
}

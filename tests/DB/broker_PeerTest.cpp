// ZKafka and ZNSQ against Python peers (Debian has neither server): the
// Kafka peer is built on python3-kafka's protocol classes and checks our
// record batches' CRC with python3-crc32c as well; the NSQ peer speaks the
// protocol's bytes. Each peer prints what it received, one line per request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/DB/Brokers/ZKafka.h"
#include "ZClasses/DB/Brokers/ZNSQ.h"
#include "support/ZPeerPipe.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// Both overloads copy by length, so zero bytes in a body or value survive the comparison.
std::string Str(const ZString& s) { return std::string(s.Data(), s.Length()); }
std::string Str(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

// The loop variable is unsigned on purpose: with a signed char, 0xE4 would be negative and index
// outside the digit table. The newline 0x0A gives "0a".
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Compares whole lines. A request with one differing or additional field does not match.
bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l == text) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Runs each request through the client, then reads what the peer decoded. The client lives in an
// inner scope so that its connection is closed before the peer's lines are collected; the last
// line must be "closed".
TEST(BrokerKafkaPeer, EveryOperationDecodedByTheLibrary) {
  ztest::PeerPipe peer("kafka_peer.py");
  ASSERT_GT(peer.Port(), 0);
  // The newline and the UTF-8 bytes show that the value travels as raw bytes.
  std::string value = "{\"event\":\"login\"}\n\xE4\xB8\xAD";
  {
    ZKafka client;
    ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), ZString("zt-client"), 5000));
    EXPECT_TRUE(client.ApiVersions()) << Str(client.LastError());
    ZString dump = client.Metadata(ZString("events"));
    EXPECT_FALSE(dump.IsEmpty()) << Str(client.LastError());
    // The dump is hex text with a blank after each byte. Twelve characters are four bytes, the
    // big-endian broker count 1.
    EXPECT_EQ(Str(dump).substr(0, 12), "00 00 00 01 ") << "one broker";
    ASSERT_TRUE(client.Produce(ZString("events"), reinterpret_cast<const uint8_t*>(value.data()),
                               static_cast<uint32_t>(value.size()), 0))
        << Str(client.LastError());
    // A null pointer with length 0 is a valid, empty value. It makes a record of its own and
    // counts in the offsets below.
    ASSERT_TRUE(client.Produce(ZString("events"), nullptr, 0, 0)) << Str(client.LastError());
    EXPECT_FALSE(client.Produce(ZString("refused"), reinterpret_cast<const uint8_t*>("x"), 1, 0));
    // The error code from the peer's answer ends up in the text, and the connection stays usable
    // for the requests that follow.
    EXPECT_EQ(Str(client.LastError()), "Produce err 3");
    // The start value -5 differs from any expected answer, so an output the client forgot to set
    // is noticed.
    int64_t offset = -5;
    // The timestamp -1 asks for the end of the partition. Two records went to "events", at offsets
    // 0 and 1, so the next offset is 2; the refused one was for another topic.
    ASSERT_TRUE(client.ListOffsets(ZString("events"), 0, -1, &offset));
    EXPECT_EQ(offset, 2);
    ZByteArray records;
    int64_t highWatermark = -5;
    ASSERT_TRUE(client.Fetch(ZString("events"), 0, 0, 65536, 1500, 1, &records, &highWatermark));
    EXPECT_EQ(highWatermark, 2);
    // Encoding the same value again gives the same bytes as the batch that was sent, so the
    // fetched data can be compared byte for byte with both batches in order.
    ZByteArray first = ZKafka::EncodeRecordBatch(reinterpret_cast<const uint8_t*>(value.data()),
                                                 static_cast<uint32_t>(value.size()));
    ZByteArray second = ZKafka::EncodeRecordBatch(nullptr, 0);
    EXPECT_EQ(Str(records), Str(first) + Str(second)) << "the batches come back as sent";
    // The two outputs still hold the previous answer, so an empty partition must reset both of
    // them.
    ASSERT_TRUE(client.Fetch(ZString("empty"), 0, 0, 65536, 1500, 1, &records, &highWatermark));
    EXPECT_EQ(records.Size(), 0);
    EXPECT_EQ(highWatermark, 0);
    // Eight requests went out, the refused Produce included, numbered from 1: ApiVersions,
    // Metadata, three Produce, ListOffsets and two Fetch. The next number is therefore 9.
    EXPECT_EQ(client.NextCorrelationId(), 9);
  }
  std::vector<std::string> lines = peer.Lines();
  std::string all = Joined(lines);
  // "leftover=0" means that the library's decoder used up the request to its last byte.
  EXPECT_TRUE(Has(lines, "request api=18 version=0 ok_version=1 correlation=1 client=zt-client leftover=0")) << all;
  EXPECT_TRUE(Has(lines, "request api=3 version=0 ok_version=1 correlation=2 client=zt-client leftover=0")) << all;
  EXPECT_TRUE(Has(lines, "metadata topics=events")) << all;
  EXPECT_TRUE(Has(lines, "produce txn=None acks=1 timeout=30000 topic=events partition=0 magic=2 crc_lib=1 "
                         "crc_independent=1 records=1 key=None value=" + Hex(value) + " headers=0 first_ts=0 attrs=0"))
      << all;
  // The empty value arrives as an empty string, whereas the missing key arrives as None; the two
  // are encoded differently.
  EXPECT_TRUE(Has(lines, "produce txn=None acks=1 timeout=30000 topic=events partition=0 magic=2 crc_lib=1 "
                         "crc_independent=1 records=1 key=None value= headers=0 first_ts=0 attrs=0"))
      << all;
  EXPECT_TRUE(Has(lines, "offsets replica=-1 topic=events partition=0 timestamp=-1")) << all;
  EXPECT_TRUE(Has(lines, "fetch replica=-1 wait=1500 min=1 max=65536 isolation=0 topic=events partition=0 offset=0 "
                         "part_max=65536"))
      << all;
  // Goes over all requests, also those not named above. rfind with position 0 matches at the start
  // of the line only.
  for (const std::string& l : lines) {
    if (l.rfind("request ", 0) == 0) {
      EXPECT_NE(l.find("ok_version=1"), std::string::npos) << l;
      EXPECT_NE(l.find("leftover=0"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(lines.back(), "closed");
}

// The peer is told to answer with error code 35. The empty client name is accepted by Connect.
TEST(BrokerKafkaPeer, ApiVersionsErrorCode) {
  ztest::PeerPipe peer("kafka_peer.py", "35");
  ASSERT_GT(peer.Port(), 0);
  ZKafka client;
  ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), ZString(""), 5000));
  EXPECT_FALSE(client.ApiVersions());
  EXPECT_EQ(Str(client.LastError()), "ApiVersions err 35");
  EXPECT_TRUE(client.IsConnected()) << "an error code in a well-formed answer keeps the connection";
}

TEST(BrokerNsqPeer, PublishConsumeFinish) {
  ztest::PeerPipe peer("nsq_peer.py");
  ASSERT_GT(peer.Port(), 0);
  {
    ZNSQ client;
    ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
    EXPECT_TRUE(client.Nop());
    // The length 13 is given because the body contains two zero bytes: five letters, a newline,
    // four digits, a zero, "x" and a last zero.
    std::string body("order\n1001\0x\0", 13);
    ASSERT_TRUE(client.Publish(ZString("orders"), reinterpret_cast<const uint8_t*>(body.data()),
                               static_cast<int>(body.size())))
        << Str(client.LastError());
    // This refusal comes from the peer, and its text becomes the error. The two after it are made
    // by the client before anything is sent.
    EXPECT_FALSE(client.Publish(ZString("deny"), reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(Str(client.LastError()), "E_PUB_FAILED PUB failed");
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(client.Publish(ZString("bad topic"), reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(Str(client.LastError()), "encode failed");
    // A newline ends an NSQ command, so this topic would turn into a second command, SUB.
    EXPECT_FALSE(client.Publish(ZString("a\nSUB b c"), reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_FALSE(client.Subscribe(ZString("orders"), ZString("has space")));
    EXPECT_EQ(Str(client.LastError()), "invalid frame");
    // A tab is allowed in the channel name: the command is split at spaces, and the peer counts
    // three words.
    ASSERT_TRUE(client.Subscribe(ZString("orders"), ZString("worker\tx")));
    // NSQ delivers nothing to a subscriber until RDY grants it a number of messages, so this must
    // come before ConsumeOnce.
    ASSERT_TRUE(client.Ready(1));
    ZNSQMessage message;
    // The peer also sends a heartbeat, and the client answers it with NOP without handing it out
    // as a message; the log check below looks for that answer.
    ASSERT_TRUE(client.ConsumeOnce(&message, 5000)) << Str(client.LastError());
    EXPECT_EQ(Str(message.body), std::string("order\n1001\0x\0", 13));
    EXPECT_EQ(message.attempts, 1);
    EXPECT_GT(message.timestamp, 0);
    // The id is 16 bytes without a terminator, so the length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.id), 16), "0123456789abcdef");
    EXPECT_TRUE(client.Finish(message.id));
    uint8_t badId[16];
    for (int i = 0; i < 16; i++) badId[i] = 'a';
    // A space inside the id would split the FIN command into too many words, so the client refuses
    // it.
    badId[5] = ' ';
    EXPECT_FALSE(client.Finish(badId));
    EXPECT_EQ(Str(client.LastError()), "invalid messageId");
  }
  std::vector<std::string> lines = peer.Lines();
  std::string all = Joined(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "magic=b'  V2'");
  EXPECT_TRUE(Has(lines, "NOP")) << all;
  EXPECT_TRUE(Has(lines, "PUB topic=orders size=13 body=6f726465720a313030310078" "00")) << all;
  EXPECT_TRUE(Has(lines, "SUB topic=orders channel=worker\tx words=3")) << all;
  EXPECT_TRUE(Has(lines, "RDY 1")) << all;
  EXPECT_TRUE(Has(lines, "after heartbeat: NOP")) << all;
  EXPECT_TRUE(Has(lines, "FIN 0123456789abcdef")) << all;
  EXPECT_TRUE(Has(lines, "CLS")) << "closing politely" << all;
  // Counts the PUB lines, since the comparison adds 1 or 0. The peer saw those for "orders" and
  // "deny"; the two malformed topics must not appear.
  int pubs = 0;
  for (const std::string& l : lines) pubs += l.rfind("PUB ", 0) == 0;
  EXPECT_EQ(pubs, 2) << "refused names send nothing\n" << all;
}

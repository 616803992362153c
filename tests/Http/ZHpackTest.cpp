// HPACK: the RFC 7541 appendix C examples (with and without Huffman coding,
// the dynamic table checked after each block), interoperation with
// python3-hpack in both directions, the constant tables against its
// constants, and the decoder's refusals.
#include "ZClasses/Http/ZHpack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HttpTestUtil.h"
#include "ZClasses/Http/ZHpackHuffman.h"

using namespace zulvar;
using httptest::S;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Spaces and line breaks are dropped first, so the tables below can group their digits. A lone
// digit at the end is ignored, because i + 1 has to stay inside the string.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// Decodes one header block. The table carries over from call to call, so blocks of one connection
// have to come in the order in which they were encoded. out is replaced only on success; sensitive
// is appended to, so callers pass an empty vector.
bool Decode(ZHpackTable* table, const std::vector<uint8_t>& block, Fields* out,
            std::vector<int>* sensitive = nullptr) {
  ZHttp2Header fields[kHpackMaxFieldsPerBlock];
  int count = -1;
  if (!HpackDecodeBlock(table, block.data(), static_cast<uint32_t>(block.size()), fields, kHpackMaxFieldsPerBlock,
                        &count)) {
    return false;
  }
  out->clear();
  for (int i = 0; i < count; i++) {
    out->emplace_back(S(fields[i].name), S(fields[i].value));
    if (sensitive) sensitive->push_back(fields[i].sensitive);
  }
  return true;
}

// Encodes the fields as one block and returns its hex. The table is changed for the next call, as
// on a connection. indexable goes by position and needs an entry for each field; without it every
// field may enter the table.
std::string Encode(ZHpackTable* table, const Fields& fields, bool huffman, const std::vector<bool>* indexable = nullptr) {
  // Room for the largest random block: eight regular values of at most 799 bytes take 6392, and
  // names and prefixes are short.
  uint8_t buffer[8192];
  ZHpackWriter w;
  w.huffman = huffman;
  w.buffer = buffer;
  w.capacity = sizeof buffer;
  for (size_t i = 0; i < fields.size(); i++) {
    bool index = indexable ? (*indexable)[i] : true;
    EXPECT_TRUE(HpackEncodeField(table, fields[i].first.c_str(), fields[i].second.c_str(), index, &w));
  }
  return ToHex(buffer, w.position);
}

// The dynamic table newest first, as "name: value (size)" lines.
std::vector<std::string> Dump(const ZHpackTable& t) {
  std::vector<std::string> out;
  for (uint32_t k = 0; k < t.Count(); k++) {
    const ZHpackEntry* e = t.Entry(k);
    out.push_back(S(e->name) + ": " + S(e->value) + " (" + std::to_string(e->size) + ")");
  }
  return out;
}

// One block of a sequence. Later steps refer to entries added by earlier ones, so they have to run
// in order on one table.
struct Step {
  const char* plain;    // block without Huffman coding
  const char* huffman;  // the same block with it
  Fields fields;
  std::vector<std::string> table;  // after the block, newest first
  uint32_t size;
};

// RFC 7541 C.3 / C.4: three requests on one connection.
const std::vector<Step>& RequestSteps() {
  // In the first block, 82, 86 and 84 are static entries 2, 6 and 4 with the top bit set. 41 is a
  // new entry whose name is static entry 1, and 0f is the value's length, 15. In the second block
  // be is index 62, the newest dynamic entry, as the static table ends at 61; in the third the
  // same field has moved to bf, 63.
  static const std::vector<Step> steps = {
      {"828684410f7777772e6578616d706c652e636f6d", "828684418cf1e3c2e5f23a6ba0ab90f4ff",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}},
       {":authority: www.example.com (57)"},
       57},
      {"828684be58086e6f2d6361636865", "828684be5886a8eb10649cbf",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
        {"cache-control", "no-cache"}},
       {"cache-control: no-cache (53)", ":authority: www.example.com (57)"},
       110},
      {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565",
       "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"}, {":authority", "www.example.com"},
        {"custom-key", "custom-value"}},
       {"custom-key: custom-value (54)", "cache-control: no-cache (53)", ":authority: www.example.com (57)"},
       164},
  };
  return steps;
}

// RFC 7541 C.5 / C.6: three responses, table maximum 256 octets.
const std::vector<Step>& ResponseSteps() {
  // Eviction at 256: the second block adds 42 to 222, which is 264, so the oldest entry, ":status:
  // 302" with 42, leaves and 222 remain. The third block adds 65, 52 and 98 in turn and pushes out
  // four entries on the way: 222 + 65 - 52 = 235, 235 + 52 - 65 = 222, 222 + 98 - 63 - 42 = 215.
  static const std::vector<Step> steps = {
      {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d54"
       "6e1768747470733a2f2f7777772e6578616d706c652e636f6d",
       "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3",
       {{":status", "302"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
        {"location", "https://www.example.com"}},
       {"location: https://www.example.com (63)", "date: Mon, 21 Oct 2013 20:13:21 GMT (65)",
        "cache-control: private (52)", ":status: 302 (42)"},
       222},
      {"4803333037c1c0bf", "4883640effc1c0bf",
       {{":status", "307"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
        {"location", "https://www.example.com"}},
       {":status: 307 (42)", "location: https://www.example.com (63)", "date: Mon, 21 Oct 2013 20:13:21 GMT (65)",
        "cache-control: private (52)"},
       222},
      {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d"
       "4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b207665"
       "7273696f6e3d31",
       "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5"
       "af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
       {{":status", "200"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
        {"location", "https://www.example.com"}, {"content-encoding", "gzip"},
        {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
       {"set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1 (98)", "content-encoding: gzip (52)",
        "date: Mon, 21 Oct 2013 20:13:22 GMT (65)"},
       215},
  };
  return steps;
}

TEST(ZHpackTest, LiteralExamples) {
  // C.2.1 to C.2.4: one field each, on a fresh table.
  const struct {
    const char* hex;
    const char* name;
    const char* value;
    // Set by the never-indexed form, first byte 10 here, which also keeps the field out of the
    // table.
    int sensitive;
    uint32_t tableSize;
  } cases[] = {
      {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", "custom-key", "custom-header", 0, 55},
      {"040c2f73616d706c652f70617468", ":path", "/sample/path", 0, 0},
      {"100870617373776f726406736563726574", "password", "secret", 1, 0},
      {"82", ":method", "GET", 0, 0},
  };
  for (const auto& c : cases) {
    ZHpackTable t;
    Fields f;
    std::vector<int> sensitive;
    ASSERT_TRUE(Decode(&t, FromHex(c.hex), &f, &sensitive)) << c.hex;
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, c.name);
    EXPECT_EQ(f[0].second, c.value);
    EXPECT_EQ(sensitive[0], c.sensitive);
    EXPECT_EQ(t.Size(), c.tableSize);
  }
}

TEST(ZHpackTest, RequestExamplesDecodeAndEncode) {
  // The table holds decoded text, so both codings have to lead to the same entries and sizes.
  for (int huffman = 0; huffman < 2; huffman++) {
    ZHpackTable decoder;
    ZHpackTable encoder;
    for (const Step& s : RequestSteps()) {
      const char* hex = huffman ? s.huffman : s.plain;
      Fields f;
      ASSERT_TRUE(Decode(&decoder, FromHex(hex), &f)) << hex;
      EXPECT_EQ(f, s.fields);
      EXPECT_EQ(Dump(decoder), s.table);
      EXPECT_EQ(decoder.Size(), s.size);
      // Our encoder makes the same choices as the examples for requests.
      EXPECT_EQ(Encode(&encoder, s.fields, huffman != 0), hex);
      // Encoder and decoder tables have to stay equal after each block, or later indexes would
      // name different fields.
      EXPECT_EQ(Dump(encoder), s.table);
    }
  }
}

TEST(ZHpackTest, ResponseExamplesDecode) {
  for (int huffman = 0; huffman < 2; huffman++) {
    ZHpackTable decoder;
    decoder.SetMaxSize(256);
    for (const Step& s : ResponseSteps()) {
      const char* hex = huffman ? s.huffman : s.plain;
      Fields f;
      ASSERT_TRUE(Decode(&decoder, FromHex(hex), &f)) << hex;
      EXPECT_EQ(f, s.fields);
      EXPECT_EQ(Dump(decoder), s.table);
      EXPECT_EQ(decoder.Size(), s.size);
    }
  }
}

TEST(ZHpackTest, EncoderChoices) {
  ZHpackTable t;
  EXPECT_EQ(Encode(&t, {{":method", "GET"}}, false), "82");
  EXPECT_EQ(Encode(&t, {{":path", "/"}}, false), "84");
  EXPECT_EQ(Encode(&t, {{":authority", "h"}}, false), "410168");
  EXPECT_EQ(Encode(&t, {{":authority", "h"}}, false), "be");  // later block: its dynamic entry
  // A non-indexable cookie: literal without indexing, static name 32 in a
  // 4-bit prefix, raw value; the table is untouched.
  std::vector<bool> no = {false};
  // 0f fills the 4-bit prefix with 15 and 11 (17) adds the rest: 15 + 17 = 32.
  EXPECT_EQ(Encode(&t, {{"cookie", "a=b"}}, false, &no), "0f1103613d62");
  // Only ":authority: h" was added; the first two fields are complete static entries and need no
  // copy.
  EXPECT_EQ(t.Count(), 1u);
  // The name of a dynamic entry is preferred to the static one.
  EXPECT_EQ(Encode(&t, {{":authority", "k"}}, false), "7e016b");
}

TEST(ZHpackTest, TableEvictionAndGrowth) {
  ZHpackTable t;
  for (int i = 0; i < 20; i++) t.Add(("n" + std::to_string(i)).c_str(), "v");
  ASSERT_EQ(t.Count(), 20u);  // the ring grew 8 -> 16 -> 32 keeping the order
  for (uint32_t k = 0; k < 20; k++) EXPECT_EQ(S(t.Entry(k)->name), "n" + std::to_string(19 - k));
  // n0 to n9 take 2 + 1 + 32 = 35 each, n10 to n19 one byte more, so 700 + 10.
  EXPECT_EQ(t.Size(), 20u * 35 + 10);
  t.SetMaxSize(100);  // keeps the two newest
  EXPECT_EQ(Dump(t), (std::vector<std::string>{"n19: v (36)", "n18: v (36)"}));
  t.Add("n", std::string(80, 'x').c_str());  // 113 > 100: empties the table
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Size(), 0u);
  t.Add("a", "b");
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_FALSE(t.Grow(kHpackMaxRingEntries + 1));
}

TEST(ZHpackTest, SizeUpdatesOpenTheNextBlock) {
  ZHpackTable t;
  // Two limits announced before one block: the lowest has to be sent as well as the last, so that
  // the other side evicts too. 20 is an update to 0. 3fe11f is one to 4096: 31 in the prefix
  // leaves 4065, sent as 61 with the top bit set and then 1f, and 0x61 + 31 * 128 = 4065.
  t.PeerAnnouncedSize(0);
  t.PeerAnnouncedSize(4096);
  EXPECT_EQ(Encode(&t, {{":method", "GET"}}, false), "203fe11f82");
  EXPECT_EQ(Encode(&t, {{":method", "GET"}}, false), "82");  // emitted once
  t.PeerAnnouncedSize(100000);                                // capped
  EXPECT_EQ(t.MaxSize(), kHpackMaxPeerTableSize);

  // A field that does not fit leaves the writer, the table and the pending
  // updates as they were.
  ZHpackTable e;
  e.PeerAnnouncedSize(1024);
  uint8_t small[4];
  ZHpackWriter w;
  w.buffer = small;
  // Four bytes, exactly enough for the update to 1024 (3fe107) and the field 82 that succeeds
  // below.
  w.capacity = sizeof small;
  EXPECT_FALSE(HpackEncodeField(&e, "x-long", "value-too-long", true, &w));
  EXPECT_EQ(w.position, 0u);
  // A flag cleared by the failed call would lose the update, and the two tables would then differ
  // in size.
  EXPECT_TRUE(e.updatePending);
  EXPECT_EQ(e.Count(), 0u);
  EXPECT_TRUE(HpackEncodeField(&e, ":method", "GET", true, &w));
  EXPECT_EQ(ToHex(small, w.position), "3fe10782");
}

TEST(ZHpackTest, Integers) {
  uint8_t buf[16];
  // RFC 7541 C.1: 10 and 1337 with a 5-bit prefix, 42 with 8 bits.
  EXPECT_EQ(HpackEncodeInteger(0, 5, 10, buf, sizeof buf), 1u);
  EXPECT_EQ(buf[0], 10);
  // 1337 - 31 = 1306 = 10 * 128 + 26: the first byte is 1f, then 26 with the continuation bit
  // (9a), then 10 (0a).
  ASSERT_EQ(HpackEncodeInteger(0, 5, 1337, buf, sizeof buf), 3u);
  EXPECT_EQ(ToHex(buf, 3), "1f9a0a");
  EXPECT_EQ(HpackEncodeInteger(0, 8, 42, buf, sizeof buf), 1u);
  // 0 bytes written means failure: the prefix has to be 1 to 8 bits, and the whole integer has to
  // fit the space given.
  EXPECT_EQ(HpackEncodeInteger(0, 0, 1, buf, sizeof buf), 0u);
  EXPECT_EQ(HpackEncodeInteger(0, 9, 1, buf, sizeof buf), 0u);
  EXPECT_EQ(HpackEncodeInteger(0, 5, 1337, buf, 2), 0u);

  // The largest value leaves 0xFFFFFFE0 after the prefix of 31, in groups 60, 7f, 7f, 7f and 0f.
  // Groups of zero add nothing, so a padded 31 is still accepted while the shift stays at 63 or
  // below.
  const struct {
    const char* hex;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"1f9a0a", true, 1337},
      {"1fe0ffffff0f", true, 0xFFFFFFFFu},      // the largest value
      {"1fe1ffffff0f", false, 0},               // one more
      {"1fffffffff7f", false, 0},               // far beyond 32 bits
      {"1f808080808080808080808000", false, 0},  // zero groups past a shift of 63
      {"1f80808080808080808000", true, 31},      // zero groups up to a shift of 63
      {"1f9a", false, 0},                       // runs out
      {"1f", false, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = FromHex(c.hex);
    uint32_t v = 0, used = 0;
    EXPECT_EQ(HpackDecodeInteger(b.data(), static_cast<uint32_t>(b.size()), 5, &v, &used), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.hex;
      EXPECT_EQ(used, b.size()) << c.hex;
    }
  }
}

TEST(ZHpackTest, StringLengthCap) {
  for (uint32_t n : {kHpackMaxStringLength, kHpackMaxStringLength + 1}) {
    // Sixteen spare bytes in front take the length, which has a variable size; the ones it leaves
    // unused are erased so that the text follows it directly.
    std::vector<uint8_t> bytes(16 + n, 'a');
    uint32_t used = HpackEncodeInteger(0, 7, n, bytes.data(), 16);
    bytes.erase(bytes.begin() + used, bytes.begin() + 16);
    ZString text;
    uint32_t consumed = 0;
    EXPECT_EQ(HpackReadString(bytes.data(), static_cast<uint32_t>(bytes.size()), &text, &consumed),
              n == kHpackMaxStringLength);
  }
}

TEST(ZHpackTest, HuffmanPadding) {
  // "a" is 00011 (5 bits): the last byte takes three 1-bits of padding.
  uint8_t out[8];
  uint32_t n = 0;
  const uint8_t ok[] = {0x1F};
  ASSERT_TRUE(HuffmanDecode(ok, 1, out, sizeof out, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0], 'a');
  const uint8_t zeroPad[] = {0x1E};  // padding 110
  EXPECT_FALSE(HuffmanDecode(zeroPad, 1, out, sizeof out, &n));
  // Padding may be at most 7 bits, since a whole byte of it is never needed.
  const uint8_t longPad[] = {0x1F, 0xFF};  // 11 bits of padding
  EXPECT_FALSE(HuffmanDecode(longPad, 2, out, sizeof out, &n));
  const uint8_t onlyPad[] = {0xFF};  // 8 bits of padding, no symbol
  EXPECT_FALSE(HuffmanDecode(onlyPad, 1, out, sizeof out, &n));
  const uint8_t eos[] = {0xFF, 0xFF, 0xFF, 0xFF};  // EOS inside the string
  EXPECT_FALSE(HuffmanDecode(eos, 4, out, sizeof out, &n));
  const uint8_t two[] = {0x18, 0xFF};  // "aa" = 00011 00011 + 6 padding bits
  EXPECT_FALSE(HuffmanDecode(two, 2, out, 1, &n));  // output capacity
  // Every symbol through the coder and back.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  ZByteArray coded = HuffmanEncode(all.data(), 256);
  std::vector<uint8_t> back(600);
  ASSERT_TRUE(HuffmanDecode(coded.Data(), static_cast<uint32_t>(coded.Size()), back.data(), 600, &n));
  ASSERT_EQ(n, 256u);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), back.begin()));
}

// Blocks that must be refused as a whole.
TEST(ZHpackTest, DecoderRefusals) {
  // Some rows by the numbers: 3fe21f is 31 + 0x62 + 31 * 128 = 4097, one above the table maximum.
  // 407f818040 asks for a name of 127 + 1 + 64 * 16384 = 1048704 bytes. 4003 6162 announces three
  // bytes where two are left. be on an empty table points at the first dynamic entry, which is not
  // there.
  const struct {
    const char* hex;
    const char* why;
  } cases[] = {
      {"80", "index 0"},
      {"be", "dynamic index beyond the table"},
      {"bf", "dynamic index beyond the table"},
      {"4001580161", "upper-case letter in a name"},
      {"4001780261 0d", "CR in a value"},
      {"0001780161 82", "pseudo-header after a regular field"},
      {"000a636f6e6e656374696f6e0161", "connection field"},
      {"0002746504677a6970", "te other than trailers"},
      {"0000 0161", "empty name"},
      {"0002 6120 0161", "space in a name"},
      {"82 20", "size update after the first field"},
      {"3fe21f", "size update to 4097"},
      {"4003 6162", "string longer than the block"},
      {"407f818040", "string length over 1 MiB"},
      {"41", "value missing"},
      {"418161", "bad Huffman value (0x61 = 01100001 ends in a 0-bit)"},
      {"40 01 61 01 00", "NUL in a value"},
  };
  for (const auto& c : cases) {
    ZHpackTable t;
    Fields f;
    EXPECT_FALSE(Decode(&t, FromHex(c.hex), &f)) << c.why;
  }
  // Accepted neighbours of those refusals.
  const struct {
    const char* hex;
    const char* why;
  } good[] = {
      {"0002746508747261696c657273", "te: trailers"},
      {"000254450854524149 4c455253", "TE with the value TRAILERS is refused for the name, not the value"},
      {"3fe11f 82", "size update to 4096 first"},
      {"20 3fe11f 82", "two size updates first"},
  };
  for (const auto& c : good) {
    ZHpackTable t;
    Fields f;
    // The expectation comes from the description: a row whose text contains "refused" must fail.
    // Rewording that text changes what is tested.
    bool expected = std::string(c.why).find("refused") == std::string::npos;
    EXPECT_EQ(Decode(&t, FromHex(c.hex), &f), expected) << c.why;
  }
  // More fields than the caller's array holds.
  std::string many;
  // Each 82 is a whole field, so this is 65 fields against a limit of 64. substr(2) then drops one
  // byte and with it one field.
  for (int i = 0; i < 65; i++) many += "82";
  ZHpackTable t;
  Fields f;
  EXPECT_FALSE(Decode(&t, FromHex(many), &f));
  EXPECT_TRUE(Decode(&t, FromHex(many.substr(2)), &f));
  EXPECT_EQ(f.size(), 64u);
}

TEST(ZHpackTest, CheckHttp2HeaderField) {
  // Records that a regular field has gone by. Pseudo-headers leave it false; after the first
  // regular name it is true, and the ":path" below is refused for its position.
  bool seen = false;
  EXPECT_TRUE(CheckHttp2HeaderField(":status", "200", &seen));
  EXPECT_FALSE(seen);
  EXPECT_TRUE(CheckHttp2HeaderField("x-\xC3\xA9", "v", &seen));  // bytes 0x80+ pass
  EXPECT_TRUE(seen);
  EXPECT_FALSE(CheckHttp2HeaderField(":path", "/", &seen));
  for (const char* name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    bool s = false;
    EXPECT_FALSE(CheckHttp2HeaderField(name, "x", &s)) << name;
  }
  bool s = false;
  // The value of te compares without regard to case, but it has to be that one word: a list that
  // includes it is refused.
  EXPECT_TRUE(CheckHttp2HeaderField("te", "TrAiLeRs", &s));
  EXPECT_FALSE(CheckHttp2HeaderField("te", "trailers, gzip", &s));
  EXPECT_TRUE(CheckHttp2HeaderField("upgrade-insecure-requests", "1", &s));
  EXPECT_FALSE(CheckHttp2HeaderField("a\x7F", "1", &s));
}

TEST(ZHpackTest, TablesEqualPythonHpackConstants) {
  HTTP_REQUIRE_PYTHON_MODULE("hpack");
  const std::string script =
      "from hpack.table import HeaderTable\n"
      "from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH\n"
      "for n, v in HeaderTable.STATIC_TABLE:\n"
      "    print('S', n.decode(), v.decode())\n"
      "for c, l in zip(REQUEST_CODES, REQUEST_CODES_LENGTH):\n"
      "    print('H', c, l)\n";
  bool ok = false;
  std::string out = httptest::RunPython(script, "", &ok);
  ASSERT_TRUE(ok);
  std::string expected;
  // Same layout as the script prints, down to the space before an empty value, so that one
  // comparison covers contents, order and number of entries.
  for (const ZHpackStaticEntry& e : kHpackStaticTable) expected += std::string("S ") + e.name + " " + e.value + "\n";
  for (const ZHpackHuffmanCode& c : kHpackHuffmanCodes) {
    expected += "H " + std::to_string(c.code) + " " + std::to_string(c.bits) + "\n";
  }
  EXPECT_EQ(out, expected);
}

// Random header lists: names lower-case and legal, a pseudo-header first.
std::vector<Fields> RandomBlocks(std::mt19937* rng, int blocks) {
  static const char* const kNames[] = {"x-a", "x-b", "cache-control", "content-type", "accept", "x-long-name-here",
                                       "set-cookie", "etag", "x-\xC3\xA9t\xC3\xA9"};
  static const char* const kValues[] = {"", "1", "no-cache", "text/html; charset=utf-8", "\"abc\"", "gzip, br",
                                        "caf\xC3\xA9", "a b\tc", "~!@#$%^&*()_+{}|:<>?"};
  std::vector<Fields> out;
  for (int b = 0; b < blocks; b++) {
    Fields f;
    f.emplace_back(":status", std::to_string(200 + static_cast<int>((*rng)() % 3)));
    int n = 1 + static_cast<int>((*rng)() % 8);
    for (int i = 0; i < n; i++) {
      // The 9 here and for the names is the length of the arrays above and has to follow them.
      std::string value = kValues[(*rng)() % 9];
      if ((*rng)() % 3 == 0) value += std::to_string((*rng)() % 100000);
      // Values of 300 to 799 bytes need a length of more than one byte and soon fill the table,
      // which forces evictions.
      if ((*rng)() % 10 == 0) value = std::string(300 + (*rng)() % 500, static_cast<char>('a' + (*rng)() % 26));
      f.emplace_back(kNames[(*rng)() % 9], value);
    }
    out.push_back(f);
  }
  return out;
}

// Must match the format that the Python script below writes: TAB after the name, byte 01 after the
// value.
std::string FieldsText(const Fields& f) {
  std::string s;
  for (const auto& kv : f) s += kv.first + "\t" + kv.second + "\x01";
  return s;
}

TEST(ZHpackTest, OurEncoderDecodesInPythonHpack) {
  HTTP_REQUIRE_PYTHON_MODULE("hpack");
  std::mt19937 rng(7541);
  std::vector<Fields> blocks = RandomBlocks(&rng, 200);
  for (int huffman = 0; huffman < 2; huffman++) {
    ZHpackTable encoder;
    std::string input;
    for (size_t b = 0; b < blocks.size(); b++) {
      // Blocks 50 and 51 open with a size update. 256 is smaller than one long value, so the table
      // shrinks sharply before it may grow again.
      if (b == 50) encoder.PeerAnnouncedSize(256);  // updates travel too
      if (b == 51) encoder.PeerAnnouncedSize(4096);
      std::vector<bool> indexable;
      for (size_t i = 0; i < blocks[b].size(); i++) indexable.push_back(i % 4 != 3);
      input += Encode(&encoder, blocks[b], huffman != 0, &indexable) + "\n";
    }
    // One decoder reads all lines, so a table that drifts in one block spoils the later ones. The
    // result goes back as hex because values hold control bytes and bytes above 0x7F; [:-1] drops
    // the empty piece after the last line break.
    const std::string script =
        "import sys, hpack\n"
        "d = hpack.Decoder()\n"
        "d.max_header_list_size = 1 << 30\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    out = b''\n"
        "    for n, v in d.decode(bytes.fromhex(line), raw=True):\n"
        "        out += n + b'\\t' + v + b'\\x01'\n"
        "    sys.stdout.buffer.write(out.hex().encode() + b'\\n')\n";
    std::vector<std::string> lines = httptest::PythonLines(script, input);
    ASSERT_EQ(lines.size(), blocks.size());
    for (size_t b = 0; b < blocks.size(); b++) {
      const Fields& f = blocks[b];
      std::vector<uint8_t> bytes = FromHex(lines[b]);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), FieldsText(f));
    }
  }
}

TEST(ZHpackTest, PythonHpackEncoderDecodesInOurs) {
  HTTP_REQUIRE_PYTHON_MODULE("hpack");
  std::mt19937 rng(9113);
  std::vector<Fields> blocks = RandomBlocks(&rng, 200);
  // Never-indexed values are unique: a pair already in the table would be
  // sent indexed, never-indexed or not.
  for (size_t b = 0; b < blocks.size(); b++) {
    // A block has nine fields at most, so only index 5 is changed, and the block number makes its
    // value unique.
    for (size_t i = 5; i < blocks[b].size(); i += 5) blocks[b][i].second += "-secret" + std::to_string(b);
  }
  std::string input;
  for (const Fields& f : blocks) {
    std::string line;
    for (size_t i = 0; i < f.size(); i++) {
      // Every fifth regular field goes never-indexed.
      std::string kv = (i > 0 && i % 5 == 0 ? "N" : "I") + ToHex(reinterpret_cast<const uint8_t*>(f[i].first.data()),
                                                                  f[i].first.size()) +
                       ":" + ToHex(reinterpret_cast<const uint8_t*>(f[i].second.data()), f[i].second.size());
      // Names and values travel in hex, so the space and the colon stay free as separators even
      // for ":status".
      line += (line.empty() ? "" : " ") + kv;
    }
    input += line + "\n";
  }
  // The size change before block 100 makes the library announce a smaller table, which our decoder
  // has to follow to keep its indexes right.
  const std::string script =
      "import sys, hpack\n"
      "from hpack import HeaderTuple, NeverIndexedHeaderTuple\n"
      "e = hpack.Encoder()\n"
      "for i, line in enumerate(sys.stdin.read().split('\\n')[:-1]):\n"
      "    if i == 100: e.header_table_size = 1024\n"
      "    hs = []\n"
      "    for kv in line.split(' '):\n"
      "        n, v = kv[1:].split(':')\n"
      "        cls = NeverIndexedHeaderTuple if kv[0] == 'N' else HeaderTuple\n"
      "        hs.append(cls(bytes.fromhex(n), bytes.fromhex(v)))\n"
      "    print(e.encode(hs, huffman=True).hex())\n";
  std::vector<std::string> lines = httptest::PythonLines(script, input);
  ASSERT_EQ(lines.size(), blocks.size());
  ZHpackTable decoder;
  for (size_t b = 0; b < blocks.size(); b++) {
    const Fields& f = blocks[b];
    const std::string& hex = lines[b];
    Fields got;
    std::vector<int> sensitive;
    ASSERT_TRUE(Decode(&decoder, FromHex(hex), &got, &sensitive)) << hex;
    EXPECT_EQ(got, f);
    // Position 0 divides by 5 as well but is sent as an ordinary field, hence i > 0.
    for (size_t i = 0; i < sensitive.size(); i++) EXPECT_EQ(sensitive[i], i > 0 && i % 5 == 0 ? 1 : 0);
  }
}

}  // namespace

namespace {

// The Huffman decoding tables are built on first use, under a lock; threads
// that decode at the same moment must all see them complete.
TEST(ZHpackConcurrencyTest, FirstHuffmanUseFromManyThreads) {
  const std::vector<uint8_t> coded = FromHex("f1e3c2e5f23a6ba0ab90f4ff");  // "www.example.com"
  std::vector<std::thread> threads;
  // Threads report through this counter, and a thread adds to it only after all 200 rounds match.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    // The lambda borrows coded and good by reference; both outlive the threads because the joins
    // come before the test returns.
    threads.emplace_back([&]() {
      uint8_t out[64];
      uint32_t n = 0;
      for (int i = 0; i < 200; i++) {
        if (!HuffmanDecode(coded.data(), static_cast<uint32_t>(coded.size()), out, sizeof out, &n)) return;
        if (std::string(reinterpret_cast<char*>(out), n) != "www.example.com") return;
      }
      good++;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace

// TDS request builders, framing and the reply token stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/DB/SqlServers/ZMssqlWire.h"
#include "ZClasses/DB/ZResultCaps.h"

using namespace zulvar;

namespace {

using Bytes = std::string;

// Composes TDS replies byte by byte, parses them with TdsParseTokenStream and checks the result;
// the request builders are checked the other way, at fixed offsets in their output. The helpers
// stack: Column joins type info and a name, Meta strings columns together, and a test appends rows
// and Done tokens. That order matters, since a row can be read only by the metadata before it.
// Numbers inside tokens are little-endian, whereas the packet length checked in the framing test
// has its high byte first.
Bytes Le16(uint16_t v) { return Bytes{static_cast<char>(v), static_cast<char>(v >> 8)}; }
Bytes Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16)); }
Bytes Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32)); }
// Puts a zero byte after each character, so "ab" becomes 61 00 62 00. This is right for ASCII
// only; other text has to be given as raw bytes.
Bytes Ucs2(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) b += {c, 0};
  return b;
}
Bytes Collation() { return Bytes(5, '\x00'); }
// One COLMETADATA column: UserType, Flags, TYPE_INFO, name.
Bytes Column(const Bytes& typeInfo, const std::string& name) {
  // The length before the name counts characters, not bytes: "col" gives 3, then six bytes. It is
  // a single byte, so a name must stay below 256 characters.
  return Le32(0) + Le16(0) + typeInfo + Bytes(1, static_cast<char>(name.size())) + Ucs2(name);
}
Bytes Meta(const std::vector<Bytes>& columns) {
  Bytes b = "\x81" + Le16(static_cast<uint16_t>(columns.size()));
  for (const Bytes& c : columns) b += c;
  return b;
}
// Status bit 0x10 says that the count is valid; without it the parser has to ignore the number.
Bytes Done(uint8_t token, uint16_t status, uint64_t count) {
  return Bytes(1, static_cast<char>(token)) + Le16(status) + Le16(0) + Le64(count);
}
Bytes IntCol(const std::string& name) { return Column("\x38", name); }
Bytes NVarChar(uint16_t max) { return Bytes("\xE7", 1) + Le16(max) + Collation(); }

struct Parsed {
  bool ok;
  ZMssqlResult result;
};

// Hands over the bare token stream, without packet headers, and leaves the parser's fourth
// argument at its default.
bool Parse(const Bytes& b, ZMssqlResult* r) {
  return TdsParseTokenStream(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), r);
}

// A missing row gives an empty string, so the text alone cannot tell it from an empty cell.
std::string Cell(const ZMssqlResult& r, int row, int col) {
  const ZSqlRow* cells = r.RowAt(static_cast<uint32_t>(row));
  ZString s = cells ? cells->Cell(static_cast<uint32_t>(col)) : ZString();
  return std::string(s.Data(), s.Length());
}

}  // namespace

TEST(TdsWireTest, RowsAndDoneCounts) {
  ZMssqlResult r;
  // The int type 0x38 has a fixed size, so the two values follow the row token with no length
  // before them.
  Bytes rows = "\xD1" + Le32(1) + Le32(2);
  Bytes body = Meta({IntCol("a"), IntCol("b")}) + rows + rows + rows;
  ASSERT_TRUE(Parse(body + Done(0xFD, 0x10, 3), &r));
  EXPECT_EQ(r.ColumnCount(), 2u);
  EXPECT_EQ(r.RowCount(), 3u);
  EXPECT_EQ(r.DoneRowCount(), 3);
  EXPECT_EQ(Cell(r, 2, 1), "2");
  // The result is used again on purpose: with bit 0x10 clear, the count has to return to -1 and
  // not keep the earlier 3.
  ASSERT_TRUE(Parse(body + Done(0xFD, 0, 3), &r));
  EXPECT_EQ(r.DoneRowCount(), -1);
  // The later token wins, and its counted 0 is not the same as -1.
  ASSERT_TRUE(Parse(Done(0xFF, 0x10, 5) + Done(0xFD, 0x10, 0), &r));
  EXPECT_EQ(r.DoneRowCount(), 0);
  ASSERT_TRUE(Parse("", &r));
}

// Past the row cap rows are walked over and counted, not kept: the total is
// exact when the stream ends whole, a lower bound when it breaks off after
// the cap (no failure then), and only a bound when not counted at all.
TEST(TdsWireTest, RowsPastTheCapAreCounted) {
  const uint32_t kRows = kResultMaxRows + 5;
  Bytes body = Meta({IntCol("a")});
  for (uint32_t i = 0; i < kRows; ++i) body += "\xD1" + Le32(i);
  struct Case {
    const char* name;
    // The body ends in a four-byte int, so cutting two bytes breaks the last row and leaves kRows
    // - 1 whole ones to count.
    Bytes stream;
    // When false, the total stays at the cap and is not exact, even though the Done token names
    // kRows.
    bool count;
    uint64_t total;
    bool exact;
  } cases[] = {
      {"whole", body + Done(0xFD, 0x10, kRows), true, kRows, true},
      {"broken off", body.substr(0, body.size() - 2), true, kRows - 1, false},
      {"not counted", body + Done(0xFD, 0x10, kRows), false, kResultMaxRows, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZMssqlResult r;
    ASSERT_TRUE(TdsParseTokenStream(reinterpret_cast<const uint8_t*>(c.stream.data()),
                                    static_cast<uint32_t>(c.stream.size()), &r, c.count));
    EXPECT_TRUE(r.Truncated());
    EXPECT_EQ(r.RowCount(), kResultMaxRows);
    // Rows are numbered from 0, so this value shows that the first rows are the ones kept.
    EXPECT_EQ(Cell(r, kResultMaxRows - 1, 0), std::to_string(kResultMaxRows - 1));
    EXPECT_EQ(r.RowTotal(), c.total);
    EXPECT_EQ(r.RowTotalExact(), c.exact);
  }
}

TEST(TdsWireTest, NbcRowBitmap) {
  ZMssqlResult r;
  // The bitmap's lowest bit belongs to the first column, and a set bit means NULL. 0x05 is binary
  // 101, so columns 0 and 2 are NULL and send no bytes, and the only value, 42, belongs to column
  // 1.
  Bytes body = Meta({IntCol("a"), IntCol("b"), IntCol("c")}) + "\xD2" + Bytes(1, '\x05') + Le32(42);
  // A stream that ends after a whole row is accepted without a Done token.
  ASSERT_TRUE(Parse(body, &r));
  const ZSqlRow& row = *r.RowAt(0);
  EXPECT_TRUE(row.IsNull(0));
  EXPECT_EQ(Cell(r, 0, 1), "42");
  EXPECT_TRUE(row.IsNull(2));
}

TEST(TdsWireTest, RefusedStreams) {
  struct Case {
    const char* name;
    // Some cases by their numbers: a Done token takes 13 bytes and is cut to 8; the intn value
    // claims 3 bytes, which is no integer size; the error token claims 100 bytes and 10 follow. A
    // column count of 0xFFFF means no metadata, so the row after it has no columns to be read by.
    Bytes body;
  } cases[] = {
      {"row before metadata", "\xD1" + Le32(1)},
      {"row after no-metadata", Meta({IntCol("a")}) + "\x81" + Le16(0xFFFF) + "\xD1" + Le32(1)},
      {"money column", Meta({Column("\x3C", "m")})},
      {"datetimn column", Meta({Column(Bytes("\x6F\x08", 2), "d")})},
      {"order token", Bytes("\xA9", 1) + Le16(2) + Le16(1)},
      {"truncated done", Done(0xFD, 0, 0).substr(0, 8)},
      {"zero columns", "\x81" + Le16(0)},
      {"too many columns", "\x81" + Le16(4097)},
      {"truncated row", Meta({IntCol("a")}) + "\xD1" + Bytes(2, '\0')},
      {"intn bad length", Meta({Column("\x26\x04", "i")}) + "\xD1\x03" + Bytes(3, '\0')},
      {"error body overruns", Bytes("\xAA", 1) + Le16(100) + Bytes(10, '\0')},
  };
  for (Case& c : cases) {
    // A fresh result for each case keeps the columns of one from serving the next.
    ZMssqlResult r;
    EXPECT_FALSE(Parse(c.body, &r)) << c.name;
  }
}

TEST(TdsWireTest, ErrorTokenFillsResult) {
  Bytes msg = Ucs2("Invalid object name 'nope'.");
  // The message length counts characters, hence the halving (54 bytes give 27), while the token
  // length put in front of the body counts bytes. The two zero bytes are empty names ahead of the
  // line number.
  Bytes body = Le32(208) + "\x01\x10" + Le16(static_cast<uint16_t>(msg.size() / 2)) + msg + Bytes(1, '\0') +
               Bytes(1, '\0') + Le32(1);
  Bytes stream = "\xAA" + Le16(static_cast<uint16_t>(body.size())) + body + Done(0xFD, 0x02, 0);
  ZMssqlResult r;
  // An error from the server is still a well-formed reply: parsing succeeds, and the caller has to
  // ask the result about the failure.
  ASSERT_TRUE(Parse(stream, &r));
  EXPECT_TRUE(r.IsError());
  EXPECT_EQ(r.ErrorCode(), 208);
  EXPECT_EQ(std::string(r.Message().Data()), "Invalid object name 'nope'.");
}

TEST(TdsWireTest, ValueForms) {
  uint8_t guid[16];
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(i * 0x11);
  struct Case {
    const char* name;
    // The type info decides how the value is framed: fixed types such as 0x7F carry no length,
    // 0x26 has a one-byte length with 0 for NULL, and 0xE7 a two-byte length with 0xFFFF for NULL.
    // A maximum size of 0xFFFF switches to chunks.
    Bytes typeInfo;
    // A decimal is a length, a sign byte (1 for plus) and a little-endian magnitude, with the
    // scale last in the type info. Sign 0, 1250 and scale 2 give -12.50; 5 at scale 3 is padded to
    // 0.005; zero shows no minus even with sign 0. Sixteen 0xFF bytes make 2^128 - 1, more than
    // 64-bit arithmetic can hold.
    Bytes value;
    const char* text;  // null: NULL
  } cases[] = {
      {"decimal -12.50", Bytes("\x6A\x09\x0A\x02", 4), Bytes("\x05\x00", 2) + Le32(1250), "-12.50"},
      {"decimal 123.45", Bytes("\x6A\x09\x0A\x02", 4), Bytes("\x05\x01", 2) + Le32(12345), "123.45"},
      {"decimal 0.005", Bytes("\x6A\x09\x0A\x03", 4), Bytes("\x05\x01", 2) + Le32(5), "0.005"},
      {"decimal 0.00", Bytes("\x6C\x09\x0A\x02", 4), Bytes("\x05\x00", 2) + Le32(0), "0.00"},
      {"decimal 38 digits", Bytes("\x6A\x11\x26\x00", 4), Bytes("\x11\x01", 2) + Bytes(16, '\xFF'),
       "340282366920938463463374607431768211455"},
      {"guid", Bytes("\x24\x10", 2), Bytes(1, '\x10') + Bytes(reinterpret_cast<char*>(guid), 16),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {"date", Bytes("\x28", 1), Bytes("\x03\x0A\x0B\x0C", 4), "0a0b0c"},
      {"intn null", Bytes("\x26\x04", 2), Bytes(1, '\0'), nullptr},
      {"tinyint", Bytes("\x30", 1), Bytes("\xFF", 1), "255"},
      {"bigint", Bytes("\x7F", 1), Le64(static_cast<uint64_t>(-5)), "-5"},
      {"bit", Bytes("\x32", 1), Bytes("\x02", 1), "1"},
      {"float", Bytes("\x3E", 1), Bytes("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8), "1.5"},
      {"datetime", Bytes("\x3D", 1), Le32(static_cast<uint32_t>(-1)) + Le32(300), "datetime(-1,300)"},
      {"varchar bytes", Bytes("\xA7", 1) + Le16(10) + Collation(), Le16(2) + "\xE9t", "\xE9t"},
      {"varbinary", Bytes("\xA5", 1) + Le16(10), Le16(2) + "\x01\xAB", "0x01ab"},
      {"nvarchar null", NVarChar(10), Le16(0xFFFF), nullptr},
      {"nvarchar lone surrogate", NVarChar(10), Le16(2) + Bytes("\x00\xD8", 2), "\xED\xA0\x80"},
      {"nvarchar pair", NVarChar(10), Le16(4) + Bytes("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"nvarchar(max) chunks", NVarChar(0xFFFF),
       Le64(12) + Le32(4) + Ucs2("ab") + Le32(4) + Ucs2("cd") + Le32(4) + Ucs2("ef") + Le32(0), "abcdef"},
      {"nvarchar(max) null", NVarChar(0xFFFF), Le64(~0ull), nullptr},
  };
  for (Case& c : cases) {
    ZMssqlResult r;
    // In the chunked form an eight-byte total comes first, then chunks with a four-byte size each,
    // closed by a size of 0: 12 = 4 + 4 + 4 for "abcdef". A total of all one bits is NULL.
    Bytes stream = Meta({Column(c.typeInfo, "col")}) + "\xD1" + c.value;
    ASSERT_TRUE(Parse(stream, &r)) << c.name;
    EXPECT_EQ(std::string(r.ColumnName(0).Data()), "col") << c.name;
    if (c.text) {
      EXPECT_FALSE(r.RowAt(0)->IsNull(0)) << c.name;
      // The pair D83D DE00 becomes one four-byte UTF-8 sequence, while a lone D800 is kept as ED
      // A0 80, bytes that Utf8ToUtf16LeBytes replaces on the way back.
      EXPECT_EQ(Cell(r, 0, 0), c.text) << c.name;
    } else {
      EXPECT_TRUE(r.RowAt(0)->IsNull(0)) << c.name;
    }
  }
  // A PLP value without its terminator fails.
  ZMssqlResult r;
  // The chunk brings all four bytes that the total promised, so going by the total alone would
  // wrongly accept this value.
  EXPECT_FALSE(Parse(Meta({Column(NVarChar(0xFFFF), "c")}) + "\xD1" + Le64(4) + Le32(4) + Ucs2("ab"), &r));
}

TEST(TdsWireTest, Utf8ToUtf16Replacement) {
  struct Case {
    Bytes in;
    std::vector<uint16_t> units;
  } cases[] = {
      {"a\xC3\xA9", {'a', 0xE9}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xC0\x80x", {0xFFFD, 'x'}},           // overlong: whole sequence
      {"\xED\xA0\x80", {0xFFFD}},             // surrogate: whole sequence
      {"\x80x", {0xFFFD, 'x'}},               // stray continuation: one byte
      {"\xE2\x82", {0xFFFD, 0xFFFD}},         // truncated: one byte each
      {"\xFFz", {0xFFFD, 'z'}},
  };
  for (Case& c : cases) {
    ZByteArray out = Utf8ToUtf16LeBytes(c.in.data(), static_cast<int>(c.in.size()));
    std::vector<uint16_t> units;
    // Joins byte pairs, low byte first, so 61 00 gives 0x0061. Testing i + 1 keeps the loop from
    // reading past an odd last byte.
    for (int i = 0; i + 1 < out.Size(); i += 2) units.push_back(static_cast<uint16_t>(out.At(i) | (out.At(i + 1) << 8)));
    EXPECT_EQ(units, c.units);
  }
  EXPECT_EQ(Utf8ToUtf16LeBytes("", 0).Size(), 0);
}

TEST(TdsWireTest, PreloginEncryptionAnswers) {
  ZByteArray pre = TdsBuildPrelogin();
  ASSERT_EQ(pre.Size(), 23);
  EXPECT_EQ(pre.At(22), 2);
  for (uint8_t value : {0, 1, 2, 3}) {
    // One option entry: token 1, offset 6, length 1, then 0xFF to close the list. The offset
    // counts from the start of the reply and so lands on the value right behind the 0xFF.
    Bytes reply = Bytes("\x01\x00\x06\x00\x01\xFF", 6) + Bytes(1, static_cast<char>(value));
    bool tls = TdsPreloginRequiresTls(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
    EXPECT_EQ(tls, value == 1 || value == 3) << int(value);
  }
  // Offset 0x40 lies beyond the six bytes given, so there is no value to judge and the answer is
  // false.
  Bytes outside = Bytes("\x01\x00\x40\x00\x01\xFF", 6);
  EXPECT_FALSE(TdsPreloginRequiresTls(reinterpret_cast<const uint8_t*>(outside.data()), 6));
}

TEST(TdsWireTest, Login7Layout) {
  ZByteArray msg;
  ASSERT_EQ(TdsBuildLogin7("sa", "abc", "", &msg), 1);
  const uint8_t* p = msg.Data();
  // Offsets in the table count bytes from the message start, lengths count UTF-16 units. The host
  // at 94 has 6 units, or 12 bytes, which puts the user at 106; its 2 units put the password at
  // 110.
  auto u16 = [&](int at) { return p[at] | (p[at + 1] << 8); };
  EXPECT_EQ(static_cast<int>(p[0] | (p[1] << 8) | (p[2] << 16)), msg.Size());
  EXPECT_EQ(p[7], 0x74);
  EXPECT_EQ(p[24], 0xE0);
  EXPECT_EQ(p[25], 0x03);
  EXPECT_EQ(u16(36), 94);     // host "client"
  EXPECT_EQ(u16(38), 6);
  EXPECT_EQ(u16(40), 106);    // user
  EXPECT_EQ(u16(42), 2);
  EXPECT_EQ(u16(44), 110);    // password: 3 units, 6 bytes
  EXPECT_EQ(u16(46), 3);
  // 'a' (0x61) becomes 0x16 ^ 0xA5 = 0xB3; its zero high byte 0xA5.
  EXPECT_EQ(p[110], 0xB3);
  EXPECT_EQ(p[111], 0xA5);
  int language = u16(64);
  EXPECT_EQ(u16(66), 0);
  EXPECT_EQ(u16(68), language);  // database: just past the empty language
  EXPECT_EQ(u16(70), 0);
  // An empty field still gets an offset; here it equals the message size, which is in range only
  // because the length is 0.
  EXPECT_EQ(language, msg.Size());
  // An overlong name is refused with 0 and not cut short, so callers have to check for 1 before
  // sending.
  EXPECT_EQ(TdsBuildLogin7(std::string(4097, 'u').c_str(), "", "", &msg), 0);
}

TEST(TdsWireTest, BatchFraming) {
  // A packet holds 4096 bytes, 8 of them header: 4088 is the largest payload for one packet and
  // 4089 the smallest that needs two. An empty payload still makes a packet, of the header alone.
  for (uint32_t size : {4088u, 4089u, 0u}) {
    std::string payload(size, 'x');
    TdsBuffer out;
    // Moves on by one per packet, which lets the next message continue the numbering.
    uint8_t id = 1;
    ASSERT_TRUE(TdsFrameMessage(kTdsPacketBatch, reinterpret_cast<const uint8_t*>(payload.data()), size, &id, &out));
    const uint8_t* p = out.Data();
    if (size == 4089) {
      // One byte spills over, so the second packet is 8 + 1 = 9 bytes long. Byte 1 marks the end
      // of the message and is set on the last packet only; bytes 2 and 3 are the length, byte 6
      // the id.
      EXPECT_EQ(out.Length(), 4096u + 9u);
      EXPECT_EQ(p[1], 0);
      EXPECT_EQ((p[2] << 8) | p[3], 4096);
      EXPECT_EQ(p[6], 1);
      EXPECT_EQ(p[4096 + 1], 1);
      EXPECT_EQ((p[4096 + 2] << 8) | p[4096 + 3], 9);
      EXPECT_EQ(p[4096 + 6], 2);
      EXPECT_EQ(id, 3);
    } else {
      EXPECT_EQ(out.Length(), size + 8);
      EXPECT_EQ(p[1], 1);
      EXPECT_EQ(id, 2);
    }
  }
  TdsBuffer batch;
  ASSERT_TRUE(TdsBuildBatch("SELECT 1", &batch));
  // The 22 bytes of headers come before the text, 8 characters of two bytes each. The leading 22
  // includes its own four bytes.
  EXPECT_EQ(batch.Length(), 22u + 16u);
  EXPECT_EQ(batch.Data()[0], 22);
  EXPECT_EQ(batch.Data()[8], 2);
  EXPECT_EQ(batch.Data()[18], 1);
}

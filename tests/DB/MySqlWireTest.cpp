// MySQL packet builders and readers over byte spans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZMySQLWire.h"

using namespace zulvar;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Writes the high nibble first in lowercase, so 0x0F becomes "0f". This matches Python's
// bytes.hex(), which the scramble test compares against.
std::string Hex(const uint8_t* p, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// A protocol-10 handshake as MariaDB 10.11 sends it.
Bytes Handshake(const std::string& version, const std::string& plugin, int authLength = 21, uint8_t charset = 45) {
  // The version starts at index 1, so its NUL sits at 1 + version length. The short-form tests cut
  // the packet at offsets counted from that NUL, so adding, removing or reordering a field here
  // shifts those cuts.
  Bytes b = {10};
  b.insert(b.end(), version.begin(), version.end());
  b.push_back(0);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(i + 1));  // connection id
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>('a' + i));  // scramble 1
  b.push_back(0);
  // Low capability word, little endian. The high word comes after the charset and status bytes, so
  // a parser has to join two separated halves.
  b.push_back(0xFF);
  b.push_back(0xF7);
  b.push_back(charset);
  b.push_back(2);
  b.push_back(0);
  b.push_back(0xFF);
  b.push_back(0x81);
  // The default 21 counts both scramble parts and the closing NUL: 8 + 12 + 1. It is the packet's
  // own claim and does not change how many bytes are written below.
  b.push_back(static_cast<uint8_t>(authLength));
  for (int i = 0; i < 10; ++i) b.push_back(0);
  for (int i = 0; i < 12; ++i) b.push_back(static_cast<uint8_t>('A' + i));  // scramble 2
  b.push_back(0);
  b.insert(b.end(), plugin.begin(), plugin.end());
  b.push_back(0);
  return b;
}

// Plays back a fixed list of packets, with NextPacket returning false once they run out. The
// pointers handed out refer to the vectors stored here, so the list must not change while a reader
// still uses one.
struct ScriptedPackets : MySqlPacketSource {
  std::vector<Bytes> packets;
  size_t next = 0;
  bool NextPacket(const uint8_t** data, int* size) override {
    if (next >= packets.size()) return false;
    // Bound by reference on purpose: a copy would die on return and leave *data dangling.
    const Bytes& b = packets[next++];
    *data = b.data();
    *size = static_cast<int>(b.size());
    return true;
  }
};

// One length byte is a valid length-encoded prefix only up to 250; longer text would need a
// multi-byte prefix, so keep test strings short.
Bytes LenEncString(const std::string& s) {
  Bytes b = {static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Builds a column definition: four leading strings, then the name twice, as alias and as original
// name, then the fixed part.
Bytes ColumnDef(const std::string& name, uint8_t type) {
  Bytes b;
  for (const char* f : {"def", "db", "t", "t"}) {
    Bytes x = LenEncString(f);
    b.insert(b.end(), x.begin(), x.end());
  }
  Bytes n = LenEncString(name);
  b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), n.begin(), n.end());
  // 0x0c announces the 12 bytes that follow: charset 2, length 4, type 1, flags 2, decimals 1,
  // filler 2. The type must stay at the eighth position of this list for the type check to find
  // it.
  Bytes fixed = {0x0c, 33, 0, 10, 0, 0, 0, type, 0, 0, 0, 0, 0};
  b.insert(b.end(), fixed.begin(), fixed.end());
  return b;
}

}  // namespace

// The number is major * 10000 + minor * 100 + patch, so 8.0.34 gives 80034. A missing patch counts
// as 0, text without a leading number gives 0, and the "5.5.5-" prefix is read as it stands, not
// skipped.
TEST(MySqlWireTest, VersionNumbers) {
  struct {
    const char* text;
    int32_t number;
  } cases[] = {{"8.0.34-log", 80034}, {"5.5.5-10.11.2-MariaDB", 50505}, {"10.11", 101100}, {"x", 0}};
  for (auto& c : cases) EXPECT_EQ(MySqlVersionNumber(c.text, static_cast<int>(strlen(c.text))), c.number) << c.text;
}

TEST(MySqlWireTest, InitialHandshakeFieldsAndShortForms) {
  Bytes hs = Handshake("5.5.5-10.11.6-MariaDB", "mysql_native_password");
  MySqlHandshake out;
  ZString error;
  int32_t code = 0;
  ASSERT_TRUE(MySqlParseInitialHandshake(hs.data(), static_cast<int>(hs.size()), &out, &error, &code));
  EXPECT_EQ(std::string(out.serverVersion.Data()), "5.5.5-10.11.6-MariaDB");
  EXPECT_EQ(out.versionNumber, 50505);
  // The two parts, 8 and 12 bytes, must be joined without the NUL and filler between them. The
  // array has no terminator of its own, hence the explicit length of 20.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.scramble), 20), "abcdefghABCDEFGHIJKL");
  EXPECT_EQ(std::string(out.plugin.Data()), "mysql_native_password");

  // Ends right after the capability low word: 8 bytes plus 12 zeros.
  Bytes shortForm(hs.begin(), hs.begin() + 22 + 16);  // version NUL at 22
  // With no second part in the packet, the scramble bytes from index 8 on must read as zero and
  // the plugin as empty.
  MySqlHandshake s;
  ASSERT_TRUE(MySqlParseInitialHandshake(shortForm.data(), static_cast<int>(shortForm.size()), &s, &error, &code));
  EXPECT_EQ(s.scramble[8], 0);
  EXPECT_TRUE(s.plugin.IsEmpty());

  // Announces more than it holds.
  Bytes cut(hs.begin(), hs.begin() + 1 + 22 + 25);
  // Of the 25 bytes kept after the version's NUL, 21 reach through the auth length and 4 fall in
  // the reserved zeros, so the second scramble is absent. The parser fails here without writing a
  // message, which the preset text proves.
  error = "kept";
  EXPECT_FALSE(MySqlParseInitialHandshake(cut.data(), static_cast<int>(cut.size()), &s, &error, &code));
  EXPECT_EQ(std::string(error.Data()), "kept");

  Bytes v9 = {9, 'x', 0};
  EXPECT_FALSE(MySqlParseInitialHandshake(v9.data(), 3, &s, &error, &code));
  EXPECT_EQ(std::string(error.Data()), "Unsupported protocol version");
  // Code bytes 0x15 0x04 are little endian: 0x0415 = 1045. The text follows directly, with no '#'
  // state marker.
  Bytes err = {0xFF, 0x15, 0x04, 'H', 'o', 's', 't'};
  EXPECT_FALSE(MySqlParseInitialHandshake(err.data(), 7, &s, &error, &code));
  EXPECT_EQ(code, 1045);
  EXPECT_EQ(std::string(error.Data()), "Host");
  // The same packet cut shorter: 3 bytes hold the code but no text, so a stock message stands in;
  // 2 bytes cannot hold the code at all.
  EXPECT_FALSE(MySqlParseInitialHandshake(err.data(), 3, &s, &error, &code));
  EXPECT_EQ(std::string(error.Data()), "server ERR on initial handshake");
  EXPECT_FALSE(MySqlParseInitialHandshake(err.data(), 2, &s, &error, &code));
  EXPECT_EQ(std::string(error.Data()), "ERR packet too short");
}

// The client asks for utf8mb4 whatever the server's default, so 4-byte
// characters are not turned into '?'; MySQL 8's own utf8mb4 collation only
// when the greeting names it, every other server gets utf8mb4_general_ci.
TEST(MySqlWireTest, ClientCharsetIsAlwaysUtf8mb4) {
  // 255 is the one greeting value passed through; the others, including another utf8mb4 collation
  // such as 224, are answered with 45.
  struct Case {
    uint8_t greeting;
    uint8_t announced;
  } cases[] = {{33, 45}, {45, 45}, {8, 45}, {224, 45}, {255, 255}};
  for (const Case& c : cases) {
    Bytes hs = Handshake("8.0.34", "caching_sha2_password", 21, c.greeting);
    MySqlHandshake hello;
    ZString error;
    int32_t code = 0;
    ASSERT_TRUE(MySqlParseInitialHandshake(hs.data(), static_cast<int>(hs.size()), &hello, &error, &code));
    EXPECT_EQ(hello.charset, c.greeting);
    EXPECT_EQ(MySqlClientCharset(hello), c.announced) << int(c.greeting);
  }
  // A greeting that ends after the capability word names no character set.
  Bytes hs = Handshake("5.1.0", "", 21, 255);
  Bytes shortForm(hs.begin(), hs.begin() + 6 + 16);  // version NUL at 6
  MySqlHandshake hello;
  ZString error;
  int32_t code = 0;
  ASSERT_TRUE(MySqlParseInitialHandshake(shortForm.data(), static_cast<int>(shortForm.size()), &hello, &error, &code));
  EXPECT_EQ(MySqlClientCharset(hello), 45);
}

TEST(MySqlWireTest, PluginChoice) {
  EXPECT_STREQ(MySqlChoosePlugin("caching_sha2_password"), kMySqlCachingSha2Plugin);
  // A plugin the client does not implement, or no name at all, falls back to the native one
  // instead of failing.
  EXPECT_STREQ(MySqlChoosePlugin("sha256_password"), kMySqlNativePlugin);
  EXPECT_STREQ(MySqlChoosePlugin(""), kMySqlNativePlugin);
}

TEST(MySqlWireTest, ScramblesMatchAnIndependentComputation) {
  // The same bytes as range(1,21) in the Python script below; change both together.
  const uint8_t scramble[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  uint8_t native[20], sha2[32];
  MySqlNativePasswordScramble(reinterpret_cast<const uint8_t*>("secret"), 6, scramble, native);
  MySqlCachingSha2Scramble(reinterpret_cast<const uint8_t*>("secret"), 6, scramble, sha2);
  std::string out;
  // Recomputes both scrambles with hashlib. The salt comes before the double hash in the SHA-1
  // form and after it in the SHA-256 form, so swapping the order in either one breaks the match.
  int rc = ztest::RunCommand(ztest::Python() +
                                 " -c \"import hashlib as h\n"
                                 "s=bytes(range(1,21));p=b'secret'\n"
                                 "a=h.sha1(p).digest();b=h.sha1(s+h.sha1(a).digest()).digest()\n"
                                 "print(bytes(x^y for x,y in zip(a,b)).hex())\n"
                                 "a=h.sha256(p).digest();b=h.sha256(h.sha256(a).digest()+s).digest()\n"
                                 "print(bytes(x^y for x,y in zip(a,b)).hex())\"",
                             &out);
  ASSERT_EQ(rc, 0) << out;
  // Each Python print ends with a newline, so the expected text is two hex lines, 40 and 64 digits
  // long.
  EXPECT_EQ(out, Hex(native, 20) + "\n" + Hex(sha2, 32) + "\n");
  // An empty password yields an empty response, not a hash of nothing.
  EXPECT_EQ(MySqlAuthResponse(kMySqlNativePlugin, "", scramble).Size(), 0);
  EXPECT_EQ(MySqlAuthResponse(kMySqlCachingSha2Plugin, "x", scramble).Size(), 32);
}

TEST(MySqlWireTest, HandshakeResponseLayout) {
  ZByteArray auth(20);
  ZByteArray out;
  ASSERT_TRUE(MySqlBuildHandshakeResponse("bob", "shop", kMySqlNativePlugin, auth, 45, &out));
  const uint8_t* p = out.Data();
  // The fixed head is 32 bytes: capabilities 4, packet size 4, charset 1, reserved 23. Then "bob"
  // and its NUL reach 36, the length byte 20 sits there, the auth bytes fill 37 to 56, "shop"
  // starts at 57 and the plugin at 62.
  EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24), 0x0008A20D);
  EXPECT_EQ(p[8], 45);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 32)), "bob");
  EXPECT_EQ(p[36], 20);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 57)), "shop");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 62)), "mysql_native_password");
  EXPECT_EQ(out.Size(), 62 + 22);

  ASSERT_TRUE(MySqlBuildHandshakeResponse("bob", "", kMySqlNativePlugin, ZByteArray(), 255, &out));
  p = out.Data();
  // Without a database, flag 0x08 is cleared and the name is left out entirely. With an empty auth
  // response too, the plugin name follows the zero length byte directly at 37. A flag that
  // disagreed with the fields would make the server misread the rest.
  EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24), 0x0008A205);
  EXPECT_EQ(p[8], 255);
  EXPECT_EQ(p[36], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 37)), "mysql_native_password");

  // A NUL inside the user name would end that field early and shift everything after it, so the
  // builder refuses it.
  EXPECT_FALSE(MySqlBuildHandshakeResponse(ZString("b\0b", 3), "", kMySqlNativePlugin, auth, 45, &out));
  // 0x1000000 is one more than 0xFFFFFF, the largest length a 3-byte packet header can state.
  EXPECT_FALSE(MySqlBuildHandshakeResponse(std::string(0x1000000, 'u').c_str(), "", kMySqlNativePlugin, auth, 45,
                                           &out));
}

TEST(MySqlWireTest, OkAndErrPackets) {
  ZMySQLResult r;
  ZString error;
  int32_t code = 0;
  // 0xFC announces a two-byte integer: 0x10 0x27 is 0x2710 = 10000. The packet stops after the
  // status, without a warning count, and still parses as OK.
  Bytes ok = {0x00, 0x03, 0xFC, 0x10, 0x27, 0x02, 0x00};
  EXPECT_EQ(MySqlParseOkErr(ok.data(), 7, &r, &error, &code), MySqlOkErr::kOk);
  EXPECT_EQ(r.AffectedRows(), 3u);
  EXPECT_EQ(r.LastInsertId(), 10000u);
  // 0x7a 0x04 gives 0x047A = 1146. The '#' and its five-character state are stripped from the
  // message.
  Bytes err = Of(std::string("\xff\x7a\x04#42S02Table 'x' doesn't exist"));
  EXPECT_EQ(MySqlParseOkErr(err.data(), static_cast<int>(err.size()), &r, &error, &code), MySqlOkErr::kErr);
  EXPECT_EQ(code, 1146);
  EXPECT_TRUE(r.IsError());
  EXPECT_EQ(std::string(r.Message().Data()), "Table 'x' doesn't exist");
  // The code contains a zero byte, so the length must be given. Only four characters follow the
  // '#', too few for a state, so the marker stays in the message.
  Bytes err8 = Of(std::string("\xff\x01\x00#4200", 8));
  MySqlParseOkErr(err8.data(), 8, &r, &error, &code);
  EXPECT_EQ(std::string(error.Data()), "#4200");
  EXPECT_EQ(MySqlParseOkErr(nullptr, 0, &r, &error, &code), MySqlOkErr::kEmpty);
  EXPECT_EQ(std::string(error.Data()), "Empty packet");
  // A short packet led by 0xFE ends an answer just as an OK does and is reported as kOk.
  Bytes eof = {0xFE, 0, 0, 2, 0};
  EXPECT_EQ(MySqlParseOkErr(eof.data(), 5, &r, &error, &code), MySqlOkErr::kOk);
  Bytes other = {0x05};
  EXPECT_EQ(MySqlParseOkErr(other.data(), 1, &r, &error, &code), MySqlOkErr::kOther);
}

TEST(MySqlWireTest, TextResultSetPaths) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    int outcome;
    const char* error;
    int rows;
  };
  Bytes eof = {0xFE, 0, 0, 2, 0};
  // The first cell is "7" with length 1; 0xFB marks the second as NULL.
  Bytes row2 = {1, '7', 0xFB};
  // The second cell is an empty string, distinct from NULL, and the two bytes left over after the
  // last column are tolerated.
  Bytes extra = {1, '7', 0, 'z', 'z'};
  Bytes shortRow = {1, '7'};
  // The second cell claims 9 bytes where one remains, so the reader must check the length before
  // it copies.
  Bytes overrun = {1, '7', 9, 'a'};
  Bytes err = Of(std::string("\xff\x01\x00oops", 7));
  // Outcome 1 is a complete set, 0 an ERR from the server, -1 a malformed stream. An ERR among the
  // rows keeps those already read, hence one row in that case.
  Case cases[] = {
      {"two rows", {ColumnDef("a", 3), ColumnDef("b", 253), eof, row2, extra, eof}, 1, "", 2},
      {"missing cell", {ColumnDef("a", 3), ColumnDef("b", 253), eof, shortRow}, -1, "row decode failed", 0},
      {"overrun", {ColumnDef("a", 3), ColumnDef("b", 253), eof, overrun}, -1, "row decode failed", 0},
      {"err mid rows", {ColumnDef("a", 3), ColumnDef("b", 253), eof, row2, err}, 0, "oops", 1},
      {"no eof", {ColumnDef("a", 3), ColumnDef("b", 253), row2}, -1, "expected EOF after column defs", 0},
      {"bad def", {Bytes{1, 'x'}, ColumnDef("b", 253), eof}, -1, "bad column def", 0},
      {"empty row", {ColumnDef("a", 3), ColumnDef("b", 253), eof, Bytes{}}, -1, "empty row packet", 0},
  };
  for (Case& c : cases) {
    ScriptedPackets source;
    source.packets = c.packets;
    ZMySQLResult result;
    ZString error;
    int32_t code = 0;
    // The column count arrives in the header packet, passed separately; the source starts with the
    // first definition.
    Bytes header = {2};
    int outcome = MySqlReadTextResultSet(ZByteArray(header.data(), 1), &source, &result, &error, &code);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (c.error[0]) {
      EXPECT_EQ(std::string(error.Data()), c.error) << c.name;
    }
    // On -1 the result's rows are left unchecked, so the 0 in those cases is just a filler.
    if (outcome >= 0) {
      EXPECT_EQ(static_cast<int>(result.RowCount()), c.rows) << c.name;
    }
    if (c.outcome == 1) {
      EXPECT_EQ(std::string(result.ColumnName(1).Data()), "b");
      EXPECT_EQ(result.ColumnTypeOid(1), 253u);
      EXPECT_TRUE(result.RowAt(0)->IsNull(1));
    }
  }
  // Column counts out of range.
  for (Bytes header : {Bytes{0xFC, 0x01, 0x10}, Bytes{0}}) {
    // The headers say 0x1001 = 4097 columns and 0 columns. The source is empty and the result
    // null, so the count has to be refused before either is used.
    ScriptedPackets source;
    ZString error;
    int32_t code = 0;
    EXPECT_EQ(MySqlReadTextResultSet(ZByteArray(header.data(), static_cast<int>(header.size())), &source, nullptr,
                                     &error, &code),
              -1);
    EXPECT_EQ(std::string(error.Data()), "resultset col count out of range");
  }
}

// The packet that ends an answer says whether a transaction is still open
// and how many warnings the statement left: the OK packet after its two
// counts, the EOF after the rows; a packet too short for them says nothing.
TEST(MySqlWireTest, TheEndOfAnAnswerCarriesStatusAndWarnings) {
  struct Case {
    const char* name;
    Bytes packet;
    bool known;
    uint16_t status;
    uint16_t warnings;
  } cases[] = {
      {"ok, in a transaction, 2 warnings", {0x00, 0x01, 0x00, 0x03, 0x00, 0x02, 0x00}, true, 3, 2},
      {"ok after wide counts", {0x00, 0xFC, 0x10, 0x27, 0xFD, 1, 2, 3, 0x02, 0x00, 0xFF, 0xFF, 'i'}, true, 2, 65535},
      {"ok without status", {0x00, 0x01, 0x00}, false, 0, 0},
      {"ok cut inside status", {0x00, 0x01, 0x00, 0x03, 0x00, 0x02}, false, 0, 0},
      {"ok with a cut count", {0x00, 0xFC, 0x10}, false, 0, 0},
      {"eof: warnings then status", {0xFE, 0x05, 0x00, 0x01, 0x00}, true, 1, 5},
      {"eof too short", {0xFE, 0x05}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZMySQLResult r;
    ZString error;
    int32_t code = 0;
    MySqlEndStatus end;
    // Preset to true so that a parser which merely skips short packets, without resetting the
    // struct, fails the cases that expect false.
    end.known = true;  // every parse starts from nothing
    // A packet cut before or inside its status is still an OK; the missing part shows in end, not
    // in the return value.
    EXPECT_EQ(MySqlParseOkErr(c.packet.data(), static_cast<int>(c.packet.size()), &r, &error, &code, &end),
              MySqlOkErr::kOk);
    EXPECT_EQ(end.known, c.known);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.warnings, c.warnings);
    // Bit 0 of the status marks an open transaction: 3 has it set, 2 does not.
    EXPECT_EQ(end.TransactionOpen(), c.known && (c.status & 1));
  }
  // The EOF that ends a set of rows.
  ScriptedPackets source;
  // The first EOF closes the column definitions with status 2 and no warnings; the last has status
  // 0x23 and one warning. The checks below pass only if the values come from the last one.
  source.packets = {ColumnDef("a", 3), Bytes{0xFE, 0, 0, 2, 0}, Bytes{1, '7'}, Bytes{0xFE, 0x01, 0x00, 0x23, 0x00}};
  ZMySQLResult result;
  ZString error;
  int32_t code = 0;
  MySqlEndStatus end;
  Bytes header = {1};
  ASSERT_EQ(MySqlReadTextResultSet(ZByteArray(header.data(), 1), &source, &result, &error, &code, &end), 1);
  EXPECT_TRUE(end.known);
  EXPECT_EQ(end.warnings, 1);
  EXPECT_TRUE(end.TransactionOpen());
  // A 9-byte packet led by 0xFE is a row, never an end.
  EXPECT_FALSE(MySqlParseEof(Bytes(9, 0xFE).data(), 9, &end));
}

// A warning is one line of valid UTF-8, bounded as every server text is,
// whatever bytes the server put in it.
TEST(MySqlWireTest, WarningLinesAreOneBoundedLine) {
  // The cells are level, code and message. Each line break, "\r\n" included, becomes one space and
  // each invalid byte one '?'. Missing cells read as empty, with no trailing space. The 1024 limit
  // covers the whole line: an 11-character prefix leaves 1013 for the message.
  struct Case {
    const char* name;
    std::vector<std::string> cells;
    std::string line;
  } cases[] = {
      {"as the server says it", {"Warning", "1265", "Data truncated for column 'c' at row 1"},
       "Warning 1265: Data truncated for column 'c' at row 1"},
      {"line breaks and bad bytes", {"Note", "1", "a\nb\r\n\xff\xfe" "c"}, "Note 1: a b ??c"},
      {"missing cells", {"Error"}, "Error :"},
      {"long", {"Warning", "1", std::string(3000, 'x')}, "Warning 1: " + std::string(1024 - 11, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZSqlRow row;
    ASSERT_TRUE(row.Resize(static_cast<uint32_t>(c.cells.size())));
    for (size_t i = 0; i < c.cells.size(); ++i) {
      row.SetText(static_cast<uint32_t>(i), c.cells[i].data(), static_cast<int32_t>(c.cells[i].size()));
    }
    ZString line = MySqlWarningLine(row);
    EXPECT_EQ(std::string(line.Data(), line.Length()), c.line);
  }
}

// The transaction state an OK carries on a session that tracks it, shaped
// as MariaDB 10.11 sends it: what the server tracked, or nothing when the
// packet holds no such entry or one of another shape.
TEST(MySqlWireTest, TheTransactionStateAnOkCarries) {
  auto ok = [](uint16_t status, const Bytes& changes) {
    // Header, two counts, status low byte first, two warning bytes and an empty info string. The
    // changes follow behind a one-byte length, so they must stay within 250 bytes.
    Bytes p = {0x00, 0x01, 0x00, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8), 0x00, 0x00, 0x00};
    p.push_back(static_cast<uint8_t>(changes.size()));
    p.insert(p.end(), changes.begin(), changes.end());
    return p;
  };
  auto entry = [](uint8_t type, const std::string& text) {
    // The outer length counts the inner length byte as well: eight characters give 5, 9, 8 and
    // then the text, 11 bytes in all.
    Bytes e = {type, static_cast<uint8_t>(text.size() + 1), static_cast<uint8_t>(text.size())};
    e.insert(e.end(), text.begin(), text.end());
    return e;
  };
  // An entry of another type: 0x0f = 15 covers 1 + 10 for the name and 1 + 3 for the value. The
  // reader has to step over it by that length to reach the state behind it.
  Bytes sysvar = {0x00, 0x0f, 0x0a, 'a', 'u', 't', 'o', 'c', 'o', 'm', 'm', 'i', 't', 0x03, 'O', 'F', 'F'};
  Bytes both = sysvar;
  for (uint8_t b : entry(5, "I___W___")) both.push_back(b);
  Bytes twice = entry(5, "T_______");
  for (uint8_t b : entry(5, "T__w____")) twice.push_back(b);
  // 0x4000 in the status says that changes follow; without it the same bytes are not read as such.
  // The cut case announces 0x0b = 11 bytes but holds two, so it must be refused, not read beyond
  // its end.
  struct Case {
    const char* name;
    Bytes packet;
    const char* state;  // null: none
  } cases[] = {
      {"a write", ok(0x4003, entry(5, "T_R_W_S_")), "T_R_W_S_"},
      {"after a system variable's entry", ok(0x4001, both), "I___W___"},
      {"the last entry counts", ok(0x4003, twice), "T__w____"},
      {"no state-changed flag", ok(0x0003, entry(5, "T___W___")), nullptr},
      {"only a system variable", ok(0x4000, sysvar), nullptr},
      {"seven characters", ok(0x4003, entry(5, "T___W__")), nullptr},
      {"no changes", ok(0x4003, {}), nullptr},
      {"the changes cut", {0x00, 0x01, 0x00, 0x03, 0x40, 0x00, 0x00, 0x00, 0x0b, 0x05, 0x09}, nullptr},
      {"no info", {0x00, 0x01, 0x00, 0x03, 0x40, 0x00, 0x00}, nullptr},
      {"an EOF", {0xFE, 0x00, 0x00, 0x03, 0x40}, nullptr},
      {"an ERR", {0xFF, 0x01, 0x00, 'x'}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds exactly the state's characters with no room for a NUL, so the comparison below passes
    // the length.
    char state[kMySqlTransactionStateLength] = {};
    bool found = MySqlReadTransactionState(c.packet.data(), static_cast<int>(c.packet.size()), state);
    EXPECT_EQ(found, c.state != nullptr);
    if (c.state) {
      EXPECT_EQ(std::string(state, kMySqlTransactionStateLength), c.state);
    }
  }
}

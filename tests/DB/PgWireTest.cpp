// PostgreSQL message builders and the simple-query reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZPgTextEncoding.h"
#include "ZClasses/DB/SqlServers/ZPostgresWire.h"

using namespace zulvar;

namespace {

// Copies by pointer and size, so NUL bytes inside a built message reach the comparison instead of
// ending it.
std::string Str(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }
std::string Str(const ZString& s) { return std::string(s.Data(), s.Length()); }

// PostgreSQL sends integers most significant byte first, so the shift order fixes the layout: 4097
// (0x1001) gives the bytes 10 01.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
// One column entry of a RowDescription. After the NUL-ended name come 18 fixed bytes: table OID 0,
// attribute number 0, the type OID, type size 4, type modifier -1 and format 0, which is text.
// Only the name and type OID vary here.
std::string Field(const std::string& name, uint32_t oid) {
  return name + std::string(1, '\0') + U32(0) + U16(0) + U32(oid) + U16(4) + U32(0xFFFFFFFF) + U16(0);
}

// A server message without its length word, because Handle takes the payload size as an argument.
// This lets a case give a payload that ends before its own counts say it should.
struct Message {
  char type;
  std::string payload;
};

// Delivers messages until one gives a step other than kContinue, and returns that step. Messages
// after it are never handed over, so a case must put its deciding message last. A list that runs
// out returns kContinue, which tells an unfinished reply from a finished one.
PgQueryReader::Step Feed(PgQueryReader* reader, const std::vector<Message>& messages) {
  PgQueryReader::Step step = PgQueryReader::kContinue;
  for (const Message& m : messages) {
    step = reader->Handle(static_cast<uint8_t>(m.type), reinterpret_cast<const uint8_t*>(m.payload.data()),
                          static_cast<int>(m.payload.size()));
    if (step != PgQueryReader::kContinue) return step;
  }
  return step;
}

}  // namespace

TEST(PgWireTest, StartupMessagePairs) {
  ZString keys[3] = {"user", "database", "application_name"};
  ZString values[3] = {"bob", "shop", "ZZulvar"};
  ZByteArray out;
  ASSERT_TRUE(PgBuildStartupMessage(keys, values, 3, &out));
  std::string s = Str(out);
  // The length word counts itself and the version word: 4 + 4 + 49 bytes of pairs make 57. 196608
  // is 3 << 16, protocol version 3.0.
  EXPECT_EQ(s.substr(0, 8), U32(static_cast<uint32_t>(s.size())) + U32(196608));
  // The explicit 49 is needed because the literal holds NULs. The last of them is the empty key
  // that ends the list of pairs.
  EXPECT_EQ(s.substr(8), std::string("user\0bob\0database\0shop\0application_name\0ZZulvar\0\0", 49));
  ZString emptyUser[1] = {""};
  ZString userKey[1] = {"user"};
  EXPECT_FALSE(PgBuildStartupMessage(userKey, emptyUser, 1, &out));
  // Pairs are separated by NULs alone, so a NUL inside a value would end it early and turn the "b"
  // after it into the next key. The builder has to refuse it.
  ZString nul[1] = {ZString("a\0b", 3)};
  EXPECT_FALSE(PgBuildStartupMessage(userKey, nul, 1, &out));
  EXPECT_FALSE(PgBuildStartupMessage(keys, values, 0, &out));
}

TEST(PgWireTest, Md5PasswordMatchesPythonHashlib) {
  const uint8_t salt[4] = {1, 2, 3, 4};
  ZByteArray out;
  ASSERT_TRUE(PgBuildMd5Password("pw", "bob", salt, &out));
  std::string py;
  // The expected answer is computed independently: MD5 of password then user, as lowercase hex
  // text, then MD5 of that text followed by the four salt bytes. The inner hash goes in as 32 hex
  // characters, not as 16 raw bytes.
  ASSERT_EQ(ztest::RunCommand(ztest::Python() + " -c \"import hashlib as h;i=h.md5(b'pwbob').hexdigest().encode();"
                                                "print('md5'+h.md5(i+bytes([1,2,3,4])).hexdigest())\"",
                              &py),
            0);
  // 35 is "md5" plus 32 hex digits, which drops the newline Python prints. The password message
  // ends its text with a NUL.
  EXPECT_EQ(Str(out), py.substr(0, 35) + std::string(1, '\0'));
}

TEST(PgWireTest, ErrorTextJoinsMessageFields) {
  std::string e = std::string("SERROR\0C42P01\0Mrelation \"x\" does not exist\0\0", 45);
  // The fields are told apart by their leading code byte. Severity (S) and SQLSTATE (C) are passed
  // over, and only the text after M is returned.
  EXPECT_EQ(Str(PgErrorMessageText(reinterpret_cast<const uint8_t*>(e.data()), static_cast<int>(e.size()))),
            "relation \"x\" does not exist");
}

TEST(PgWireTest, NotifyQuotesChannelAndEscapesPayload) {
  // The channel is a quoted identifier, so its quote is doubled. The payload is an E'' string,
  // where a backslash starts an escape, so both the apostrophe and the single backslash of the
  // input must be doubled.
  EXPECT_EQ(Str(PgNotifyStatement("a\"b", "it's a \\ test")), "NOTIFY \"a\"\"b\", E'it''s a \\\\ test'");
  // An empty payload leaves out the comma and the string altogether.
  EXPECT_EQ(Str(PgNotifyStatement("ch", "")), "NOTIFY \"ch\"");
}

TEST(PgWireTest, QueryReaderKeepsLastRowSetAndTag) {
  ZSqlResult result;
  PgQueryReader reader(&result);
  // Two row sets in one reply, as a text with two SELECTs gives. In the second, the length
  // 0xFFFFFFFF is -1, which marks a NULL cell with no bytes following, while a length of 0 is an
  // empty value.
  std::vector<Message> m = {
      {'T', U16(1) + Field("a", 23)},
      {'D', U16(1) + U32(1) + "1"},
      {'C', std::string("SELECT 1\0", 9)},
      {'T', U16(2) + Field("b", 25) + Field("c", 17)},
      {'D', U16(2) + U32(0xFFFFFFFF) + U32(0)},
      {'C', std::string("SELECT 1\0", 9)},
      {'Z', "I"},
  };
  ASSERT_EQ(Feed(&reader, m), PgQueryReader::kDone);
  EXPECT_FALSE(reader.HadError());
  // Two columns and a single row show that the second 'T' replaced the first set, both its columns
  // and its rows, rather than adding to it.
  ASSERT_EQ(result.ColumnCount(), 2u);
  EXPECT_EQ(result.ColumnTypeOid(1), 17u);
  ASSERT_EQ(result.RowCount(), 1u);
  ZValue v;
  result.RowAt(0)->CellAt(&v, 0);
  // NULL and the empty string must stay distinct: the first cell is kNil, the second is kText of
  // length 0.
  EXPECT_EQ(v.tag, ZValue::kNil);
  result.RowAt(0)->CellAt(&v, 1);
  EXPECT_EQ(v.tag, ZValue::kText);
  EXPECT_EQ(v.text.Length(), 0);
  EXPECT_EQ(Str(result.CommandTag()), "SELECT 1");
}

TEST(PgWireTest, QueryReaderRefusals) {
  // Lengths are signed and only -1 means NULL, so 0xFFFFFFFE (-2) is malformed. A cell that claims
  // 5 bytes with 2 left is refused before it can be read past the payload. 'G' asks the client for
  // COPY data, so it has a step of its own that tells the caller to answer with a failure. A row
  // of no cells under a one-column description is accepted.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    PgQueryReader::Step step;
  } cases[] = {
      {"row before description", {{'D', U16(0)}}, PgQueryReader::kMalformed},
      {"row cut short", {{'T', U16(1) + Field("a", 23)}, {'D', U16(1) + U32(5) + "ab"}}, PgQueryReader::kMalformed},
      {"negative length", {{'T', U16(1) + Field("a", 23)}, {'D', U16(1) + U32(0xFFFFFFFE)}}, PgQueryReader::kMalformed},
      {"too many fields", {{'T', U16(4097)}}, PgQueryReader::kMalformed},
      {"field cut", {{'T', U16(1) + "a" + std::string(1, '\0') + "xx"}}, PgQueryReader::kMalformed},
      {"copy in", {{'G', std::string(3, '\0')}}, PgQueryReader::kSendCopyFail},
      {"empty row", {{'T', U16(1) + Field("a", 23)}, {'D', U16(0)}, {'Z', "I"}}, PgQueryReader::kDone},
  };
  for (Case& c : cases) {
    // Result and reader are new for each case, so a description taken in one case cannot make a
    // later row valid.
    ZSqlResult result;
    PgQueryReader reader(&result);
    EXPECT_EQ(Feed(&reader, c.messages), c.step) << c.name;
  }
  ZSqlResult result;
  PgQueryReader reader(&result);
  std::string e = std::string("SERROR\0Mboom\0\0", 14);
  // An error from the server is a well-formed reply: the step is still kDone, and only HadError
  // tells it from success. Callers have to check both.
  EXPECT_EQ(Feed(&reader, {{'E', e}, {'Z', "I"}}), PgQueryReader::kDone);
  EXPECT_TRUE(reader.HadError());
  EXPECT_EQ(Str(reader.ErrorText()), "query: boom");
}

// A NoticeResponse: its fields, each a code byte and a NUL-terminated text.
std::string Notice(std::initializer_list<std::pair<char, std::string>> fields) {
  std::string p;
  for (const auto& f : fields) p += std::string(1, f.first) + f.second + std::string(1, '\0');
  // The extra NUL stands where the next field's code byte would be and ends the list.
  return p + std::string(1, '\0');
}

// Warnings are kept as psql prints them, one bounded line each, the first
// kResultMaxWarnings of them, and counted; lower severities are not; the
// text's ReadyForQuery state is what it says.
TEST(PgWireTest, QueryReaderKeepsWarningsAndTheTransactionState) {
  std::vector<Message> m;
  // 'S' is the severity in the server's language and 'V' the untranslated one. "WARNUNG" is
  // recognised through 'V', and the kept line starts with "WARNING" rather than the translated
  // word.
  m.push_back({'N', Notice({{'S', "WARNUNG"}, {'V', "WARNING"}, {'C', "01007"}, {'M', "no privileges were granted"}})});
  m.push_back({'N', Notice({{'S', "NOTICE"}, {'V', "NOTICE"}, {'M', "table \"x\" does not exist, skipping"}})});
  m.push_back({'N', Notice({{'S', "WARNING"}, {'M', "line one\nline two\t end"}})});  // no 'V' (before 9.6)
  m.push_back({'N', Notice({{'V', "WARNING"}, {'M', "\xE9t\xE9"}})});                     // LATIN1 bytes
  m.push_back({'N', Notice({{'V', "WARNING"}, {'M', std::string(5000, 'w')}})});
  for (int i = 0; i < 150; ++i) m.push_back({'N', Notice({{'V', "WARNING"}, {'M', "again"}})});
  m.push_back({'N', Notice({{'V', "INFO"}, {'M', "info"}})});
  m.push_back({'Z', "T"});
  ZSqlResult result;
  PgWarnings warnings;
  // The encoding name given here is what turns the lone byte E9 of the fourth message into the
  // UTF-8 pair C3 A9.
  PgQueryReader reader(&result, ZString("LATIN1"), ZString("UTF8"), &warnings);
  ASSERT_EQ(Feed(&reader, m), PgQueryReader::kDone);
  EXPECT_EQ(reader.TransactionStatus(), kPgTransactionOpen);
  // Four single warnings and 150 repeats make 154; the NOTICE and the INFO are left out. The total
  // goes on counting after the held texts reach their limit.
  EXPECT_EQ(warnings.total, 154u);
  ASSERT_EQ(warnings.held, kResultMaxWarnings);
  EXPECT_EQ(Str(warnings.texts[0]), "WARNING: no privileges were granted");
  // A run of white space becomes one space: the newline gives one, and the tab with the space
  // after it gives one as well. This keeps each warning on a single line.
  EXPECT_EQ(Str(warnings.texts[1]), "WARNING: line one line two end");
  EXPECT_EQ(Str(warnings.texts[2]), "WARNING: \xC3\xA9t\xC3\xA9");
  // The limit of 1024 bytes covers the whole line, so the 9 bytes of "WARNING: " leave 1015 for
  // the message.
  EXPECT_EQ(Str(warnings.texts[3]), "WARNING: " + std::string(1024 - 9, 'w'));
  EXPECT_EQ(Str(warnings.texts[99]), "WARNING: again");

  // Without a place for them nothing is kept; a failed block reads 'E'.
  ZSqlResult other;
  PgQueryReader plain(&other);
  ASSERT_EQ(Feed(&plain, {m[0], {'Z', "E"}}), PgQueryReader::kDone);
  EXPECT_EQ(plain.TransactionStatus(), kPgTransactionFailed);
  ZSqlResult none;
  PgQueryReader empty(&none);
  // A ReadyForQuery without its state byte still ends the reply; the state is then reported as
  // unknown instead of being read from an empty payload.
  ASSERT_EQ(Feed(&empty, {{'Z', ""}}), PgQueryReader::kDone);
  EXPECT_EQ(empty.TransactionStatus(), kPgTransactionUnknown);
}

// An error's DETAIL and HINT are kept as sent, each at most
// kPgServerFieldCap bytes.
TEST(PgWireTest, QueryReaderKeepsTheErrorsDetailAndHint) {
  ZSqlResult result;
  PgQueryReader reader(&result);
  std::string e = Notice({{'S', "ERROR"}, {'M', "duplicate key"}, {'D', "Key (id)=(1) already exists."},
                          {'H', std::string(5000, 'h')}});
  ASSERT_EQ(Feed(&reader, {{'E', e}, {'Z', "I"}}), PgQueryReader::kDone);
  // The error text gets the "query: " prefix, while detail and hint are kept without one.
  EXPECT_EQ(Str(reader.ErrorText()), "query: duplicate key");
  EXPECT_EQ(Str(reader.ErrorDetail()), "Key (id)=(1) already exists.");
  EXPECT_EQ(reader.ErrorHint().Length(), kPgServerFieldCap);
}

// Every byte from 0x80 on, read as LATIN1 and as WIN1252, against Python's
// codecs (PostgreSQL's tables are the same): the UTF-8 of its character in
// hex, or "-" where the encoding has none. Words around a byte stay.
TEST(PgWireTest, LatinEncodingsReadAsPythonsCodecs) {
  for (const char* codec : {"latin1", "cp1252"}) {
    SCOPED_TRACE(codec);
    std::string python;
    // Python prints one line per byte, from 128 up to 255, and the loop below builds the same
    // lines, so a single comparison covers the whole table. E9, for instance, gives "c3a9" on both
    // sides.
    ASSERT_EQ(ztest::RunCommand(ztest::Python() + " -c " +
                                    ztest::ShellQuote(std::string("import codecs\nfor b in range(128, 256):\n"
                                                                  "  try: print(bytes([b]).decode('") +
                                                      codec + "').encode().hex())\n  except Exception: print('-')"),
                                &python),
              0);
    PgTextEncoding encoding = std::string(codec) == "latin1" ? PgTextEncoding::kLatin1 : PgTextEncoding::kWin1252;
    std::string ours;
    for (int b = 0x80; b < 0x100; ++b) {
      char byte = static_cast<char>(b);
      ZString out;
      // A refusal is a result to compare too: cp1252 leaves a few bytes, such as 0x81, without a
      // character, and there Python's codec raises and prints "-".
      if (!PgTextToUtf8(encoding, &byte, 1, &out)) {
        ours += "-\n";
        continue;
      }
      static const char kHex[] = "0123456789abcdef";
      for (int i = 0; i < out.Length(); ++i) {
        // The cast comes before the shift because char may be signed: C3 would otherwise be
        // negative and index before the start of kHex.
        ours += kHex[static_cast<uint8_t>(out.Data()[i]) >> 4];
        ours += kHex[static_cast<uint8_t>(out.Data()[i]) & 15];
      }
      ours += "\n";
    }
    EXPECT_EQ(ours, python);
  }
  ZString out;
  ASSERT_TRUE(PgTextToUtf8(PgTextEncoding::kWin1252, "caf\xe9 \x80 5", 8, &out));
  EXPECT_EQ(Str(out), "café € 5");
  // Text in an encoding not converted here passes only if it is pure ASCII. The second byte, 0x5c,
  // is ASCII by itself, but the high byte before it has the whole text refused.
  EXPECT_FALSE(PgTextToUtf8(PgTextEncoding::kOther, "\x95\x5c", 2, &out));
  ASSERT_TRUE(PgTextToUtf8(PgTextEncoding::kOther, "ascii", 5, &out));
  EXPECT_EQ(Str(out), "ascii");
  // SQL_ASCII sends the database's own bytes.
  EXPECT_EQ(PgTextEncodingOf(ZString("SQL_ASCII"), ZString("LATIN1")), PgTextEncoding::kLatin1);
  // When the database is SQL_ASCII as well, neither name tells the encoding, and the bytes are
  // taken as UTF-8.
  EXPECT_EQ(PgTextEncodingOf(ZString("SQL_ASCII"), ZString("SQL_ASCII")), PgTextEncoding::kUtf8);
  // Encoding names match whatever their case.
  EXPECT_EQ(PgTextEncodingOf(ZString("win1252"), ZString("UTF8")), PgTextEncoding::kWin1252);
  EXPECT_EQ(PgTextEncodingOf(ZString("SJIS"), ZString("UTF8")), PgTextEncoding::kOther);
}

// The statements a text's SAVEPOINT, RELEASE and ROLLBACK tags belong to,
// in the order the server answers them, with the savepoint each names as
// the server folds it; quotes and comments hide look-alikes.
TEST(PgWireTest, SavepointStatementsAreToldFromTheText) {
  // A nameless "f:" is a full rollback, which has no savepoint to name, whereas "s:", "r:" or "t:"
  // with nothing after it means the name could not be read. The two long names mark the limit: 63
  // bytes are kept, and 64, which the server would cut, give no name.
  const struct {
    const char* text;
    const char* steps;  // per statement: s(avepoint), r(elease), t(o savepoint) or f(ull rollback), ":" name
  } cases[] = {
      {"BEGIN; INSERT INTO t VALUES (1); SAVEPOINT s; ROLLBACK TO s; COMMIT", "s:s t:s"},
      {"rollback work to savepoint s; ROLLBACK TRANSACTION TO S;ROLLBACK\tTO \"S\"", "t:s t:s t:S"},
      {"ROLLBACK; ABORT; ROLLBACK AND CHAIN; ROLLBACK PREPARED 'x'", "f: f: f: f:"},
      {"ROLLBACK /* to */ ; ROLLBACK -- to\n TO s", "f: t:s"},
      {"SAVEPOINT \"a\"\"b\"; RELEASE SAVEPOINT \"a\"\"b\"; release x; SAVEPOINT savepoint; RELEASE savepoint",
       "s:a\"b r:a\"b r:x s:savepoint r:savepoint"},
      {"ROLLBACK TO SAVEPOINT savepoint; ROLLBACK TO savepoint; RELEASE SAVEPOINT \"savepoint\"",
       "t:savepoint t:savepoint r:savepoint"},
      // Names not read here: escapes, a length the server would cut, bytes
      // beyond ASCII whose case the server may fold otherwise, none at all.
      {"SAVEPOINT U&\"d\\0061t\"; SAVEPOINT Éa; RELEASE \"unclosed", "s: s: r:"},
      {"SAVEPOINT abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabc; "
       "SAVEPOINT abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcd; ROLLBACK TO",
       "s:abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabc s: t:"},
      {"SELECT 'a;ROLLBACK TO s'; ROLLBACK", "f:"},
      {"SELECT E'\\';ROLLBACK TO s'; ROLLBACK TO s", "t:s"},
      {"SELECT \"a;b\"; DO $x$BEGIN ROLLBACK; END$x$; ROLLBACK", "f:"},
      {"DO $$ ; ROLLBACK TO s; $$; /* /* ; */ ROLLBACK TO s; */ ROLLBACK TO s", "t:s"},
      {"SELECT a$b$c FROM t; ROLLBACK TO s; SELECT $1; ROLLBACK", "t:s f:"},
      {"SELECT 1;; ;ROLLBACK TO s; savepointx; releases", "t:s"},
      {"SELECT 'unclosed; ROLLBACK TO s", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int n = static_cast<int>(strlen(c.text));
    std::string steps;
    int from = 0;
    // Bounds the loop, so a scan that stopped advancing would fail the comparison instead of
    // hanging the test.
    for (int guard = 0; guard < 16; guard++) {
      // Starts as a non-empty text so that the check under kNone proves the call cleared the name,
      // not merely left it alone.
      ZString name("unset");
      // The position goes in and out: each call resumes where the last one stopped, and the order
      // of the steps is the order of the statements.
      PgSavepointStep step = PgNextSavepointStep(c.text, n, &from, &name);
      if (step == PgSavepointStep::kNone) {
        EXPECT_TRUE(name.IsEmpty());
        break;
      }
      // Indexed by the numeric value of the step: kNone is 0, then full rollback, rollback to,
      // savepoint and release. Reordering the enum means reordering these letters. "SAVEPOINT s;
      // ROLLBACK TO s" gives 3 then 2, so "s:s t:s".
      const char* letters = "-ftsr";
      if (!steps.empty()) steps += ' ';
      steps += letters[static_cast<int>(step)];
      steps += ':' + std::string(name.Data(), name.Length());
    }
    EXPECT_EQ(steps, c.steps);
    // The scan has to consume the whole text, even when an unclosed quote swallows the rest of it.
    EXPECT_EQ(from, n);
  }
}

// Only a tag that counts changed rows, as the server writes it, is a write;
// every other shape says nothing.
TEST(PgWireTest, TagsThatCountChangedRows) {
  // The last number decides: "INSERT 0 3" changed rows, "INSERT 5 0" did not, as the first number
  // after INSERT is not the row count. Leading zeros are allowed, so "00010" is a change and "000"
  // is none. A count too wide for 64 bits is still a change and must not be lost to overflow.
  const struct {
    const char* tag;
    bool changed;
  } cases[] = {
      {"INSERT 0 3", true},        {"UPDATE 1", true},       {"DELETE 2", true},
      {"MERGE 1", true},           {"INSERT 0 00010", true}, {"UPDATE 99999999999999999999999999", true},
      {"INSERT 0 0", false},       {"UPDATE 0", false},      {"DELETE 000", false},
      {"INSERT 5 0", false},       {"INSERT 3", false},      {"UPDATE", false},
      {"UPDATE ", false},          {"UPDATE 1 ", false},     {"UPDATE  1", false},
      {"UPDATE -1", false},        {"UPDATE 1x", false},     {"update 1", false},
      {"UPDATES 1", false},        {"COPY 5", false},        {"SELECT 5", false},
      {"INSERT 0 1 2", false},     {"MERGE 0", false},       {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PgTagCountsChange(c.tag, static_cast<int>(strlen(c.tag))), c.changed) << c.tag;
  }
  // A null pointer is refused even when the length claims bytes.
  EXPECT_FALSE(PgTagCountsChange(nullptr, 4));
  const char cut[] = "UPDATE 1";
  EXPECT_FALSE(PgTagCountsChange(cut, 7));  // "UPDATE " with the count past the length
}

// The answer to the open transaction's question: no id or no row written
// with the counts on loses nothing; rows written are undone; every other
// shape (the counts off, a server's odd answer) is not known.
TEST(PgWireTest, TheOpenTransactionsAnswerIsRead) {
  // Builds a result of one row, whose cell count may differ from the column count. Each call
  // allocates a new result that the caller deletes.
  auto answer = [](std::vector<const char*> cells, uint32_t columns = 3) {
    auto* r = new ZSqlResult();
    std::vector<ZString> names(columns, ZString("c"));
    std::vector<uint32_t> types(columns, 25);
    r->SetColumns(names.data(), types.data(), columns);
    auto* row = new ZSqlRow();
    row->Resize(static_cast<uint32_t>(cells.size()));
    for (uint32_t i = 0; i < cells.size(); ++i) {
      // A null entry leaves its cell unset, which is how a case expresses an SQL NULL.
      if (cells[i]) row->SetCell(i, ZValue(ZString(cells[i])));
    }
    r->AppendRow(row);
    return r;
  };
  // Declared before the table because a case keeps only the pointer from c_str(), so the string
  // must outlive it.
  const std::string longCount(41, '1');
  // The cells are whether the transaction has an id, the rows it wrote and whether counting is on.
  // Without an id, "0" means no writes even with counting off; with an id, "0" proves that only
  // while counting is on. Rows without an id contradict each other and give kUnknown, as do a
  // 41-digit count, a NULL and a missing third cell.
  struct Case {
    std::vector<const char*> cells;
    uint32_t columns;
    PgOpenWrites writes;
  } cases[] = {
      {{"f", "0", "on"}, 3, PgOpenWrites::kNone},
      {{"f", "0", "off"}, 3, PgOpenWrites::kNone},
      {{"t", "0", "on"}, 3, PgOpenWrites::kNone},  // FOR UPDATE, LOCK, nextval()
      {{"t", "15", "on"}, 3, PgOpenWrites::kWrote},
      {{"t", "00000000000000000000000000000000000001", "on"}, 3, PgOpenWrites::kWrote},
      {{"t", "0", "off"}, 3, PgOpenWrites::kUnknown},
      {{"f", "3", "on"}, 3, PgOpenWrites::kUnknown},
      {{"t", "-1", "on"}, 3, PgOpenWrites::kUnknown},
      {{"t", "", "on"}, 3, PgOpenWrites::kUnknown},
      {{"true", "1", "on"}, 3, PgOpenWrites::kUnknown},
      {{nullptr, "0", "on"}, 3, PgOpenWrites::kUnknown},
      {{"t", longCount.c_str(), "on"}, 3, PgOpenWrites::kUnknown},
      {{"t", "1"}, 2, PgOpenWrites::kUnknown},
  };
  for (const Case& c : cases) {
    ZSqlResult* r = answer(c.cells, c.columns);
    EXPECT_EQ(PgReadOpenTransactionAnswer(*r), c.writes) << c.cells[0] << " " << c.cells[1];
    delete r;
  }
  ZSqlResult none;
  // A result without any row is kUnknown, never kNone: a missing answer must not pass for proof
  // that nothing was written.
  EXPECT_EQ(PgReadOpenTransactionAnswer(none), PgOpenWrites::kUnknown);
}

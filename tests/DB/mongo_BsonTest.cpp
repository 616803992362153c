// BSON writer and reader: our bytes against python3-bson's encodings for a
// table of documents, python3-bson's bytes read back, and the frame and
// bounds rules of the reader on broken input.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Mongo/ZBson.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// High half of the byte first, in lowercase, to match what Python's bytes.hex() prints.
std::string Hex(const ZByteArray& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < b.Size(); i++) {
    s += digits[b.Data()[i] >> 4];
    s += digits[b.Data()[i] & 15];
  }
  return s;
}

ZByteArray Bytes(const std::string& s) { return ZByteArray(s.data(), static_cast<int>(s.size())); }

ZByteArray FromHex(const std::string& hex) {
  std::string raw;
  // Takes two digits at a time; an odd digit at the end is dropped, so the literals below need
  // whole pairs.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return Bytes(raw);
}

// One python3-bson encoding per line, hex.
std::vector<std::string> Python(const std::string& program) {
  std::string dir = ztest::MakeTempDir("bson");
  ztest::WriteFile(dir + "/p.py",
                   "import bson\nfrom bson.son import SON\nfrom bson.int64 import Int64\nfrom bson.binary import Binary\n"
                   "def out(d): print(bson.encode(d).hex())\n" +
                       program);
  std::string text;
  // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
  // Callers check the number of lines before they index them.
  EXPECT_EQ(ztest::RunCommand(ztest::Python() + " " + dir + "/p.py", &text), 0) << text;
  ztest::RemoveTree(dir);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    // A line counts once its newline is seen. Python's print ends each one that way, so no
    // remainder is lost.
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

}  // namespace

// Builds the documents in the same order as the Python program prints them and compares them as
// hex. Field order is part of the bytes, which is why the Python side uses SON, which keeps
// insertion order.
TEST(Bson, WriterMatchesPythonBson) {
  std::vector<ZByteArray> ours;
  {
    ZBsonWriter w;
    ours.push_back(w.Finish());
  }
  {
    ZBsonWriter w;
    w.AppendString("name", ZString("alice"));
    w.AppendCString("empty", "");
    w.AppendInt32("i32", -7);
    w.AppendInt32("max", 2147483647);
    // Python encodes an int that fits 32 bits as int32, so its side wraps these fields in Int64.
    // Without that, -1 would get the narrower type and the bytes would differ.
    w.AppendInt64("i64", 5000000000LL);
    w.AppendInt64("neg", -1);
    ours.push_back(w.Finish());
  }
  {
    ZBsonWriter inner;
    inner.AppendString("k", ZString("v"));
    // A BSON array is a document whose keys are the indexes as text. The writer does not number
    // the elements; the caller passes "0" and "1".
    ZBsonWriter arr;
    arr.AppendInt32("0", 1);
    arr.AppendString("1", ZString("two"));
    ZBsonWriter w;
    // Inner documents are finished first and go in as complete bytes, length and terminator
    // included.
    w.AppendDocument("doc", inner.Finish());
    w.AppendArray("arr", arr.Finish());
    ZBsonWriter none;
    w.AppendDocument("emptyDoc", none.Finish());
    ours.push_back(w.Finish());
  }
  {
    ZBsonWriter w;
    const uint8_t raw[] = {0, 1, 2, 255};
    w.AppendBinary("bin", ZByteArray(raw, 4), 0);
    // The subtype is stored as given: subtype 4 with four bytes of data passes through without a
    // check of the length.
    w.AppendBinary("uuid", ZByteArray(raw, 4), 4);
    w.AppendBinary("none", ZByteArray(), 0);
    // Non-ASCII text in both the key and the value. The string's length prefix counts UTF-8 bytes,
    // not characters, and the last character alone takes four.
    w.AppendString("\xe5\x90\x8d\xe5\xad\x97", ZString("\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"));
    ours.push_back(w.Finish());
  }
  std::vector<std::string> theirs = Python(
      "out(SON())\n"
      "out(SON([('name','alice'),('empty',''),('i32',-7),('max',2147483647),('i64',Int64(5000000000)),"
      "('neg',Int64(-1))]))\n"
      "out(SON([('doc',SON([('k','v')])),('arr',[1,'two']),('emptyDoc',SON())]))\n"
      "out(SON([('bin',Binary(bytes([0,1,2,255]),0)),('uuid',Binary(bytes([0,1,2,255]),4)),('none',Binary(b'',0)),"
      "('\\u540d\\u5b57','\\u4e2d\\u6587 \\U0001F600')]))\n");
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(Hex(ours[i]), theirs[i]) << "document " << i;
}

TEST(Bson, ReaderReadsPythonBson) {
  // Types such as the object id, null, date, regex, code and timestamp stand before the later
  // fields. To reach "i" or anything after it, the reader must step over each of them by its exact
  // size.
  std::vector<std::string> docs = Python(
      "import datetime, re\nfrom bson.objectid import ObjectId\nfrom bson.timestamp import Timestamp\n"
      "from bson.code import Code\n"
      "out(SON([('oid',ObjectId('5f1d7f3e9b1e8b3a2c4d5e6f')),('d',1.5),('t',True),('f',False),('n',None),"
      "('dt',datetime.datetime(2020,1,1)),('re',re.compile('a.c')),('js',Code('x=1')),('ts',Timestamp(1,2)),"
      "('i',42),('big',Int64(1<<40)),('s','text'),('sub',SON([('x',1)])),('a',[SON([('y',2)])]),"
      "('b',Binary(b'\\x01\\x02',5))]))\n");
  ASSERT_EQ(docs.size(), 1u);
  ZBsonReader r(FromHex(docs[0]));
  ASSERT_TRUE(r.IsValid());
  double d = 0;
  EXPECT_TRUE(r.GetDouble("d", &d));
  EXPECT_EQ(d, 1.5);
  bool b = false;
  EXPECT_TRUE(r.GetBool("t", &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(r.GetBool("f", &b));
  EXPECT_FALSE(b);
  int32_t i32 = 0;
  EXPECT_TRUE(r.GetInt32("i", &i32));
  EXPECT_EQ(i32, 42);
  int64_t i64 = 0;
  EXPECT_TRUE(r.GetInt64("big", &i64));
  EXPECT_EQ(i64, 1LL << 40);
  // 1 << 40 does not fit 32 bits, so the narrower getter refuses it rather than returning the low
  // half.
  EXPECT_FALSE(r.GetInt32("big", &i32));
  ZString s;
  EXPECT_TRUE(r.GetString("s", &s));
  EXPECT_STREQ(s.Data(), "text");
  EXPECT_FALSE(r.GetString("js", &s));  // code is stepped over, not read as a string
  ZByteArray sub;
  ASSERT_TRUE(r.GetDocument("sub", &sub));
  EXPECT_TRUE(ZBsonReader(sub).GetInt32("x", &i32));
  EXPECT_EQ(i32, 1);
  ZByteArray arr;
  ASSERT_TRUE(r.GetArray("a", &arr));
  ZByteArray first;
  // Array elements are looked up by index as text, through a new reader over the array's bytes.
  EXPECT_TRUE(ZBsonReader(arr).GetDocument("0", &first));
  ZByteArray bin;
  uint8_t subtype = 0;
  EXPECT_TRUE(r.GetBinary("b", &bin, &subtype));
  EXPECT_EQ(Hex(bin), "0102");
  EXPECT_EQ(subtype, 5);
  EXPECT_FALSE(r.GetDouble("missing", nullptr));
  EXPECT_FALSE(r.GetString("i", nullptr));  // wrong type
}

TEST(Bson, WriterEdges) {
  ZBsonWriter w;
  // An empty document is five bytes: the four-byte length, which counts itself, and the closing
  // zero.
  EXPECT_EQ(Hex(w.Finish()), "0500000000");
  w.AppendInt32("a", 1);
  // Finish does not close the writer: a later append still lands in the document. The new element
  // takes 7 bytes (type, "a" with its zero, four for the value), so 5 grows to 12.
  ZByteArray longer = w.Finish();
  EXPECT_EQ(longer.Size(), 12);
  // With a null output the getter still checks name and type, which makes it a plain test for
  // presence.
  EXPECT_TRUE(ZBsonReader(longer).GetInt32("a", nullptr));

  // Three broken frames: a length of 4, below the minimum of 5; a length of 6 over 5 bytes; and a
  // last byte that is not zero. Sizes are listed apart because the literals contain zero bytes.
  const char* badDocs[] = {"\x04\x00\x00\x00", "\x06\x00\x00\x00\x00", "\x05\x00\x00\x00\x01"};
  const int sizes[] = {4, 5, 5};
  for (int i = 0; i < 3; i++) {
    ZBsonWriter bad;
    bad.AppendDocument("d", ZByteArray(badDocs[i], sizes[i]));
    // One bad nested document spoils the whole writer, and Finish then returns no bytes.
    EXPECT_EQ(bad.Finish().Size(), 0) << i;
  }
  ZBsonWriter good;
  good.AppendDocument("d", ZByteArray("\x05\x00\x00\x00\x00", 5));
  EXPECT_GT(good.Finish().Size(), 0);

  // A string of exactly the limit is accepted and one byte more is refused.
  std::string big(kBsonMaxValueBytes, 'x');
  ZBsonWriter exact;
  exact.AppendString("s", ZString(big.data(), static_cast<int>(big.size())));
  EXPECT_TRUE(exact.Ok());
  big += 'x';
  ZBsonWriter over;
  over.AppendString("s", ZString(big.data(), static_cast<int>(big.size())));
  // An append that would succeed by itself does not clear the earlier failure.
  over.AppendInt32("later", 1);
  EXPECT_EQ(over.Finish().Size(), 0);
}

// A document of the given element bytes (hex), framed.
ZByteArray Doc(const std::string& elementsHex) {
  ZByteArray body = FromHex(elementsHex);
  // Four bytes are held open for the length, which is known once the body and the closing zero are
  // in. It is then written low byte first and counts itself: the elements "0573" give 4 + 2 + 1 =
  // 7.
  std::string raw(4, '\0');
  raw.append(reinterpret_cast<const char*>(body.Data()), static_cast<size_t>(body.Size()));
  raw += '\0';
  uint32_t n = static_cast<uint32_t>(raw.size());
  for (int i = 0; i < 4; i++) raw[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  return Bytes(raw);
}

TEST(Bson, ReaderFramesAndBounds) {
  // Trailing garbage after the document is ignored; bad frames find nothing.
  EXPECT_TRUE(ZBsonReader(FromHex("0c000000106100010000000000ffff")).GetInt32("a", nullptr));
  // In turn: a length below the minimum, a length of 13 over 12 bytes, and a last byte that is not
  // zero.
  const char* invalid[] = {"0400000000", "0d0000001061000100000000", "0c00000010610001000000ff"};
  for (const char* h : invalid) {
    ZBsonReader r(FromHex(h));
    EXPECT_FALSE(r.IsValid()) << h;
    EXPECT_FALSE(r.GetInt32("a", nullptr)) << h;
  }
  int64_t v64 = 0;
  int32_t v32 = 0;
  ZBsonWriter w;
  w.AppendInt32("m", -1);
  w.AppendInt64("five", 5);
  w.AppendInt64("wide", 2147483648LL);
  ZByteArray doc = w.Finish();
  ZBsonReader r(doc);
  // The integer getters convert between widths when the value fits: the int32 -1 widens with its
  // sign kept, and the int64 5 narrows. 2147483648 is one above the int32 maximum and is refused.
  EXPECT_TRUE(r.GetInt64("m", &v64));
  EXPECT_EQ(v64, -1);
  EXPECT_TRUE(r.GetInt32("five", &v32));
  EXPECT_EQ(v32, 5);
  EXPECT_FALSE(r.GetInt32("wide", &v32));
  // decimal128 (0x13), min key (0xFF), max key (0x7F) end every lookup past
  // them; a name before them is found.
  for (const char* stopper : {"136400" "00000000000000000000000000000000", "ff6400", "7f6400"}) {
    // "a" stands before the type the reader stops at and "b" after it, so one document shows both
    // sides of the rule.
    ZBsonReader d(Doc(std::string("10610001000000") + stopper + "10620002000000"));
    ASSERT_TRUE(d.IsValid());
    EXPECT_TRUE(d.GetInt32("a", nullptr)) << stopper;
    EXPECT_FALSE(d.GetInt32("b", nullptr)) << stopper;
  }
  // A zero byte inside a string: the element is found, the text refused.
  ZBsonReader withNul(Doc("027300050000006162006300"));
  // 0xFFFFFFFF is the result for "not found".
  EXPECT_NE(withNul.FindElement("s", nullptr), 0xFFFFFFFFu);
  EXPECT_FALSE(withNul.GetString("s", nullptr));
  // Boolean byte 2 is true; the first of two equal names wins.
  bool b = false;
  EXPECT_TRUE(ZBsonReader(Doc("08780002" "08780000")).GetBool("x", &b));
  EXPECT_TRUE(b);
  // Lengths running past the document, a negative binary length, an
  // unterminated name: nothing is read outside the bytes.
  const char* broken[] = {"027300500000006162630000", "037300ff0000000000", "0573", "057300ffffffff0000",
                          "10610001000000" "0273"};
  // Doc gives these elements a correct frame, so the reader accepts the document as a whole and
  // the element checks have to catch the damage. Three getters run on each because the rows differ
  // in type.
  for (const char* h : broken) {
    ZBsonReader d(Doc(h));
    EXPECT_FALSE(d.GetString("s", nullptr)) << h;
    EXPECT_FALSE(d.GetBinary("s", nullptr, nullptr)) << h;
    EXPECT_FALSE(d.GetDocument("s", nullptr)) << h;
  }
}

#include "ZClasses/DB/SqlServers/ZPgTextEncoding.h"

#include "ZClasses/Core/ZUtf.h"

namespace zulvar {

namespace {

// Windows-1252 0x80..0x9F as code points; 0 marks the unassigned bytes.
// 0xA0..0xFF are ISO 8859-1's.
constexpr uint16_t kWin1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

bool SameName(const ZString& a, const char* b) {
  int i = 0;
  for (; i < a.Length() && b[i] != 0; ++i) {
    char x = a.Data()[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return i == a.Length() && b[i] == 0;
}

PgTextEncoding Named(const ZString& name) {
  if (SameName(name, "UTF8")) return PgTextEncoding::kUtf8;
  if (SameName(name, "LATIN1")) return PgTextEncoding::kLatin1;
  if (SameName(name, "WIN1252")) return PgTextEncoding::kWin1252;
  return PgTextEncoding::kOther;
}

}  // namespace

PgTextEncoding PgTextEncodingOf(const ZString& clientEncoding, const ZString& serverEncoding) {
  if (!SameName(clientEncoding, "SQL_ASCII")) return Named(clientEncoding);
  // No conversion: the bytes are the database's. A SQL_ASCII database's
  // bytes reach the client unconverted whatever it asks for.
  if (SameName(serverEncoding, "SQL_ASCII")) return PgTextEncoding::kUtf8;
  return Named(serverEncoding);
}

bool PgIsAsciiText(const char* bytes, int length) {
  for (int i = 0; i < length; ++i) {
    if (static_cast<uint8_t>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

bool PgIsUtf8Text(const char* bytes, int length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  for (int i = 0; i < length;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int used = Utf8SequenceLength(p + i, static_cast<unsigned>(length - i));
    if (used == 0) return false;
    i += used;
  }
  return true;
}

bool PgTextToUtf8(PgTextEncoding encoding, const char* bytes, int length, ZString* out) {
  if (length <= 0) {
    *out = ZString("");
    return true;
  }
  if (encoding == PgTextEncoding::kUtf8 || PgIsAsciiText(bytes, length)) {
    *out = ZString(bytes, length);
    return true;
  }
  if (encoding == PgTextEncoding::kOther) return false;
  ZString text;
  // Every byte becomes at most three (U+20AC is the widest of the table).
  if (length <= 0x7FFFFFFF / 3) text.Reserve(length * 3);
  int start = 0;  // the run of ASCII bytes not yet copied
  for (int i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) continue;
    text.AppendN(bytes + start, i - start);
    start = i + 1;
    uint32_t cp = b;
    if (encoding == PgTextEncoding::kWin1252 && b < 0xA0) {
      cp = kWin1252High[b - 0x80];
      if (cp == 0) return false;
    }
    char utf8[6];
    text.AppendN(utf8, EncodeUtf8(cp, utf8));
  }
  text.AppendN(bytes + start, length - start);
  *out = static_cast<ZString&&>(text);
  return true;
}

}  // namespace zulvar

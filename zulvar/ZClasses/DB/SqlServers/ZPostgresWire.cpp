/*
 * Translates between bytes on a PostgreSQL connection and the client's own values, and reads just
 * enough SQL text to follow savepoints. The builders check sizes first and then fill a buffer, so
 * a refused input leaves the output argument as it was. During a query the messages go one by one,
 * in arrival order, to PgQueryReader::Handle, which fills the shared result and remembers errors,
 * encodings and the transaction state until ReadyForQuery. The savepoint scan works on the SQL
 * text alone, one statement per pass, resuming at an offset that the caller keeps.
 */
#include "ZClasses/DB/SqlServers/ZPostgresWire.h"

#include <cstring>

#include "ZClasses/Crypto/ZMd5.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// Big-endian, the protocol's byte order: 36 is written as 00 00 00 24. The caller provides four
// writable bytes.
void PutU32(uint8_t* w, uint32_t v) {
  w[0] = static_cast<uint8_t>(v >> 24);
  w[1] = static_cast<uint8_t>(v >> 16);
  w[2] = static_cast<uint8_t>(v >> 8);
  w[3] = static_cast<uint8_t>(v);
}

// ZString carries its own length and may hold a NUL, which in a startup message would end the
// string early and shift every later key and value.
bool HoldsNul(const ZString& s) {
  for (int i = 0; i < s.Length(); ++i) {
    if (s.Data()[i] == 0) return true;
  }
  return false;
}

// Writes exactly 2 * n characters and no terminator: the byte AF becomes "af".
void HexLower(const uint8_t* in, int n, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 15];
  }
}

}  // namespace

// The bytes are widened to unsigned before the shift, as a first byte of 80 or more would
// otherwise reach the sign bit of an int.
uint32_t PgReadU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t PgReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The length field counts itself and the payload but not the type byte: a payload of 5 bytes gives
// a field of 9 and a message of 10. On false *out is untouched.
bool PgBuildMessage(uint8_t type, const uint8_t* payload, int length, ZByteArray* out) {
  if (length < 0 || static_cast<uint32_t>(length) > kPgMaxMessage) return false;
  ZByteArray message(length + 5, false);
  if (message.Size() != length + 5) return false;
  uint8_t* w = message.MutableData();
  w[0] = type;
  PutU32(w + 1, static_cast<uint32_t>(length) + 4);
  for (int i = 0; i < length; ++i) w[5 + i] = payload[i];
  *out = message;
  return true;
}

// Unlike later messages, this one has no type byte and starts with its length. With the single
// pair user=bob the body is 4 + 3 + 2 = 9 bytes and the whole message 18.
bool PgBuildStartupMessage(const ZString* keys, const ZString* values, int count, ZByteArray* out) {
  if (count < 1 || count > 65535) return false;
  uint64_t body = 0;
  for (int i = 0; i < count; ++i) {
    if (keys[i].IsEmpty() || HoldsNul(keys[i]) || HoldsNul(values[i])) return false;
    // These two keys may not have an empty value; to get the server's default database, the caller
    // leaves the key out. Other keys may be empty.
    bool required = (keys[i].Compare("user") == 0 || keys[i].Compare("database") == 0);
    if (required && values[i].IsEmpty()) return false;
    // Summed in 64 bits, so that many long values cannot wrap around and pass the size check
    // below.
    body += static_cast<uint64_t>(keys[i].Length()) + values[i].Length() + 2;
  }
  if (body > kPgMaxMessage) return false;
  int total = static_cast<int>(body) + 9;  // length, protocol, final NUL
  ZByteArray message(total, false);
  if (message.Size() != total) return false;
  uint8_t* w = message.MutableData();
  PutU32(w, static_cast<uint32_t>(total));
  PutU32(w + 4, kPgProtocol30);
  int at = 8;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < keys[i].Length(); ++k) w[at++] = static_cast<uint8_t>(keys[i].Data()[k]);
    w[at++] = 0;
    for (int k = 0; k < values[i].Length(); ++k) w[at++] = static_cast<uint8_t>(values[i].Data()[k]);
    w[at++] = 0;
  }
  // An empty key ends the list, which is why an empty key from the caller is refused above.
  w[at] = 0;
  *out = message;
  return true;
}

// The answer is "md5" + hex(MD5(hex(MD5(password + user)) + salt)). salt must point at the four
// bytes of the server's request.
bool PgBuildMd5Password(const ZString& password, const ZString& user, const uint8_t* salt, ZByteArray* out) {
  uint64_t joined = static_cast<uint64_t>(password.Length()) + user.Length();
  if (joined > kPgMaxMessage) return false;
  // The extra byte keeps the buffer from being empty when both texts are; it is not hashed.
  ZByteArray inner(static_cast<int>(joined) + 1, false);
  if (inner.Size() != static_cast<int>(joined) + 1) return false;
  uint8_t* w = inner.MutableData();
  for (int i = 0; i < password.Length(); ++i) *w++ = static_cast<uint8_t>(password.Data()[i]);
  for (int i = 0; i < user.Length(); ++i) *w++ = static_cast<uint8_t>(user.Data()[i]);
  uint8_t digest[16];
  uint8_t outer[36];  // hex of the first digest, then the salt
  Md5(inner.Data(), static_cast<int>(joined), digest);
  inner.Wipe();
  HexLower(digest, 16, reinterpret_cast<char*>(outer));
  for (int i = 0; i < 4; ++i) outer[32 + i] = salt[i];
  // The second hash runs over the 32 hex characters of the first, not its 16 raw bytes, plus the 4
  // salt bytes: 36 in all.
  Md5(outer, 36, digest);
  ZByteArray message(36, false);  // "md5" + 32 hex digits + NUL
  bool ok = message.Size() == 36;
  if (ok) {
    uint8_t* m = message.MutableData();
    m[0] = 'm';
    m[1] = 'd';
    m[2] = '5';
    HexLower(digest, 16, reinterpret_cast<char*>(m + 3));
    m[35] = 0;
    *out = message;
    message.Wipe();
  }
  // Both buffers hold values derived from the password, so they are cleared whether or not the
  // message could be made.
  SecureZero(digest, sizeof digest);
  SecureZero(outer, sizeof outer);
  return ok;
}

// The payload "SERROR", NUL, "Mbad", NUL, NUL gives "bad". A last field without its NUL is read up
// to n, and a payload without an 'M' field gives "".
ZString PgErrorMessageText(const uint8_t* p, int n) {
  ZString text("");
  int pos = 0;
  // Fields: a code byte, a NUL-terminated text; a zero code ends the list.
  while (pos < n && p[pos] != 0) {
    uint8_t code = p[pos++];
    int start = pos;
    while (pos < n && p[pos] != 0) ++pos;
    if (code == 'M') text.AppendN(reinterpret_cast<const char*>(p + start), pos - start);
    if (pos < n) ++pos;
  }
  return text;
}

// Returns the first field with this code, or "" when there is none. cap counts bytes, and zero or
// less means no limit.
ZString PgErrorField(const uint8_t* p, int n, uint8_t code, int cap) {
  int pos = 0;
  while (pos < n && p[pos] != 0) {
    uint8_t field = p[pos++];
    int start = pos;
    while (pos < n && p[pos] != 0) ++pos;
    if (field == code) {
      int length = pos - start;
      if (cap > 0 && length > cap) length = cap;
      return ZString(reinterpret_cast<const char*>(p + start), length);
    }
    if (pos < n) ++pos;
  }
  return ZString("");
}

// Like the startup message it has no type byte: length, request code, process id, then the key. A
// 4-byte key makes 16 bytes in all. The key length varies, so the total is what tells the server
// where the key ends.
bool PgBuildCancelRequest(uint32_t processId, const uint8_t* key, int keyLength, ZByteArray* out) {
  if (!key || keyLength < 4 || keyLength > kPgMaxCancelKey) return false;
  const int total = 12 + keyLength;
  ZByteArray message(total, false);
  if (message.Size() != total) return false;
  uint8_t* w = message.MutableData();
  const uint32_t words[3] = {static_cast<uint32_t>(total), kPgCancelRequestCode, processId};
  for (int i = 0; i < 3; ++i) {
    w[i * 4] = static_cast<uint8_t>(words[i] >> 24);
    w[i * 4 + 1] = static_cast<uint8_t>(words[i] >> 16);
    w[i * 4 + 2] = static_cast<uint8_t>(words[i] >> 8);
    w[i * 4 + 3] = static_cast<uint8_t>(words[i]);
  }
  for (int i = 0; i < keyLength; ++i) w[12 + i] = key[i];
  out->Swap(message);
  message.Wipe();  // what *out held before
  return true;
}

namespace {

// Compares bytes, case included; the length check comes first so that the loop can index both
// texts.
bool SameText(const ZString& a, const ZString& b) {
  if (a.Length() != b.Length()) return false;
  for (int i = 0; i < a.Length(); ++i) {
    if (a.Data()[i] != b.Data()[i]) return false;
  }
  return true;
}

}  // namespace

// The payload is two NUL-terminated strings. Both terminators must lie within n, otherwise the
// result is false and neither output is written.
bool PgParameterStatus(const uint8_t* p, int n, ZString* name, ZString* value) {
  int end = 0;
  while (end < n && p[end] != 0) ++end;
  if (end >= n) return false;
  int second = end + 1;
  int valueEnd = second;
  while (valueEnd < n && p[valueEnd] != 0) ++valueEnd;
  if (valueEnd >= n) return false;
  *name = end > 0 ? ZString(reinterpret_cast<const char*>(p), end) : ZString("");
  *value = valueEnd > second ? ZString(reinterpret_cast<const char*>(p + second), valueEnd - second) : ZString("");
  return true;
}

// Tells which encoding the rows of the last described set are in. With no change announced since,
// it is the one in force at the RowDescription. If a change came and no further statement
// completed after the set's own, the change is put down to that statement and the new encoding
// holds. If another did complete, either could have made the change, so the answer is false and
// *name stays untouched.
bool PgQueryReader::RowSetEncoding(ZString* name) const {
  if (!changedSinceSet_) {
    *name = setEncoding_;
    return true;
  }
  if (completedAfterSet_) return false;
  *name = clientEncoding_;
  return true;
}

// Doubling the inner quotes keeps the name one identifier: a"b becomes "a""b". Case is preserved,
// since the server does not fold quoted names.
ZString PgQuoteIdentifier(const ZString& name) {
  ZString out("\"");
  for (int i = 0; i < name.Length(); ++i) {
    char c = name.Data()[i];
    if (c == '"') out.AppendChar('"');
    out.AppendChar(c);
  }
  out.AppendChar('"');
  return out;
}

namespace {

// Bytes from 0x80 up count as letters, so a UTF-8 name is not split. Digits and '$' count in any
// position, so a "word" here can also be a number.
bool IsPgWordByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// word must be given in lower case. Both sides have to end together, so "to" matches TO but not
// "tools"; p needs no terminator.
bool SameWordAnyCase(const char* p, int n, const char* word) {
  int i = 0;
  for (; i < n && word[i] != 0; ++i) {
    char c = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<char>(p[i] + ('a' - 'A')) : p[i];
    if (c != word[i]) return false;
  }
  return i == n && word[i] == 0;
}

// Past the quoted text or comment that begins at i (i itself when none
// does); an unclosed one runs to the end, as the server reads it.
int SkipPgQuoted(const char* p, int n, int i) {
  const uint8_t c = static_cast<uint8_t>(p[i]);
  // A '$' inside a word such as a$b$ belongs to the identifier and must not open a dollar quote.
  const bool wordBefore = i > 0 && IsPgWordByte(static_cast<uint8_t>(p[i - 1]));
  if (c == '-' && i + 1 < n && p[i + 1] == '-') {
    while (i < n && p[i] != '\n') ++i;
    return i;
  }
  if (c == '/' && i + 1 < n && p[i + 1] == '*') {
    int depth = 0;
    while (i < n) {
      if (i + 1 < n && p[i] == '/' && p[i + 1] == '*') {
        ++depth;
        i += 2;
      } else if (i + 1 < n && p[i] == '*' && p[i + 1] == '/') {
        i += 2;
        if (--depth == 0) return i;
      } else {
        ++i;
      }
    }
    return n;
  }
  if (c == '\'' || c == '"') {
    // E'...' takes backslash escapes; a doubled quote is one quote either
    // way (the scan ends at the first and starts again at the second).
    const bool escapes = c == '\'' && i > 0 && (p[i - 1] == 'E' || p[i - 1] == 'e') &&
                         !(i > 1 && IsPgWordByte(static_cast<uint8_t>(p[i - 2])));
    for (++i; i < n; ++i) {
      // In E'a\'b' the backslash carries the scan over the middle quote. Without the E prefix a
      // backslash is an ordinary byte and that quote ends the literal.
      if (escapes && p[i] == '\\') {
        ++i;
        continue;
      }
      if (static_cast<uint8_t>(p[i]) == c) return i + 1;
    }
    return n;
  }
  if (c == '$' && !wordBefore) {
    // $tag$ ... $tag$, the tag empty or a name that does not begin with a
    // digit ($1 is a parameter).
    int end = i + 1;
    if (end < n && p[end] >= '0' && p[end] <= '9') return i;
    while (end < n && p[end] != '$' && IsPgWordByte(static_cast<uint8_t>(p[end]))) ++end;
    if (end >= n || p[end] != '$') return i;
    // The tag is compared with both its dollar signs, 4 bytes for $fn$, so a $$ inside a $fn$ body
    // does not close it.
    const int tagLength = end + 1 - i;
    for (int k = end + 1; k + tagLength <= n; ++k) {
      if (p[k] == '$' && std::memcmp(p + k, p + i, static_cast<size_t>(tagLength)) == 0) return k + tagLength;
    }
    return n;
  }
  return i;
}

// The next word at or after i, past blanks and comments: [*start, *end).
void NextPgWord(const char* p, int n, int i, int* start, int* end) {
  // Blanks and comments can alternate, so this repeats until neither is left. At punctuation or a
  // quote the word comes out empty (*start equals *end), and at the end of the text both are n.
  for (;;) {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r' || p[i] == '\f' || p[i] == '\v')) {
      ++i;
    }
    if (i + 1 < n && ((p[i] == '-' && p[i + 1] == '-') || (p[i] == '/' && p[i + 1] == '*'))) {
      i = SkipPgQuoted(p, n, i);
      continue;
    }
    break;
  }
  *start = i;
  while (i < n && IsPgWordByte(static_cast<uint8_t>(p[i]))) ++i;
  *end = i;
}

}  // namespace

namespace {

// The savepoint name at i (past blanks and comments), as the server folds
// it; "" when it is not one read here.
ZString SavepointNameAt(const char* p, int n, int i) {
  int start = 0;
  int end = 0;
  NextPgWord(p, n, i, &start, &end);
  ZString name("");
  if (start < n && p[start] == '"') {
    // Inside quotes case is kept and a doubled quote stands for one: "My""Sp" is read as My"Sp. An
    // unquoted MySp is folded to mysp further down, so that the two spellings compare as the
    // server compares them.
    for (int k = start + 1; k < n; ++k) {
      if (p[k] != '"') {
        name.AppendChar(p[k]);
      } else if (k + 1 < n && p[k + 1] == '"') {
        name.AppendChar('"');
        ++k;
      } else {
        return name.Length() <= kPgMaxSavepointName ? name : ZString("");
      }
      // Stops collecting as soon as the name is too long, instead of copying the rest of the text.
      if (name.Length() > kPgMaxSavepointName) break;
    }
    return ZString("");  // unclosed, or longer than the server keeps
  }
  // U&"..." spells its characters with escapes: not read here. Nor is an
  // unquoted name beyond ASCII, whose case a server in a single-byte
  // encoding folds by its locale.
  if (end == start || end - start > kPgMaxSavepointName || (end < n && p[end] == '&')) return name;
  for (int k = start; k < end; ++k) {
    const char c = p[k];
    if (static_cast<uint8_t>(c) >= 0x80) return ZString("");
    name.AppendChar(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  return name;
}

// The name after RELEASE or ROLLBACK ... TO, where the word SAVEPOINT may
// come first: it is the keyword only when a name follows it.
ZString SavepointNameAfter(const char* p, int n, int i) {
  int start = 0;
  int end = 0;
  NextPgWord(p, n, i, &start, &end);
  // RELEASE SAVEPOINT a names a, while in RELEASE savepoint; nothing that could be a name follows,
  // so savepoint is itself the name and the scan goes back to i.
  if (SameWordAnyCase(p + start, end - start, "savepoint")) {
    int next = 0;
    int nextEnd = 0;
    NextPgWord(p, n, end, &next, &nextEnd);
    if (next < n && (p[next] == '"' || nextEnd > next)) return SavepointNameAt(p, n, end);
  }
  return SavepointNameAt(p, n, i);
}

}  // namespace

// Looks only at the first word of each statement and returns the next one that touches savepoints
// or rolls back, with *from moved past its ';'. Called again with the same *from it walks the
// whole text. For "SELECT 1; SAVEPOINT A;" the first call gives kSavepoint with the name "a" and
// *from 22; the next gives kNone. A step whose name could not be read is still returned, with "".
PgSavepointStep PgNextSavepointStep(const char* text, int length, int* from, ZString* name) {
  int i = *from < 0 ? 0 : *from;
  while (i < length) {
    int start = 0;
    int end = 0;
    NextPgWord(text, length, i, &start, &end);
    const char* word = text + start;
    const int n = end - start;
    PgSavepointStep step = PgSavepointStep::kNone;
    ZString named("");
    if (SameWordAnyCase(word, n, "savepoint")) {
      step = PgSavepointStep::kSavepoint;
      named = SavepointNameAt(text, length, end);
    } else if (SameWordAnyCase(word, n, "release")) {
      step = PgSavepointStep::kRelease;
      named = SavepointNameAfter(text, length, end);
    } else if (SameWordAnyCase(word, n, "abort")) {
      step = PgSavepointStep::kRollback;
    } else if (SameWordAnyCase(word, n, "rollback")) {
      // Covers ROLLBACK [WORK | TRANSACTION] [TO [SAVEPOINT] name]. Only the word TO turns it into
      // a rollback to a savepoint; without it the whole transaction ends. start and end move on to
      // the later words, while word and n still refer to the first.
      step = PgSavepointStep::kRollback;
      int at = end;
      NextPgWord(text, length, at, &start, &end);
      if (SameWordAnyCase(text + start, end - start, "work") ||
          SameWordAnyCase(text + start, end - start, "transaction")) {
        at = end;
        NextPgWord(text, length, at, &start, &end);
      }
      if (SameWordAnyCase(text + start, end - start, "to")) {
        step = PgSavepointStep::kRollbackTo;
        named = SavepointNameAfter(text, length, end);
      }
    }
    // The statement's end: its ';' outside quotes and comments.
    i = end > i ? end : i;
    while (i < length && text[i] != ';') {
      const int past = SkipPgQuoted(text, length, i);
      // When nothing quoted begins at i, SkipPgQuoted returns i itself, so one byte is stepped
      // over to keep the loop moving. A ';' within a literal, quoted name or comment is jumped
      // over with it.
      i = past > i ? past : i + 1;
    }
    if (i < length) ++i;
    if (step != PgSavepointStep::kNone) {
      *from = i;
      if (name) *name = named;
      return step;
    }
  }
  *from = length;
  if (name) *name = ZString("");
  return PgSavepointStep::kNone;
}

// True only for a well-formed tag with a row count above zero: "UPDATE 12" and "INSERT 0 5" are,
// "UPDATE 0" and "SELECT 5" are not. The tag must come without its terminating NUL, as any byte
// after the last number makes the answer false.
bool PgTagCountsChange(const char* tag, int length) {
  // The words before the row count, and how many numbers follow them.
  static const struct {
    const char* word;
    int numbers;
  } kCounting[] = {{"INSERT", 2}, {"UPDATE", 1}, {"DELETE", 1}, {"MERGE", 1}};
  if (!tag || length <= 0) return false;
  for (const auto& kind : kCounting) {
    const int w = static_cast<int>(ZStrLen(kind.word));
    if (length <= w || std::memcmp(tag, kind.word, static_cast<size_t>(w)) != 0) continue;
    int i = w;
    bool changed = false;
    for (int number = 0; number < kind.numbers; ++number) {
      if (i >= length || tag[i] != ' ') return false;
      const int digits = ++i;
      bool nonZero = false;
      while (i < length && tag[i] >= '0' && tag[i] <= '9') nonZero |= tag[i++] != '0';
      if (i == digits) return false;
      // INSERT carries two numbers. Overwriting on each pass lets the second decide, so "INSERT 0
      // 0" counts as no change.
      changed = nonZero;  // the last number is the rows'
    }
    return i == length && changed;
  }
  return false;
}

// NOTIFY takes no parameters, so the payload is written as a literal. In the E'' form both quotes
// and backslashes are doubled, which reads the same whatever standard_conforming_strings is set
// to: it's becomes E'it''s'. An empty payload is left out.
ZString PgNotifyStatement(const ZString& channel, const ZString& payload) {
  ZString sql("NOTIFY ");
  sql.Append(PgQuoteIdentifier(channel));
  if (!payload.IsEmpty()) {
    sql.AppendCStr(", E'");
    for (int i = 0; i < payload.Length(); ++i) {
      char c = payload.Data()[i];
      if (c == '\'' || c == '\\') sql.AppendChar(c);
      sql.AppendChar(c);
    }
    sql.AppendChar('\'');
  }
  return sql;
}

PgQueryReader::Step PgQueryReader::RowDescription(const uint8_t* p, int n) {
  if (n < 2) return kMalformed;
  uint32_t count = PgReadU16(p);
  // The count comes from the server, so it is bounded before anything is allocated by it.
  if (count > kPgMaxFields) return kMalformed;
  // A SELECT without columns is valid and may still return rows; marking the set as described lets
  // DataRow accept them.
  if (count == 0) {
    result_->SetColumns(nullptr, nullptr, 0);
    described_ = true;
    return kContinue;
  }
  ZString* names = new ZString[count];
  uint32_t* oids = new uint32_t[count];
  int pos = 2;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) {
    int start = pos;
    while (pos < n && p[pos] != 0) ++pos;
    // name NUL, then table OID (4), attribute (2), type OID (4), size (2),
    // modifier (4), format (2)
    if (pos >= n || n - pos - 1 < 18) {
      ok = false;
      break;
    }
    names[i] = pos > start ? ZString(reinterpret_cast<const char*>(p + start), pos - start) : ZString("");
    // The type OID follows the NUL, the table OID (4) and the attribute number (2). For a first
    // column "id" the name starts at 2, the NUL is at 4, the OID at 11 and the next column at 23.
    oids[i] = PgReadU32(p + pos + 1 + 6);
    pos += 1 + 18;
  }
  if (ok) {
    result_->SetColumns(names, oids, count);
    // SetColumns returns nothing used here, so the column count shows whether the result took
    // them.
    ok = result_->ColumnCount() == count;
  }
  delete[] names;
  delete[] oids;
  if (!ok) return kMalformed;
  described_ = true;
  return kContinue;
}

// Rows are accepted only after a RowDescription. Each cell is a 4-byte length and that many bytes,
// and every length is checked against what is left before it is read. Until AppendRow the row
// belongs to this method, so each early return deletes it.
PgQueryReader::Step PgQueryReader::DataRow(const uint8_t* p, int n) {
  if (!described_ || n < 2) return kMalformed;
  uint32_t count = PgReadU16(p);
  ZSqlRow* row = new ZSqlRow();
  if (count > 0) {
    row->Resize(count);
    if (row->CellCount() != count) {
      delete row;
      return kMalformed;
    }
  }
  int pos = 2;
  for (uint32_t i = 0; i < count; ++i) {
    if (n - pos < 4) {
      delete row;
      return kMalformed;
    }
    // Read as signed, because the protocol sends NULL as length -1 (FF FF FF FF). A length of 0 is
    // an empty text and must stay distinct from NULL.
    int32_t length = static_cast<int32_t>(PgReadU32(p + pos));
    pos += 4;
    if (length == -1) continue;  // NULL stays a nil cell
    if (length < 0 || length > n - pos) {
      delete row;
      return kMalformed;
    }
    ZValue cell{length > 0 ? ZString(reinterpret_cast<const char*>(p + pos), length) : ZString("")};
    row->SetCell(i, static_cast<ZValue&&>(cell));
    pos += length;
  }
  uint32_t before = result_->RowCount();
  result_->AppendRow(row);
  // The row count going up by exactly one is the sign that the row was stored.
  return result_->RowCount() == before + 1 ? kContinue : kMalformed;
}

void PgQueryReader::Notice(const uint8_t* p, int n) {
  // The severity as sent untranslated ('V', from PostgreSQL 9.6), else the
  // one in the server's language ('S').
  ZString severity = PgErrorField(p, n, 'V', 16);
  if (severity.IsEmpty()) severity = PgErrorField(p, n, 'S', 16);
  if (!warnings_ || !SameText(severity, ZString("WARNING"))) return;
  // Counted before the limit is tested, so total covers the warnings whose text is not held.
  ++warnings_->total;
  if (warnings_->held >= kResultMaxWarnings) return;
  ZString message = PgErrorField(p, n, 'M', kPgServerFieldCap);
  ZString text("WARNING: ");
  ZString converted;
  PgTextEncoding encoding = PgTextEncodingOf(clientEncoding_, serverEncoding_);
  // The text is converted from the encoding now in force; when that does not work, the bytes as
  // received go to ServerText instead.
  text.Append(PgTextToUtf8(encoding, message.Data(), message.Length(), &converted) ? converted : message);
  warnings_->texts[warnings_->held++] = ServerText(text.Data(), static_cast<size_t>(text.Length()));
}

// Takes one message and tells the caller how to go on: kContinue to read the next, kSendCopyFail
// to refuse a copy first, kDone at ReadyForQuery, kMalformed when the payload cannot be parsed. An
// ErrorResponse also gives kContinue, since ReadyForQuery still follows it and has to be read
// before the connection can take another query.
PgQueryReader::Step PgQueryReader::Handle(uint8_t type, const uint8_t* payload, int length) {
  switch (type) {
    case 'T':
      // Starts the record for a new row set. RowSetEncoding judges by these four values, so they
      // are reset together and before any row arrives.
      setEncoding_ = clientEncoding_;
      changedSinceSet_ = false;
      setCompleted_ = false;
      completedAfterSet_ = false;
      return RowDescription(payload, length);
    case 'S': {
      ZString name, value;
      if (PgParameterStatus(payload, length, &name, &value) && SameText(name, ZString("client_encoding"))) {
        clientEncoding_ = value;
        // Stays set until the next RowDescription, even if the encoding moves back, because rows
        // may have been sent in between.
        if (described_ && !SameText(value, setEncoding_)) changedSinceSet_ = true;
      }
      return kContinue;
    }
    case 'D':
      return DataRow(payload, length);
    case 'C': {
      // The first completion after a RowDescription belongs to the row set, a further one to a
      // later statement. In "SELECT 1; SET client_encoding ..." the SET is the second, which makes
      // the encoding of the rows uncertain.
      if (described_) {
        if (setCompleted_) completedAfterSet_ = true;
        setCompleted_ = true;
      }
      int n = length;
      if (n > 0 && payload[n - 1] == 0) --n;
      // Each completed statement replaces the tag, so a text of several statements ends with the
      // tag of its last one.
      result_->SetCommandTag(n > 0 ? ZString(reinterpret_cast<const char*>(payload), n) : ZString(""));
      return kContinue;
    }
    case 'E':
      hadError_ = true;
      errorText_ = "query: ";
      serverMessage_ = PgErrorMessageText(payload, length);
      sqlState_ = PgErrorField(payload, length, 'C');
      detail_ = PgErrorField(payload, length, 'D', kPgServerFieldCap);
      hint_ = PgErrorField(payload, length, 'H', kPgServerFieldCap);
      errorText_.Append(serverMessage_);
      return kContinue;
    case 'N':
      Notice(payload, length);
      return kContinue;
    case 'G':
      // CopyInResponse: the client has no data to give, so it refuses the
      // copy; the server answers with an ErrorResponse and ReadyForQuery.
      return kSendCopyFail;
    case 'Z':
      transactionStatus_ = length >= 1 ? static_cast<char>(payload[0]) : kPgTransactionUnknown;
      return kDone;
    default:
      // Messages not needed here, such as EmptyQueryResponse or the data of a COPY TO STDOUT, are
      // passed over so that the reading reaches ReadyForQuery.
      return kContinue;
  }
}

// Expects one row of three text cells and gives kUnknown for any other shape, so a doubtful answer
// never passes for "nothing written".
PgOpenWrites PgReadOpenTransactionAnswer(const ZSqlResult& answer) {
  if (answer.ColumnCount() != 3 || answer.RowCount() != 1) return PgOpenWrites::kUnknown;
  const ZSqlRow* row = answer.RowAt(0);
  if (!row || row->CellCount() != 3) return PgOpenWrites::kUnknown;
  ZValue cells[3];
  for (uint32_t c = 0; c < 3; ++c) {
    row->CellAt(&cells[c], c);
    if (cells[c].tag != ZValue::kText) return PgOpenWrites::kUnknown;
  }
  auto is = [](const ZString& text, const char* word) {
    return text.Length() == ZStrLen(word) && text.Compare(word) == 0;
  };
  const ZString& assigned = cells[0].text;
  const ZString& count = cells[1].text;
  if (!is(assigned, "t") && !is(assigned, "f")) return PgOpenWrites::kUnknown;
  // A row count: decimal digits only; any digit but a lone 0 is a write.
  if (count.IsEmpty() || count.Length() > 40) return PgOpenWrites::kUnknown;
  // The digits are inspected without being converted, so a long count cannot overflow: "0" and
  // "00" are zero, "10" is not.
  bool zero = true;
  for (int i = 0; i < count.Length(); ++i) {
    char c = count.Data()[i];
    if (c < '0' || c > '9') return PgOpenWrites::kUnknown;
    if (c != '0') zero = false;
  }
  // With "f" a zero count means kNone, while a count above zero contradicts it and gives kUnknown.
  // With "t" a count above zero means kWrote, and zero is believed only when the third cell is
  // "on".
  if (is(assigned, "f")) return zero ? PgOpenWrites::kNone : PgOpenWrites::kUnknown;
  if (!zero) return PgOpenWrites::kWrote;
  return is(cells[2].text, "on") ? PgOpenWrites::kNone : PgOpenWrites::kUnknown;
}

}  // namespace zulvar

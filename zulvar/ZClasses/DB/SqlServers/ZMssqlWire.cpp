/*
 * Builds and reads the bytes of TDS messages, with no socket of its own. Request text goes from
 * UTF-8 to UTF-16LE into a TdsBuffer, and TdsFrameMessage cuts the finished payload into packets.
 * Replies arrive with their packets already joined: TdsParseTokenStream walks the tokens with one
 * shared position, remembers the latest column types and has the cells of each kept row turned
 * into text. Since a token or value can be found only by measuring the one before it, a reader
 * that cannot measure something has to end the walk.
 */
#include "ZClasses/DB/SqlServers/ZMssqlWire.h"

#include <new>

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

// ---- TdsBuffer ----

TdsBuffer::~TdsBuffer() { Clear(); }

// The whole capacity is wiped, not just the used length, since these buffers can carry passwords
// and query text. Clearing also lifts an earlier failure, so the buffer can be filled again under
// the same cap.
void TdsBuffer::Clear() {
  if (data_) {
    SecureZero(data_, capacity_);
    ProcessHeapFree(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  ok_ = true;
}

// A failure sticks: once the cap or memory is exceeded, later appends do nothing, and no piece is
// ever stored in part. Builders can therefore append many fields in a row and test Ok() once at
// the end.
void TdsBuffer::Append(const void* bytes, uint32_t n) {
  if (!ok_ || n == 0) return;
  // With a cap of 100 and 90 bytes held, 11 more are refused because only 10 are left. The second
  // test covers a length above the cap, where the subtraction would wrap.
  if (n > cap_ - length_ || length_ > cap_) {
    ok_ = false;
    return;
  }
  uint32_t need = length_ + n;
  if (need > capacity_) {
    // Held in 64 bits so that doubling cannot wrap. A first append of 200 bytes goes 64, 128, 256.
    uint64_t grown = capacity_ ? capacity_ : 64;
    while (grown < need) grown *= 2;
    // The cap still covers need, because the check above has compared them.
    if (grown > cap_) grown = cap_;
    // A fresh block is taken instead of a realloc, which could move the data and leave the old
    // bytes behind unwiped.
    uint8_t* moved = static_cast<uint8_t*>(ProcessHeapAlloc(static_cast<size_t>(grown)));
    if (!moved) {
      ok_ = false;
      return;
    }
    if (data_) {
      for (uint32_t i = 0; i < length_; ++i) moved[i] = data_[i];
      SecureZero(data_, capacity_);
      ProcessHeapFree(data_);
    }
    data_ = moved;
    capacity_ = static_cast<uint32_t>(grown);
  }
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < n; ++i) data_[length_ + i] = src[i];
  length_ = need;
}

void TdsBuffer::AppendU16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  Append(b, 2);
}

void TdsBuffer::AppendU32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  Append(b, 4);
}

// Fills in a field whose value was not known when its space was appended. It never extends the
// buffer: a position outside the written bytes is ignored, including one so high that at + 2 wraps
// to a small number.
void TdsBuffer::PutU16At(uint32_t at, uint16_t v) {
  if (at + 2 > length_ || at + 2 < at) return;
  data_[at] = static_cast<uint8_t>(v);
  data_[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The four-byte form of PutU16At, also little-endian: 0x74000004 is stored as 04 00 00 74.
void TdsBuffer::PutU32At(uint32_t at, uint32_t v) {
  if (at + 4 > length_ || at + 4 < at) return;
  for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- UTF-16 ----

namespace {

void AppendUnit(TdsBuffer* out, uint32_t unit) { out->AppendU16(static_cast<uint16_t>(unit)); }

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Converts leniently: ill-formed input becomes U+FFFD and does not fail the call. An empty result
// stands for empty input, too much input or no memory, so callers compare it with whether the text
// was empty. For example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, written as E9 00.
ZByteArray Utf8ToUtf16LeBytes(const char* text, int length) {
  if (!text || length <= 0 || length > 0x1FFFFFFF) return ZByteArray();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  TdsBuffer out(0x7FFFFFFE);
  int i = 0;
  while (i < length) {
    uint8_t b = p[i];
    int need = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      AppendUnit(&out, b);
      ++i;
      continue;
    }
    if (b >= 0xC0 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF7) {
      need = 3;
      cp = b & 0x07;
    } else {
      AppendUnit(&out, 0xFFFD);  // stray continuation or invalid lead
      ++i;
      continue;
    }
    // The length test comes first and gates the loop, so no byte past the end is read.
    bool complete = (length - i - 1) >= need;
    for (int k = 1; complete && k <= need; ++k) {
      if (!IsContinuation(p[i + k])) complete = false;
    }
    if (!complete) {
      AppendUnit(&out, 0xFFFD);  // truncated sequence: one byte consumed
      // Only the lead byte is skipped, so a good character behind it survives: E2 41 gives U+FFFD
      // and then A.
      ++i;
      continue;
    }
    for (int k = 1; k <= need; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    // Indexed by the number of continuation bytes: the smallest code point that needs that many.
    // C0 80 decodes to 0, below 0x80, and is rejected as overlong.
    static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    i += need + 1;
    if (cp < kMinimum[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      AppendUnit(&out, 0xFFFD);  // overlong, surrogate or out of range: whole sequence
    } else if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      AppendUnit(&out, 0xD800 + (cp >> 10));
      AppendUnit(&out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendUnit(&out, cp);
    }
  }
  if (!out.Ok() || out.Length() > static_cast<uint32_t>(ZByteArray::kMaxSize)) return ZByteArray();
  ZByteArray bytes(out.Data(), static_cast<int>(out.Length()));
  return bytes;  // the buffer wipes itself
}

// The count is in 16-bit units, not bytes, so the caller must have checked that 2 * units bytes
// are there. An empty string comes back for no input and also when memory runs out.
ZString Utf16LeToUtf8(const uint8_t* bytes, int units) {
  ZString out("");
  if (!bytes || units <= 0) return out;
  char* buffer = static_cast<char*>(ProcessHeapAlloc(static_cast<size_t>(units) * 3 + 1));
  if (!buffer) return ZString();
  int w = 0;
  for (int i = 0; i < units; ++i) {
    uint32_t cp = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    // The index test keeps the low half from being read past the end. D83D DE00 joins to 0x10000 +
    // 0xF400 + 0x200 = 0x1F600, and the extra step of i uses up the second unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
      uint32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A pair takes 4 bytes for its 2 units, any other unit at most 3, so
    // the buffer's 3 bytes a unit always suffice. A zero unit stays a zero
    // byte (EncodeUtf8 writes it but counts none).
    int n = EncodeUtf8(cp, buffer + w);
    w += n > 0 ? n : 1;
  }
  out = ZString(buffer, w);
  SecureZero(buffer, static_cast<size_t>(units) * 3 + 1);
  ProcessHeapFree(buffer);
  return out;
}


// ---- TYPE_INFO and values ----

namespace {

// Type bytes.
enum : uint8_t {
  kNull = 0x1F, kTinyInt = 0x30, kBit = 0x32, kSmallInt = 0x34, kInt = 0x38, kSmallDateTime = 0x3A,
  kReal = 0x3B, kDateTime = 0x3D, kFloat = 0x3E, kBigInt = 0x7F, kDateN = 0x28, kGuid = 0x24, kIntN = 0x26,
  kBitN = 0x68, kFltN = 0x6D, kDecimalN = 0x6A, kNumericN = 0x6C, kBigVarBinary = 0xA5, kBigBinary = 0xAD,
  kBigVarChar = 0xA7, kBigChar = 0xAF, kNVarChar = 0xE7, kNChar = 0xEF,
};

// True when n bytes remain at pos. Comparing against length - pos avoids a sum that could wrap for
// a large n taken from the wire; n = 0 exactly at the end is allowed.
bool Have(uint32_t length, uint32_t pos, uint32_t n) { return pos <= length && n <= length - pos; }

// Little-endian, for n up to 8: bytes 2C 01 give 300. Going byte by byte means p needs no
// alignment.
uint64_t ReadLe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Size of a value whose type alone fixes it. -1 says the value carries its own length, while 0 is
// a real answer for kNull, so callers must test for >= 0.
int FixedSize(uint8_t type) {
  switch (type) {
    case kNull: return 0;
    case kTinyInt: case kBit: return 1;
    case kSmallInt: return 2;
    case kInt: case kSmallDateTime: case kReal: return 4;
    case kDateTime: case kFloat: case kBigInt: return 8;
    default: return -1;
  }
}

void AppendHex(ZString* out, const uint8_t* p, uint32_t n) {
  static const char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < n; ++i) {
    char pair[2] = {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
    out->AppendN(pair, 2);
  }
}

// One byte is unsigned and the wider sizes are signed: FF gives 255, FF FF gives -1. Any other n
// is read as eight bytes, so the caller must let only 1, 2, 4 or 8 through.
ZString IntegerText(const uint8_t* p, int n) {
  ZString text;
  if (n == 1) text.Format("%u", static_cast<unsigned>(p[0]));
  else if (n == 2) text.Format("%d", static_cast<int>(static_cast<int16_t>(ReadLe(p, 2))));
  else if (n == 4) text.Format("%d", static_cast<int>(static_cast<int32_t>(ReadLe(p, 4))));
  else text.Format("%lld", static_cast<long long>(ReadLe(p, 8)));
  return text;
}

ZString FloatText(const uint8_t* p, int n) {
  ZString text;
  if (n == 4) {
    uint32_t bits = static_cast<uint32_t>(ReadLe(p, 4));
    float f;
    // Copying the bits avoids reading the value through a pointer of another type, which the
    // language does not allow.
    __builtin_memcpy(&f, &bits, 4);
    text.Format("%g", static_cast<double>(f));
  } else {
    uint64_t bits = ReadLe(p, 8);
    double d;
    __builtin_memcpy(&d, &bits, 8);
    text.Format("%g", d);
  }
  return text;
}

// Sign byte 0 is negative; the magnitude is little-endian.
ZString DecimalText(const uint8_t* p, int n, uint8_t scale) {
  uint8_t mag[16] = {};
  int m = n - 1;
  for (int i = 0; i < m && i < 16; ++i) mag[i] = p[1 + i];
  // Sixteen magnitude bytes hold at most 39 decimal digits, so 48 places are enough.
  char digits[48];
  int count = 0;
  bool zero = true;
  for (int i = 0; i < 16; ++i) {
    if (mag[i]) zero = false;
  }
  if (zero) {
    digits[count++] = '0';
  } else {
    // Each pass divides the whole magnitude by ten from its top byte down, and the remainder is
    // the next digit. For 39 30 (12345) the top byte 48 gives 4, remainder 8; then 8 * 256 + 57 =
    // 2105 gives 210, remainder 5. The digit is 5, and 4 * 256 + 210 = 1234 is left.
    for (;;) {
      bool any = false;
      uint32_t rem = 0;
      for (int i = 15; i >= 0; --i) {
        uint32_t cur = (rem << 8) | mag[i];
        mag[i] = static_cast<uint8_t>(cur / 10);
        rem = cur % 10;
        if (mag[i]) any = true;
      }
      digits[count++] = static_cast<char>('0' + rem);
      if (!any) break;
    }
  }
  ZString text("");
  // Zero never gets a minus, whatever its sign byte says.
  if (p[0] == 0 && !zero) text.AppendChar('-');
  // digits are least significant first
  if (scale == 0) {
    for (int i = count - 1; i >= 0; --i) text.AppendChar(digits[i]);
  } else if (scale < count) {
    // The point goes in front of the last scale digits: 12345 with scale 2 prints 123.45.
    for (int i = count - 1; i >= 0; --i) {
      if (i == scale - 1) text.AppendChar('.');
      text.AppendChar(digits[i]);
    }
  } else {
    // Too few digits to reach the point, so zeros fill the gap: 5 with scale 3 gives 0.005, and
    // zero with scale 2 gives 0.00.
    text.AppendCStr("0.");
    for (int i = 0; i < scale - count; ++i) text.AppendChar('0');
    for (int i = count - 1; i >= 0; --i) text.AppendChar(digits[i]);
  }
  return text;
}

// A PLP value: 8-byte total (all ones = NULL), then chunks until a zero
// chunk length. The bytes go to *gathered.
bool ReadPlp(const uint8_t* data, uint32_t length, uint32_t* pos, TdsBuffer* gathered, bool* isNull) {
  if (!Have(length, *pos, 8)) return false;
  uint64_t total = ReadLe(data + *pos, 8);
  *pos += 8;
  // The total serves only for this NULL test; the size of the value comes from its chunks. Chunks
  // of 3 and 2 bytes followed by a zero length gather 5 bytes.
  if (total == ~0ull) {
    *isNull = true;
    return true;
  }
  for (;;) {
    if (!Have(length, *pos, 4)) return false;
    uint32_t chunk = static_cast<uint32_t>(ReadLe(data + *pos, 4));
    *pos += 4;
    if (chunk == 0) return true;
    if (!Have(length, *pos, chunk)) return false;
    // gathered never exceeds kTdsMaxPlp, so the subtraction cannot wrap.
    if (chunk > kTdsMaxPlp - gathered->Length()) return false;
    gathered->Append(data + *pos, chunk);
    if (!gathered->Ok()) return false;
    *pos += chunk;
  }
}

}  // namespace

// Reads a column's type byte and the descriptor bytes that belong to it. It has to consume exactly
// the right number, because the column name follows directly with no marker between. An unlisted
// type is refused for that reason: its descriptor cannot be measured here.
bool TdsParseTypeInfo(const uint8_t* data, uint32_t length, uint32_t* pos, TdsTypeInfo* info) {
  if (!Have(length, *pos, 1)) return false;
  *info = TdsTypeInfo();
  info->type = data[(*pos)++];
  switch (info->type) {
    // kDateN stands with the fixed types because nothing follows its type byte, yet its values do
    // carry a length byte.
    case kNull: case kTinyInt: case kBit: case kSmallInt: case kInt: case kSmallDateTime: case kReal:
    case kDateTime: case kFloat: case kBigInt: case kDateN:
      return true;
    case kGuid: case kIntN: case kBitN: case kFltN:
      if (!Have(length, *pos, 1)) return false;
      info->maxLength = data[(*pos)++];
      info->hasLength = true;
      return true;
    case kDecimalN: case kNumericN:
      if (!Have(length, *pos, 3)) return false;
      info->maxLength = data[*pos];
      info->precision = data[*pos + 1];
      info->scale = data[*pos + 2];
      info->hasLength = true;
      *pos += 3;
      return true;
    case kBigVarBinary: case kBigBinary:
      if (!Have(length, *pos, 2)) return false;
      info->maxLength = static_cast<uint16_t>(ReadLe(data + *pos, 2));
      info->hasLength = true;
      *pos += 2;
      return true;
    case kBigVarChar: case kBigChar: case kNVarChar: case kNChar:
      // maximum length, then a 5-byte collation that text never needs here
      if (!Have(length, *pos, 7)) return false;
      // A maximum of 0xFFFF tells TdsValueToText that the values come in chunks.
      info->maxLength = static_cast<uint16_t>(ReadLe(data + *pos, 2));
      info->hasLength = true;
      info->isUnicode = info->type == kNVarChar || info->type == kNChar;
      *pos += 7;
      return true;
    default:
      return false;  // MONEY, DATETIMN, TIMEN, TEXT, XML, ... are not read
  }
}

// Values come in three shapes: a size fixed by the type, a one-byte length where 0 means NULL, and
// a two-byte length where 0xFFFF means NULL, with the chunked form for columns of unlimited size.
// False means the position can no longer be relied on, so the caller must stop reading. The info
// must be the one parsed for this column.
bool TdsValueToText(const uint8_t* data, uint32_t length, uint32_t* pos, const TdsTypeInfo& info, ZString* text,
                    bool* isNull) {
  *text = ZString("");
  *isNull = false;
  uint8_t type = info.type;
  int fixed = FixedSize(type);
  if (fixed >= 0) {
    if (!Have(length, *pos, static_cast<uint32_t>(fixed))) return false;
    const uint8_t* p = data + *pos;
    *pos += static_cast<uint32_t>(fixed);
    switch (type) {
      case kNull: *isNull = true; return true;
      case kTinyInt: case kSmallInt: case kInt: case kBigInt: *text = IntegerText(p, fixed); return true;
      case kBit: *text = p[0] ? "1" : "0"; return true;
      case kReal: case kFloat: *text = FloatText(p, fixed); return true;
      case kSmallDateTime:
        text->Format("smalldatetime(%u,%u)", static_cast<unsigned>(ReadLe(p, 2)), static_cast<unsigned>(ReadLe(p + 2, 2)));
        return true;
      case kDateTime:
        // The two raw counts are printed, not a calendar date. The first is signed because days
        // before the base date are negative.
        text->Format("datetime(%d,%u)", static_cast<int>(static_cast<int32_t>(ReadLe(p, 4))),
                     static_cast<unsigned>(ReadLe(p + 4, 4)));
        return true;
    }
    return false;
  }
  switch (type) {
    case kIntN: case kBitN: case kFltN: case kGuid: case kDateN: case kDecimalN: case kNumericN: {
      if (!Have(length, *pos, 1)) return false;
      uint32_t n = data[(*pos)++];
      if (n == 0) {
        *isNull = true;
        return true;
      }
      if (!Have(length, *pos, n)) return false;
      const uint8_t* p = data + *pos;
      *pos += n;
      if (type == kIntN) {
        // IntegerText would read any other size as eight bytes, possibly past the value.
        if (n != 1 && n != 2 && n != 4 && n != 8) return false;
        *text = IntegerText(p, static_cast<int>(n));
      } else if (type == kBitN) {
        *text = p[0] ? "1" : "0";
      } else if (type == kFltN) {
        if (n != 4 && n != 8) return false;
        *text = FloatText(p, static_cast<int>(n));
      } else if (type == kGuid) {
        if (n == 16) {
          for (int i = 0; i < 16; ++i) {
            AppendHex(text, p + i, 1);
            if (i == 3 || i == 5 || i == 7 || i == 9) text->AppendChar('-');
          }
        } else {
          AppendHex(text, p, n);
        }
      } else if (type == kDateN) {
        AppendHex(text, p, n);
      } else {
        // 17 is the sign byte plus the 16 magnitude bytes DecimalText can hold.
        if (n > 17 || info.scale > 38) return false;
        *text = DecimalText(p, static_cast<int>(n), info.scale);
      }
      return true;
    }
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar: {
      TdsBuffer gathered(kTdsMaxPlp);
      const uint8_t* bytes = nullptr;
      uint32_t n = 0;
      if (info.maxLength == 0xFFFF) {
        if (!ReadPlp(data, length, pos, &gathered, isNull)) return false;
        if (*isNull) return true;
        bytes = gathered.Data();
        n = gathered.Length();
      } else {
        if (!Have(length, *pos, 2)) return false;
        n = static_cast<uint32_t>(ReadLe(data + *pos, 2));
        *pos += 2;
        // A length of 0 is an empty value in this shape, not NULL.
        if (n == 0xFFFF) {
          *isNull = true;
          return true;
        }
        if (!Have(length, *pos, n)) return false;
        bytes = data + *pos;
        *pos += n;
      }
      if (type == kBigVarBinary || type == kBigBinary) {
        *text = "0x";
        // An empty binary value stays as the bare prefix.
        if (n > 0) AppendHex(text, bytes, n);
      } else if (info.isUnicode) {
        *text = Utf16LeToUtf8(bytes, static_cast<int>(n / 2));
      } else if (n > 0) {
        *text = ZString(reinterpret_cast<const char*>(bytes), static_cast<int>(n));
      }
      return true;  // gathered wipes itself
    }
    default:
      return false;
  }
}

// ---- token stream ----

namespace {

enum : uint8_t {
  kTokenColMetadata = 0x81, kTokenError = 0xAA, kTokenInfo = 0xAB, kTokenLoginAck = 0xAD,
  kTokenEnvChange = 0xE3, kTokenRow = 0xD1, kTokenNbcRow = 0xD2, kTokenDone = 0xFD, kTokenDoneProc = 0xFE,
  kTokenDoneInProc = 0xFF,
};

constexpr uint16_t kDoneCount = 0x10;

// Owns the type array, so TdsParseTokenStream frees it on whichever return it takes.
struct ColumnSet {
  TdsTypeInfo* types = nullptr;
  int32_t count = 0;
  ~ColumnSet() { delete[] types; }
};

// Works in local arrays and hands the types to columns only when the whole description has been
// read, so a failure leaves the previous types in place.
bool ReadColMetadata(const uint8_t* data, uint32_t length, uint32_t* pos, ColumnSet* columns,
                     ZMssqlResult* result) {
  if (!Have(length, *pos, 2)) return false;
  uint32_t count = static_cast<uint32_t>(ReadLe(data + *pos, 2));
  *pos += 2;
  if (count == 0xFFFF) {
    // No metadata: rows that follow have no columns to be read against.
    delete[] columns->types;
    columns->types = nullptr;
    columns->count = 0;
    return true;
  }
  if (count < 1 || count > static_cast<uint32_t>(kTdsMaxColumns)) return false;
  TdsTypeInfo* infos = new (std::nothrow) TdsTypeInfo[count];
  ZString* names = new (std::nothrow) ZString[count];
  uint32_t* typeBytes = new (std::nothrow) uint32_t[count];
  // A failed allocation skips the loop and meets the same cleanup as a parse error.
  bool ok = infos && names && typeBytes;
  for (uint32_t i = 0; ok && i < count; ++i) {
    // UserType (4) and Flags (2) are not needed to read values as text.
    if (!Have(length, *pos, 6)) {
      ok = false;
      break;
    }
    *pos += 6;
    if (!TdsParseTypeInfo(data, length, pos, &infos[i]) || !Have(length, *pos, 1)) {
      ok = false;
      break;
    }
    // One byte counts the name's UTF-16 units, so a name takes at most 510 bytes.
    uint32_t units = data[(*pos)++];
    if (!Have(length, *pos, units * 2)) {
      ok = false;
      break;
    }
    names[i] = Utf16LeToUtf8(data + *pos, static_cast<int>(units));
    typeBytes[i] = infos[i].type;
    *pos += units * 2;
  }
  if (ok) {
    result->SetColumns(names, typeBytes, count);
    // Comparing the counts is how a failure to store the columns is noticed.
    ok = result->ColumnCount() == count;
  }
  delete[] names;
  delete[] typeBytes;
  if (!ok) {
    delete[] infos;
    return false;
  }
  delete[] columns->types;
  columns->types = infos;
  columns->count = static_cast<int32_t>(count);
  return true;
}

bool ReadRow(const uint8_t* data, uint32_t length, uint32_t* pos, const ColumnSet& columns, bool nullBitmap,
             ZMssqlResult* result) {
  // Without column types the cells cannot be measured. This covers a row before any metadata and
  // one after the no-metadata marker.
  if (columns.count < 1) return false;
  const uint8_t* bitmap = nullptr;
  if (nullBitmap) {
    // One bit per column, rounded up to whole bytes: 10 columns take 2.
    uint32_t bytes = (static_cast<uint32_t>(columns.count) + 7) / 8;
    if (!Have(length, *pos, bytes)) return false;
    bitmap = data + *pos;
    *pos += bytes;
  }
  // Without a result the row is only walked over (a row counted, not kept).
  ZSqlRow* row = nullptr;
  if (result) {
    row = new (std::nothrow) ZSqlRow();
    if (!row || !row->Resize(static_cast<uint32_t>(columns.count))) {
      delete row;
      return false;
    }
  }
  ZString text;
  for (int32_t j = 0; j < columns.count; ++j) {
    // Bits run from the lowest up, so column 9 is bit 1 of byte 1. A cell marked here has no bytes
    // in the stream; reading one would take the next column's data.
    if (bitmap && (bitmap[j / 8] >> (j % 8)) & 1) continue;  // NULL, no data
    bool isNull = false;
    if (!TdsValueToText(data, length, pos, columns.types[j], &text, &isNull)) {
      delete row;
      return false;
    }
    if (row && !isNull) row->SetText(static_cast<uint32_t>(j), text.Data(), text.Length());
  }
  return !row || result->AppendRow(row);
}

// The walk stopped early. Past the row cap the rows held stand and the
// count so far is a lower bound; before it, the reply is refused.
bool CountedSoFar(ZMssqlResult* result, bool counting, uint64_t droppedRows) {
  if (!counting) return false;
  result->SetRowTotal(result->RowCount() + droppedRows, false);
  return true;
}

bool ReadErrorToken(const uint8_t* body, uint32_t n, bool isError, ZMssqlResult* result) {
  if (!isError || n <= 13) return true;
  // Number (4), State (1), Class (1), MsgText (16-bit units + UTF-16LE), then
  // server name, procedure name and line number, which are not shown.
  int32_t number = static_cast<int32_t>(ReadLe(body, 4));
  uint32_t units = static_cast<uint32_t>(ReadLe(body + 6, 2));
  // The subtracted 8 bytes are number, state, class and text length. n is above 13 here, so the
  // subtraction cannot wrap, and units * 2 stays far below 32 bits.
  if (units * 2 > n - 8) return true;
  result->SetError(number, Utf16LeToUtf8(body + 8, static_cast<int>(units)));
  return true;
}

}  // namespace

// True says that the bytes could be read, not that the statement succeeded: an ERROR token is
// recorded and the walk goes on, so callers must also ask the result for an error. Whatever the
// result held before is cleared first.
bool TdsParseTokenStream(const uint8_t* data, uint32_t length, ZMssqlResult* result, bool countPastCap) {
  result->Clear();
  ColumnSet columns;
  uint32_t pos = 0;
  uint64_t droppedRows = 0;
  bool counting = false;
  while (pos < length) {
    uint8_t token = data[pos++];
    switch (token) {
      case kTokenColMetadata:
        if (!ReadColMetadata(data, length, &pos, &columns, result)) {
          return CountedSoFar(result, counting, droppedRows);
        }
        // A new column description starts another row set, so rows dropped from the previous one
        // must not enter its total.
        counting = false;
        droppedRows = 0;
        break;
      case kTokenError:
      case kTokenInfo:
      case kTokenLoginAck:
      case kTokenEnvChange: {
        if (!Have(length, pos, 2)) return CountedSoFar(result, counting, droppedRows);
        uint32_t n = static_cast<uint32_t>(ReadLe(data + pos, 2));
        pos += 2;
        // The length lets all four kinds be stepped over alike; only the body of an ERROR token is
        // looked into.
        if (!Have(length, pos, n)) return CountedSoFar(result, counting, droppedRows);
        if (token == kTokenError) ReadErrorToken(data + pos, n, true, result);
        pos += n;
        break;
      }
      case kTokenRow:
      case kTokenNbcRow:
        // Set by the first row that finds the result full, so a reply of exactly kResultMaxRows
        // rows is not marked truncated.
        if (!counting && result->RowCount() >= kResultMaxRows) {
          result->SetTruncated(true);
          // Without counting, the walk ends here and the tokens behind this row stay unread.
          if (!countPastCap) return true;
          counting = true;
        }
        // Rows past the cap still have to be walked cell by cell, as a row token carries no length
        // of its own.
        if (!ReadRow(data, length, &pos, columns, token == kTokenNbcRow, counting ? nullptr : result)) {
          return CountedSoFar(result, counting, droppedRows);
        }
        if (counting) ++droppedRows;
        break;
      case kTokenDone:
      case kTokenDoneProc:
      case kTokenDoneInProc: {
        // Status (2), CurCmd (2), DoneRowCount (8)
        if (!Have(length, pos, 12)) return CountedSoFar(result, counting, droppedRows);
        uint16_t status = static_cast<uint16_t>(ReadLe(data + pos, 2));
        // The count is taken only when the status bit declares it valid; offset 4 skips the status
        // and command fields.
        if (status & kDoneCount) result->SetDoneRowCount(static_cast<int64_t>(ReadLe(data + pos + 4, 8)));
        pos += 12;
        break;
      }
      default:
        // ORDER, RETURNSTATUS, COLINFO, ... are not read
        return CountedSoFar(result, counting, droppedRows);
    }
  }
  // The walk reached the end of the reply, so held plus dropped rows is the exact total.
  if (counting) result->SetRowTotal(result->RowCount() + droppedRows, true);
  return true;
}

// ---- requests ----

ZByteArray TdsBuildPrelogin() {
  // Offsets count from the start of this payload. Three entries of 5 bytes and the terminator take
  // 16, so the version data starts at 16 and the encryption byte at 16 + 6 = 22. Another entry
  // would shift every offset by 5.
  static const uint8_t kPrelogin[23] = {
      0x00, 0x00, 0x10, 0x00, 0x06,        // VERSION at 16, 6 bytes
      0x01, 0x00, 0x16, 0x00, 0x01,        // ENCRYPTION at 22, 1 byte
      0x02, 0x00, 0x17, 0x00, 0x00,        // INSTOPT at 23, empty
      0xFF,                                // terminator
      0x09, 0x00, 0x00, 0x00, 0x00, 0x00,  // version 9.0.0.0, sub-build 0
      0x02,                                // ENCRYPT_NOT_SUP
  };
  return ZByteArray(kPrelogin, sizeof kPrelogin);
}

// Walks the 5-byte option entries up to the 0xFF terminator or the end of the reply. Offsets and
// lengths here are big-endian, unlike those in the token stream. A reply without a readable
// encryption option counts as not requiring TLS.
bool TdsPreloginRequiresTls(const uint8_t* reply, uint32_t length) {
  uint32_t pos = 0;
  while (Have(length, pos, 5) && reply[pos] != 0xFF) {
    uint8_t token = reply[pos];
    uint32_t offset = (static_cast<uint32_t>(reply[pos + 1]) << 8) | reply[pos + 2];
    uint32_t n = (static_cast<uint32_t>(reply[pos + 3]) << 8) | reply[pos + 4];
    // The offset is the server's own figure, so it is checked against the reply before use.
    if (token == 0x01 && n > 0 && Have(length, offset, n)) {
      uint8_t value = reply[offset];
      if (value == 1 || value == 3) return true;  // ENCRYPT_ON, ENCRYPT_REQ
    }
    pos += 5;
  }
  return false;
}

// Returns 1 when *out holds the message, 0 for a field that is too long and -1 when memory runs
// out. The fixed part is appended as zeros first and filled in later, since offsets and total
// length are known only once the variable data is in place.
int TdsBuildLogin7(const ZString& user, const ZString& password, const ZString& database, ZByteArray* out) {
  // These lengths are UTF-8 bytes. A byte yields at most one UTF-16 unit, so the limit holds for
  // the converted fields as well.
  if (user.Length() > kTdsMaxLoginField || password.Length() > kTdsMaxLoginField ||
      database.Length() > kTdsMaxLoginField) {
    return 0;
  }
  static const char kHost[] = "client";
  static const char kApp[] = "Zulvar";
  static const char kInterface[] = "Zulvar-ZMSSQL";
  ZByteArray host = Utf8ToUtf16LeBytes(kHost, sizeof kHost - 1);
  ZByteArray userBytes = Utf8ToUtf16LeBytes(user.Data(), user.Length());
  ZByteArray pwBytes = Utf8ToUtf16LeBytes(password.Data(), password.Length());
  ZByteArray app = Utf8ToUtf16LeBytes(kApp, sizeof kApp - 1);
  ZByteArray iface = Utf8ToUtf16LeBytes(kInterface, sizeof kInterface - 1);
  ZByteArray db = Utf8ToUtf16LeBytes(database.Data(), database.Length());
  // Without this check a failed conversion would send the login with an empty password.
  if (!password.IsEmpty() && pwBytes.Size() == 0) return -1;
  if (pwBytes.Size() > 0) {
    pwBytes.MakeUnique();
    uint8_t* w = pwBytes.MutableData();
    for (int i = 0; i < pwBytes.Size(); ++i) {
      uint8_t b = w[i];
      // The form LOGIN7 requires: swap the two halves of the byte, then XOR. The letter a, 0x61,
      // becomes 0x16 and then 0xB3. It can be undone, so the buffer is still wiped below.
      w[i] = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    }
  }
  TdsBuffer msg;
  uint8_t fixed[kTdsLogin7FixedBytes] = {};
  msg.Append(fixed, sizeof fixed);
  // Variable data in order: host, user, password, app, server (empty),
  // interface, language (empty), database.
  const ZByteArray* fields[8] = {&host, &userBytes, &pwBytes, &app, nullptr, &iface, nullptr, &db};
  // Where each field's offset and length pair sits in the fixed part, in the same order as fields.
  // An empty field still gets its current offset, with length 0.
  static const uint32_t kPairAt[8] = {36, 40, 44, 48, 52, 60, 64, 68};
  for (int f = 0; f < 8; ++f) {
    uint32_t at = msg.Length();
    int bytes = fields[f] ? fields[f]->Size() : 0;
    // The offset is in bytes from the start of the message but the length is in UTF-16 units: the
    // host name client takes 12 bytes and is entered as 6.
    msg.PutU16At(kPairAt[f], static_cast<uint16_t>(at));
    msg.PutU16At(kPairAt[f] + 2, static_cast<uint16_t>(bytes / 2));
    if (bytes > 0) msg.Append(fields[f]->Data(), static_cast<uint32_t>(bytes));
  }
  pwBytes.Wipe();
  if (!msg.Ok()) return -1;
  msg.PutU32At(0, msg.Length());
  msg.PutU32At(4, 0x74000004);  // TDS 7.4
  msg.PutU32At(8, kTdsMaxPacket);
  msg.PutU32At(12, 0x01000000);  // client program version
  uint8_t flags[4] = {0xE0, 0x03, 0x00, 0x00};  // fUseDB|fDatabase|fSetLang, fLanguage|fODBC
  for (int i = 0; i < 4; ++i) const_cast<uint8_t*>(msg.Data())[24 + i] = flags[i];
  msg.PutU32At(32, 0x00000409);  // client LCID
  ZByteArray built(msg.Data(), static_cast<int>(msg.Length()));
  // A shorter copy means its allocation failed.
  if (built.Size() != static_cast<int>(msg.Length())) return -1;
  *out = built;
  built.Wipe();
  return 1;
}

// Puts a header block in front of the SQL text: 4 + 2 + 8 + 4 = 18 bytes for the one header, and
// 22 with the total itself. When the text cannot be converted it returns false with nothing
// appended and out still Ok(), which callers use to choose their error text.
bool TdsBuildBatch(const ZString& sql, TdsBuffer* out) {
  ZByteArray text = Utf8ToUtf16LeBytes(sql.Data(), sql.Length());
  if (!sql.IsEmpty() && text.Size() == 0) return false;
  out->AppendU32(22);           // TotalLength of ALL_HEADERS
  out->AppendU32(18);           // HeaderLength
  out->AppendU16(0x0002);       // transaction descriptor
  uint8_t descriptor[8] = {};   // no transaction
  out->Append(descriptor, 8);
  out->AppendU32(1);            // outstanding requests
  if (text.Size() > 0) out->Append(text.Data(), static_cast<uint32_t>(text.Size()));
  text.Wipe();
  return out->Ok();
}

// Looks only at the last 13 bytes, the size of a DONE token: 1 for the token, 2 status, 2 command
// and 8 row count. On false *status is left as it was.
bool TdsFinalDone(const uint8_t* data, uint32_t length, uint16_t* status) {
  constexpr uint32_t kDoneBytes = 13;
  if (!data || length < kDoneBytes || data[length - kDoneBytes] != kTokenDone) return false;
  *status = static_cast<uint16_t>(data[length - kDoneBytes + 1] | (data[length - kDoneBytes + 2] << 8));
  return true;
}

// Cuts a payload into packets, and only the last has the end bit set. One byte more than
// kTdsMaxPacketPayload gives a full packet with status 0 and then a packet of total length 9 with
// status 1. The id continues from the caller's value and wraps from 255 to 0.
bool TdsFrameMessage(uint8_t type, const uint8_t* payload, uint32_t length, uint8_t* packetId, TdsBuffer* out) {
  uint32_t pos = 0;
  // The body runs once even for an empty payload, which yields a single packet with only a header.
  do {
    uint32_t piece = length - pos > static_cast<uint32_t>(kTdsMaxPacketPayload) ? kTdsMaxPacketPayload : length - pos;
    bool last = pos + piece == length;
    uint32_t total = piece + kTdsHeaderBytes;
    uint8_t header[kTdsHeaderBytes] = {type, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(total >> 8),
                                       static_cast<uint8_t>(total), 0, 0, *packetId, 0};
    out->Append(header, kTdsHeaderBytes);
    if (piece > 0) out->Append(payload + pos, piece);
    *packetId = static_cast<uint8_t>(*packetId + 1);
    pos += piece;
  } while (pos < length);
  return out->Ok();
}

}  // namespace zulvar

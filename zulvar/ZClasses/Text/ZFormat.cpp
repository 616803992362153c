// The printf engine: format + arguments -> list of rendered segments.
//
// Memory: the list head carries a small arena. Segments, and the texts they
// own, are carved from it while it has room and come from ZAlloc after that;
// an owned text always sits right behind its segment, so freeing a segment
// frees its text. A typical format costs a single allocation (none when the
// caller lends the head its own scratch block, see ParseInScratch).
#include "ZClasses/Text/ZFormat.h"

#include <cmath>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Text/ZFloatText.h"
#include "ZClasses/Text/ZIntText.h"

namespace zulvar {

namespace {

// The head's own flags field: the block is the caller's, never freed here.
constexpr int32_t kHeadInScratch = 1;
// Carved sizes are rounded up to this, so the next segment in the arena starts aligned.
constexpr size_t kAlign = alignof(ZFormatSegment);
constexpr int kDefaultFloatPrecision = 6;
// The block Parse allocates: the head and an arena for the usual handful of
// segments (a pool-sized block, so one cheap allocation).
constexpr size_t kListBlockBytes = 1024;

// The head is the first member, so a pointer to a list's head is also a pointer to its block;
// Block depends on that. The arena is the rest of the same memory, with arenaPos at its next
// unused byte.
struct alignas(16) ListBlock {
  ZFormatSegment head;
  char* arenaPos;
  char* arenaEnd;
  char* arenaBegin;
  int heapSegments;  // segments that came from ZAlloc (Free walks only then)
  // Set once any step fails; Parse then frees the list and returns null.
  bool failed;
};

// The mask works because an alignment is a power of two: with kAlign 8, 41 becomes 48 and 48 stays
// 48.
inline size_t AlignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Valid only for a head set up by InitList; other segments have no block around them.
inline ListBlock* Block(ZFormatSegment* head) { return reinterpret_cast<ListBlock*>(head); }

// The head keeps its tail segment in its text field.
inline ZFormatSegment* Tail(const ZFormatSegment* head) {
  // In an empty list the head is its own tail (InitList sees to that), so Link can write the first
  // segment to next without a special case.
  return reinterpret_cast<ZFormatSegment*>(head->text);
}
inline void SetTail(ZFormatSegment* head, ZFormatSegment* s) {
  head->text = reinterpret_cast<char*>(s);
}

// Segments carry no mark of their origin; this range test is what tells carved ones from those
// that must go back to ZFree.
bool InArena(const ListBlock* b, const void* p) {
  const char* c = static_cast<const char*>(p);
  return c >= b->arenaBegin && c < b->arenaEnd;
}

// A new segment with room for textBytes bytes of owned text right behind it.
// The segment is not linked yet.
ZFormatSegment* NewSegment(ListBlock* b, int32_t kind, size_t textBytes) {
  // The ZAlloc branch below asks for the unrounded size, as no segment follows in that block.
  const size_t need = AlignUp(sizeof(ZFormatSegment) + textBytes);
  ZFormatSegment* s;
  if (static_cast<size_t>(b->arenaEnd - b->arenaPos) >= need) {
    s = reinterpret_cast<ZFormatSegment*>(b->arenaPos);
    b->arenaPos += need;
  } else {
    s = static_cast<ZFormatSegment*>(ZAlloc(sizeof(ZFormatSegment) + textBytes));
    if (!s) {
      // Callers just return on null: the flag ends the loop in ParseList, which then frees the
      // list.
      b->failed = true;
      return nullptr;
    }
    ++b->heapSegments;
  }
  s->kind = kind;
  // Null when no bytes are asked for: AddBorrowed then sets its own pointer, while an empty number
  // such as "%.0d" of 0 keeps null with length 0.
  s->text = textBytes ? reinterpret_cast<char*>(s + 1) : nullptr;
  s->length = 0;
  s->flags = 0;
  s->width = 0;
  s->precision = -1;
  s->value.i = 0;
  s->next = nullptr;
  return s;
}

void FreeSegment(ListBlock* b, ZFormatSegment* s) {
  if (!InArena(b, s)) ZFree(s);
}

// Links s with its final length, giving unused arena room back when s was
// the last one carved. Refuses (and fails the list) past the total limit.
bool Link(ListBlock* b, ZFormatSegment* s, int32_t length, size_t reserved) {
  ZFormatSegment* head = &b->head;
  // Subtracting from the limit, instead of adding the two lengths, cannot overflow, since the
  // running total stays within kMaxTotal. The segment is not linked yet, so it is freed here; Free
  // would not reach it.
  if (length > ZFormat::kMaxTotal - head->length) {
    b->failed = true;
    FreeSegment(b, s);
    return false;
  }
  if (reserved > 0 && InArena(b, s)) {
    char* end = reinterpret_cast<char*>(s) + AlignUp(sizeof(ZFormatSegment) + reserved);
    // Only the last carved segment ends at arenaPos; moving the position back for an earlier one
    // would hand out memory in use. reserved must be the size given to Reserve, or the ends do not
    // match.
    if (end == b->arenaPos) {
      b->arenaPos = reinterpret_cast<char*>(s) + AlignUp(sizeof(ZFormatSegment) + length);
    }
  }
  s->length = length;
  Tail(head)->next = s;
  SetTail(head, s);
  head->length += length;
  return true;
}

// A segment that points at text it does not own (the format, "%", "(null)",
// or a string argument printed as it is).
void AddBorrowed(ListBlock* b, int32_t kind, const char* text, size_t length) {
  // Compared as size_t before the cast to int32_t below, so a huge length cannot wrap to a small
  // or negative one.
  if (length > static_cast<size_t>(ZFormat::kMaxTotal)) {
    b->failed = true;
    return;
  }
  ZFormatSegment* s = NewSegment(b, kind, 0);
  if (!s) return;
  // Only the pointer is kept, so the format and borrowed string arguments must stay valid and
  // unchanged until the list has been copied out.
  s->text = const_cast<char*>(text);
  Link(b, s, static_cast<int32_t>(length), 0);
}

// Owned text of up to bytes; the caller writes it and calls Link.
ZFormatSegment* Reserve(ListBlock* b, int32_t kind, size_t bytes) {
  if (bytes > static_cast<size_t>(ZFormat::kMaxTotal)) {
    b->failed = true;
    return nullptr;
  }
  return NewSegment(b, kind, bytes);
}

// A count of 0 or less writes nothing, so callers can pass a computed difference, or a null p for
// an empty segment. Returns the position after the last byte written, as Put does.
inline char* Fill(char* p, char c, int n) {
  if (n > 0) {
    std::memset(p, c, static_cast<size_t>(n));
    p += n;
  }
  return p;
}

inline char* Put(char* p, const char* s, int n) {
  if (n > 0) {
    std::memcpy(p, s, static_cast<size_t>(n));
    p += n;
  }
  return p;
}

// Touches ASCII letters only, so it does not depend on the locale and leaves digits, signs and
// spaces alone.
void UpperCase(char* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 32);
  }
}

// Integer layout: spaces, prefix, zero padding, precision zeros, digits,
// trailing spaces.
void PadDigits(ListBlock* b, int32_t kind, const char* prefix, int prefixLen, const char* digits,
               int count, int flags, int width, int precision, bool upper) {
  // Precision is a minimum for the digits, width one for the whole field: "%#06x" of 255 has a
  // prefix of 2 and 2 digits, so body is 4 and field 6, and two zeros go in between: "0x00ff".
  const int minDigits = precision > count ? precision : count;
  const int body = prefixLen + minDigits;
  const int field = width > body ? width : body;
  ZFormatSegment* s = Reserve(b, kind, static_cast<size_t>(field));
  if (!s) return;
  const bool left = (flags & ZFormat::kLeft) != 0;
  // Left alignment or a given precision cancels the '0' flag, as in C: "%06.3d" of 5 gives three
  // spaces and "005".
  const bool zeroPad = (flags & ZFormat::kZero) && !left && precision < 0;
  char* p = s->text;
  if (!left && !zeroPad) p = Fill(p, ' ', field - body);
  p = Put(p, prefix, prefixLen);
  if (zeroPad) p = Fill(p, '0', field - body);
  p = Fill(p, '0', minDigits - count);
  p = Put(p, digits, count);
  if (left) p = Fill(p, ' ', field - body);
  // Reaches the prefix as well, which is how "%#B" turns "0b" into "0B".
  if (upper) UpperCase(s->text, field);
  s->flags = flags;
  s->width = width;
  s->precision = precision;
  Link(b, s, field, static_cast<size_t>(field));
}

// Number text (floats): a leading '-' is the sign, else '+' or ' ' by flag;
// zero padding only when a digit follows the sign, so inf/nan never get it.
void PadNumberText(ListBlock* b, int32_t kind, const char* text, int len, int flags, int width) {
  // The sign is split from the text so that zeros can go between it and the digits: "%08.2f" of
  // -3.5 has body 5 and field 8, giving "-0003.50".
  char sign = 0;
  if (len > 0 && text[0] == '-') {
    sign = '-';
    ++text;
    --len;
  } else if (flags & ZFormat::kPlus) {
    sign = '+';
  } else if (flags & ZFormat::kSpace) {
    sign = ' ';
  }
  const int body = (sign ? 1 : 0) + len;
  const int field = width > body ? width : body;
  ZFormatSegment* s = Reserve(b, kind, static_cast<size_t>(field));
  if (!s) return;
  char* p = s->text;
  const bool left = (flags & ZFormat::kLeft) != 0;
  if (left) {
    if (sign) *p++ = sign;
    p = Put(p, text, len);
    p = Fill(p, ' ', field - body);
  } else if ((flags & ZFormat::kZero) && len > 0 && text[0] >= '0' && text[0] <= '9') {
    if (sign) *p++ = sign;
    p = Fill(p, '0', field - body);
    p = Put(p, text, len);
  } else {
    p = Fill(p, ' ', field - body);
    if (sign) *p++ = sign;
    p = Put(p, text, len);
  }
  s->flags = flags;
  s->width = width;
  Link(b, s, field, static_cast<size_t>(field));
}

// Stands in for a surrogate without its partner, which has no valid UTF-8 form.
constexpr uint32_t kReplacement = 0xFFFD;

inline bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// ---- Argument reading ----------------------------------------------------

inline uint64_t ReadUnsigned(va_list* ap, int flags) {
  if (flags & ZFormat::k64Bit) return static_cast<uint64_t>(va_arg(*ap, long long));
  // Arguments narrower than int arrive promoted, so they are read as int and cut back: "%hhu" of
  // 300 gives 44. kLong is not tested, so "%ld" takes an int as well; a 64-bit argument needs a
  // modifier that sets k64Bit.
  const unsigned v = static_cast<unsigned>(va_arg(*ap, int));
  if (flags & ZFormat::kChar8) return static_cast<uint8_t>(v);
  if (flags & ZFormat::kShort) return static_cast<uint16_t>(v);
  return v;
}

inline int64_t ReadSigned(va_list* ap, int flags) {
  if (flags & ZFormat::k64Bit) return va_arg(*ap, long long);
  const int v = va_arg(*ap, int);
  // The narrowing cast brings the sign back: "%hhd" of 200 gives -56.
  if (flags & ZFormat::kChar8) return static_cast<int8_t>(v);
  if (flags & ZFormat::kShort) return static_cast<int16_t>(v);
  return v;
}

// ---- Conversions -----------------------------------------------------------

void RenderSigned(ListBlock* b, va_list* ap, int flags, int width, int precision) {
  const int64_t v = ReadSigned(ap, flags);
  // Negating as unsigned also works for the lowest int64_t, where -v would overflow; the magnitude
  // is then 9223372036854775808.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[kMaxDecimalDigits64];
  char* end = buf + sizeof buf;
  int count = 0;
  const char* digits = end;
  // Zero with precision 0 has no digits, as in C; count stays 0, but a sign or padding can still
  // be printed.
  if (!(precision == 0 && v == 0)) digits = FormatUInt64Digits(end, magnitude, &count);
  char sign = v < 0 ? '-' : (flags & ZFormat::kPlus) ? '+' : (flags & ZFormat::kSpace) ? ' ' : 0;
  // The common "%d": no layout at all.
  if (width == 0 && precision < 0) {
    ZFormatSegment* s = Reserve(b, ZFormat::kSigned, static_cast<size_t>(count + 1));
    if (!s) return;
    char* p = s->text;
    if (sign) *p++ = sign;
    p = Put(p, digits, count);
    s->flags = flags;
    s->value.i = v;
    Link(b, s, static_cast<int32_t>(p - s->text), static_cast<size_t>(count + 1));
    return;
  }
  PadDigits(b, ZFormat::kSigned, &sign, sign ? 1 : 0, digits, count, flags, width, precision, false);
}

void RenderUnsigned(ListBlock* b, va_list* ap, char conv, int flags, int width, int precision) {
  const uint64_t v = ReadUnsigned(ap, flags);
  // Sized for the longest case, 64 binary digits; octal takes at most 22 and one more for '#'.
  char buf[64];
  char* end = buf + sizeof buf;
  int count = 0;
  const char* digits = end;
  const char* prefix = nullptr;
  int prefixLen = 0;
  bool upper = false;
  int32_t kind = ZFormat::kUnsigned;
  const bool alt = (flags & ZFormat::kAlternate) != 0;
  const bool none = precision == 0 && v == 0;
  switch (conv) {
    case 'u':
      if (!none) digits = FormatUInt64Digits(end, v, &count);
      break;
    case 'x':
    case 'X':
      kind = ZFormat::kHex;
      if (!none) digits = FormatUInt64HexDigits(end, v, conv == 'X', &count);
      // Zero gets no prefix even with '#', as in C.
      if (alt && v != 0) {
        prefix = conv == 'X' ? "0X" : "0x";
        prefixLen = 2;
      }
      break;
    case 'o': {
      kind = ZFormat::kOctal;
      char* p = end;
      // The p == end test lets the loop run once for 0, giving "0". Digits are written from the
      // back, three bits at a time: 8 puts down '0', then '1', which reads "10".
      for (uint64_t t = v; !none && (t != 0 || p == end); t >>= 3) *--p = static_cast<char>('0' + (t & 7));
      // '#' makes the first digit a 0 unless one is there already (also
      // from the precision); zero padding stays allowed.
      if (alt && (p == end || (p[0] != '0' && precision <= end - p))) *--p = '0';
      digits = p;
      count = static_cast<int>(end - p);
      break;
    }
    default: {  // 'b', 'B'
      kind = ZFormat::kBinary;
      char* p = end;
      for (uint64_t t = v; !none && (t != 0 || p == end); t >>= 1) *--p = static_cast<char>('0' + (t & 1));
      digits = p;
      count = static_cast<int>(end - p);
      if (alt && v != 0) {
        prefix = "0b";
        prefixLen = 2;
      }
      upper = conv == 'B';
      break;
    }
  }
  // The digits are the whole text here. count is at least 1, since digits are left out only at
  // precision 0, so s->text is not null. 'B' needs no upper-casing because only its prefix has a
  // letter.
  if (width == 0 && precision < 0 && prefixLen == 0) {
    ZFormatSegment* s = Reserve(b, kind, static_cast<size_t>(count));
    if (!s) return;
    std::memcpy(s->text, digits, static_cast<size_t>(count));
    s->flags = flags;
    s->value.i = static_cast<int64_t>(v);
    Link(b, s, count, static_cast<size_t>(count));
    return;
  }
  PadDigits(b, kind, prefix, prefixLen, digits, count, flags, width, precision, upper);
}

void RenderPointer(ListBlock* b, va_list* ap, int flags, int width) {
  const uint64_t v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
  char digits[16];
  // Highest four bits first and leading zeros kept: i = 15 shifts by 60 and fills digits[0].
  for (int i = 15; i >= 0; --i) digits[15 - i] = "0123456789ABCDEF"[(v >> (4 * i)) & 15];
  // Only the left flag is passed on, so '0', '#' and '+' change nothing for %p.
  PadDigits(b, ZFormat::kPointer, nullptr, 0, digits, 16, flags & ZFormat::kLeft, width, -1, false);
}

// Pads text to width with spaces (or zeros) on the chosen side.
void AddPadded(ListBlock* b, int32_t kind, const char* text, int len, int padding, char padChar,
               bool left) {
  // RenderChar passes width - 1, which is -1 when no width was given.
  if (padding < 0) padding = 0;
  ZFormatSegment* s = Reserve(b, kind, static_cast<size_t>(len) + static_cast<size_t>(padding));
  if (!s) return;
  char* p = s->text;
  if (!left) p = Fill(p, padChar, padding);
  p = Put(p, text, len);
  if (left) p = Fill(p, ' ', padding);
  const int32_t total = static_cast<int32_t>(p - s->text);
  Link(b, s, total, static_cast<size_t>(total));
}

void RenderChar(ListBlock* b, va_list* ap, bool wide, int flags, int width) {
  const int v = va_arg(*ap, int);
  const bool left = (flags & ZFormat::kLeft) != 0;
  // Characters honour the '0' flag ("%03c" of 'A' gives "00A"); strings are padded with spaces
  // whatever the flags.
  const char padChar = (flags & ZFormat::kZero) && !left ? '0' : ' ';
  if (!wide) {
    const char c = static_cast<char>(v);
    AddPadded(b, ZFormat::kChar, &c, 1, width - 1, padChar, left);
    return;
  }
  uint32_t unit = static_cast<uint16_t>(v);
  // One argument is one UTF-16 unit, so half of a pair can never be completed here.
  if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) unit = kReplacement;
  char utf8[6];
  // The one encoder writes nothing for U+0000; %lc of 0 still puts its NUL.
  int n = EncodeUtf8(unit, utf8);
  if (n == 0) n = 1;
  // The character counts as one column whatever its UTF-8 length: "%4lc" of U+00E9 gives three
  // spaces and two bytes.
  AddPadded(b, ZFormat::kWideChar, utf8, n, width - 1, padChar, left);
}

void RenderString(ListBlock* b, va_list* ap, int flags, int width, int precision) {
  const char* s = va_arg(*ap, const char*);
  if (!s) s = "(null)";
  size_t len;
  if (precision >= 0) {
    // Looks at no more than precision bytes, so an argument at least that long needs no NUL.
    // Precision counts bytes and may cut a multi-byte character.
    const void* nul = std::memchr(s, 0, static_cast<size_t>(precision));
    len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : static_cast<size_t>(precision);
  } else {
    len = std::strlen(s);
  }
  if (len > static_cast<size_t>(ZFormat::kMaxTotal)) {
    b->failed = true;
    return;
  }
  const int n = static_cast<int>(len);
  if (width <= n) {
    // No padding: the argument's bytes are copied straight from it later.
    AddBorrowed(b, ZFormat::kString, s, len);
    return;
  }
  AddPadded(b, ZFormat::kString, s, n, width - n, ' ', (flags & ZFormat::kLeft) != 0);
}

void RenderWideString(ListBlock* b, va_list* ap, int flags, int width, int precision) {
  const char16_t* w = va_arg(*ap, const char16_t*);
  static const char16_t kNull[] = u"(null)";
  if (!w) w = kNull;
  size_t units = 0;
  while ((precision < 0 || units < static_cast<size_t>(precision)) && w[units]) ++units;
  // One unit takes at most 3 bytes of UTF-8 (a surrogate pair takes 4 for its two), so units * 3
  // stays within the limit once this has passed.
  if (units > static_cast<size_t>(ZFormat::kMaxTotal) / 3) {
    b->failed = true;
    return;
  }
  // Width, like precision, counts UTF-16 units here, so a surrogate pair uses up two.
  const int padding = width > static_cast<int>(units) ? width - static_cast<int>(units) : 0;
  ZFormatSegment* s = Reserve(b, ZFormat::kWideString, units * 3 + static_cast<size_t>(padding));
  if (!s) return;
  const bool left = (flags & ZFormat::kLeft) != 0;
  char* p = s->text;
  if (!left) p = Fill(p, ' ', padding);
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = w[i];
    // A pair cut in half by the precision fails the i + 1 < units test and becomes U+FFFD. A whole
    // one is joined: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (IsHighSurrogate(cp) && i + 1 < units && IsLowSurrogate(w[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00u);
      ++i;
    } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
      cp = kReplacement;
    }
    p += EncodeUtf8(cp, p);
  }
  if (left) p = Fill(p, ' ', padding);
  const size_t reserved = units * 3 + static_cast<size_t>(padding);
  // ASCII needs one byte per unit out of the three reserved; Link gets the reserved size so that
  // it can return the rest to the arena.
  Link(b, s, static_cast<int32_t>(p - s->text), reserved);
}

void RenderFloat(ListBlock* b, double v, char conv, int flags, int width, int precision) {
  // Read from the sign bit, not from v < 0, so -0.0 keeps its minus and a NaN with the bit set
  // prints "-nan".
  const bool negative = std::signbit(v);
  const bool upperConv = conv == 'E' || conv == 'F';
  if (!std::isfinite(v)) {
    const char* word = std::isnan(v) ? (upperConv ? "NAN" : "nan") : (upperConv ? "INF" : "inf");
    char text[4] = {'-', word[0], word[1], word[2]};
    PadNumberText(b, conv == 'f' || conv == 'F' ? ZFormat::kFixed : ZFormat::kExponential,
                  negative ? text : text + 1, negative ? 4 : 3, flags, width);
    return;
  }
  if (precision < 0) precision = kDefaultFloatPrecision;
  const bool fixed = conv == 'f' || conv == 'F';
  // Fixed text allows for 309 integer digits, so its bound is at least 314 and goes to ZAlloc;
  // exponential text needs 11 + precision and stays on the stack up to precision 245.
  const int bound = 2 + (fixed ? FixedTextBound(precision) : ExponentialTextBound(precision));
  char stackText[256];
  char* text = stackText;
  if (bound > static_cast<int>(sizeof stackText)) {
    text = static_cast<char*>(ZAlloc(static_cast<size_t>(bound)));
    if (!text) {
      b->failed = true;
      return;
    }
  }
  // One byte in front for the sign, one behind for a '#' point.
  char* digits = text + 1;
  int len = fixed ? FormatFixed(v, precision, digits) : FormatExponential(v, precision, conv == 'E', digits);
  // '#' keeps the point that precision 0 leaves out: "%#.0f" of 3 gives "3.", and "%#.0e" of 2
  // gives "2.e+00", with the exponent moved up by one byte.
  if ((flags & ZFormat::kAlternate) && precision == 0) {
    if (fixed) {
      digits[len++] = '.';
    } else {
      char* e = static_cast<char*>(std::memchr(digits, conv == 'E' ? 'E' : 'e', static_cast<size_t>(len)));
      if (e) {
        std::memmove(e + 1, e, static_cast<size_t>(digits + len - e));
        *e = '.';
        ++len;
      }
    }
  }
  char* start = digits;
  // The formatters write the magnitude only; the minus goes into the spare byte in front, and
  // PadNumberText splits it off again.
  if (negative) {
    *--start = '-';
    ++len;
  }
  PadNumberText(b, fixed ? ZFormat::kFixed : ZFormat::kExponential, start, len, flags, width);
  // After a failure the tail is not this number but an earlier segment, or the head, whose text
  // field holds no text.
  if (conv == 'F' && !b->failed) {
    ZFormatSegment* s = Tail(&b->head);
    UpperCase(s->text, s->length);
  }
  // The segment has its own copy of the text, so the work buffer is freed on success and failure
  // alike.
  if (text != stackText) ZFree(text);
}

void RenderShortest(ListBlock* b, double v, bool upper, int flags, int width) {
  char text[kShortestTextMax];
  // Precision and '#' play no part in %g: "%.2g" of 0.123 still gives "0.123". Specials come out
  // as "Infinity" and "NaN", unlike the short words of RenderFloat.
  const int len = FormatShortest(v, upper, text);
  PadNumberText(b, ZFormat::kGeneral, text, len, flags, width);
}

// Parses from the character after '%'; returns where parsing continues.
const char* ParseConversion(ListBlock* b, const char* f, va_list* ap) {
  // Flags may repeat and come in any order. A leading '0' is a flag, not part of the width:
  // "%010d" means zero padding and width 10.
  int flags = 0;
  for (;; ++f) {
    if (*f == '-') flags |= ZFormat::kLeft;
    else if (*f == '+') flags |= ZFormat::kPlus;
    else if (*f == ' ') flags |= ZFormat::kSpace;
    else if (*f == '#') flags |= ZFormat::kAlternate;
    else if (*f == '0') flags |= ZFormat::kZero;
    else break;
  }
  int width = 0;
  if (*f == '*') {
    int w = va_arg(*ap, int);
    // A negative '*' width means left alignment, as in C. It is compared with the limit before
    // being negated, because negating the lowest int would overflow.
    if (w < 0) {
      flags |= ZFormat::kLeft;
      w = w < -ZFormat::kMaxField ? ZFormat::kMaxField : -w;
    }
    width = w > ZFormat::kMaxField ? ZFormat::kMaxField : w;
    ++f;
  } else {
    for (; *f >= '0' && *f <= '9'; ++f) {
      width = width * 10 + (*f - '0');
      // Clamped after each digit, so a long run of digits cannot make the value grow without
      // bound.
      if (width > ZFormat::kMaxField) width = ZFormat::kMaxField;
    }
  }
  int precision = -1;
  if (*f == '.') {
    ++f;
    if (*f == '*') {
      const int p = va_arg(*ap, int);
      // A negative '*' precision counts as none given, as in C.
      precision = p < 0 ? -1 : (p > ZFormat::kMaxField ? ZFormat::kMaxField : p);
      ++f;
    } else {
      // A point without digits means precision 0, not the default: "%.f" of 3.2 prints "3".
      precision = 0;
      for (; *f >= '0' && *f <= '9'; ++f) {
        precision = precision * 10 + (*f - '0');
        if (precision > ZFormat::kMaxField) precision = ZFormat::kMaxField;
      }
    }
  }
  switch (*f) {
    case 'h':
      // Here and below, a later character is read only after the one before it has matched, so
      // looking ahead never passes the format's NUL.
      if (f[1] == 'h') {
        flags |= ZFormat::kChar8;
        f += 2;
      } else {
        flags |= ZFormat::kShort;
        ++f;
      }
      break;
    case 'l':
      if (f[1] == 'l') {
        flags |= ZFormat::k64Bit;
        f += 2;
      } else {
        flags |= ZFormat::kLong;
        ++f;
      }
      break;
    case 'L':
      flags |= ZFormat::k64Bit | ZFormat::kLongDouble;
      ++f;
      break;
    case 'j':
    case 'z':
    case 't':
      flags |= ZFormat::k64Bit;
      ++f;
      break;
    case 'I':
      if (f[1] == '6' && f[2] == '4') {
        flags |= ZFormat::k64Bit;
        f += 3;
      } else if (f[1] == '3' && f[2] == '2') {
        f += 3;
      } else {
        flags |= ZFormat::k64Bit;
        ++f;
      }
      break;
    default:
      break;
  }
  const char conv = *f;
  if (conv == 0) {  // the format ended inside the conversion
    AddBorrowed(b, ZFormat::kPercent, "%", 1);
    // Still at the NUL, so the next scan in ParseList ends the list: "50%" prints "50%".
    return f;
  }
  ++f;
  switch (conv) {
    case 'd':
    case 'i':
      RenderSigned(b, ap, flags, width, precision);
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'B':
      RenderUnsigned(b, ap, conv, flags, width, precision);
      break;
    case 'c':
      RenderChar(b, ap, (flags & ZFormat::kLong) != 0, flags, width);
      break;
    case 'C':
      RenderChar(b, ap, true, flags, width);
      break;
    case 's':
      if (flags & ZFormat::kLong) {
        RenderWideString(b, ap, flags, width, precision);
      } else {
        RenderString(b, ap, flags, width, precision);
      }
      break;
    case 'S':
      RenderWideString(b, ap, flags, width, precision);
      break;
    case 'p':
      RenderPointer(b, ap, flags, width);
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      RenderFloat(b, va_arg(*ap, double), conv, flags, width, precision);
      break;
    case 'g':
    case 'G':
      RenderShortest(b, va_arg(*ap, double), conv == 'G', flags, width);
      break;
    case 'n': {
      // The position is known only while the text is copied out, so this empty segment marks the
      // place and keeps the pointer, which must stay valid until then.
      ZFormatSegment* s = NewSegment(b, ZFormat::kCountStore, 0);
      if (!s) break;
      s->value.p = va_arg(*ap, void*);
      s->flags = flags;
      Link(b, s, 0, 0);
      break;
    }
    case '%':
      AddBorrowed(b, ZFormat::kPercent, "%", 1);
      break;
    default:  // unknown: a literal "%", the character is dropped
      // The unknown conversion takes no argument of its own, so later ones still match theirs:
      // "%y%d" with 7 prints "%7".
      AddBorrowed(b, ZFormat::kPercent, "%", 1);
      break;
  }
  return f;
}

void StoreCount(const ZFormatSegment* s, int64_t position) {
  // The modifier picks the size stored: one byte for hh, two for h, eight for the 64-bit ones,
  // else four, a plain l included. A larger position is cut to that size.
  if (!s->value.p) return;
  if (s->flags & ZFormat::kChar8) {
    *static_cast<int8_t*>(s->value.p) = static_cast<int8_t>(position);
  } else if (s->flags & ZFormat::kShort) {
    *static_cast<int16_t*>(s->value.p) = static_cast<int16_t>(position);
  } else if (s->flags & ZFormat::k64Bit) {
    *static_cast<int64_t*>(s->value.p) = position;
  } else {
    *static_cast<int32_t*>(s->value.p) = static_cast<int32_t>(position);
  }
}

// Builds the block at the start of memory, which must be aligned for ListBlock, and makes the rest
// the arena.
ZFormatSegment* InitList(void* memory, size_t size, bool scratch) {
  ListBlock* b = static_cast<ListBlock*>(memory);
  b->head.kind = ZFormat::kListHead;
  b->head.length = 0;
  b->head.flags = scratch ? kHeadInScratch : 0;
  b->head.width = 0;
  b->head.precision = -1;
  b->head.value.i = 0;
  b->head.next = nullptr;
  SetTail(&b->head, &b->head);
  char* begin = static_cast<char*>(memory) + AlignUp(sizeof(ListBlock));
  b->arenaBegin = begin;
  b->arenaPos = begin;
  b->arenaEnd = static_cast<char*>(memory) + (size & ~(kAlign - 1));
  // An end below begin would give a negative room, which the size_t cast in NewSegment would turn
  // into a huge one.
  if (b->arenaEnd < begin) b->arenaEnd = begin;
  b->heapSegments = 0;
  b->failed = false;
  return &b->head;
}

// Turns the format into alternating literal runs and conversions: "a%db" gives three segments.
// args is a pointer so that each argument read in a helper is used up for the next conversion too.
ZFormatSegment* ParseList(ZFormatSegment* head, const char* format, va_list* args) {
  ListBlock* b = Block(head);
  const char* f = format;
  while (!b->failed) {
    // Formats are short: a plain scan beats a library call here.
    const char* pct = f;
    while (*pct && *pct != '%') ++pct;
    if (!*pct) {
      if (pct > f) AddBorrowed(b, ZFormat::kLiteral, f, static_cast<size_t>(pct - f));
      break;
    }
    if (pct > f) {
      AddBorrowed(b, ZFormat::kLiteral, f, static_cast<size_t>(pct - f));
      // Stops before the conversion reads arguments for a list that is about to be freed.
      if (b->failed) break;
    }
    f = ParseConversion(b, pct + 1, args);
  }
  if (b->failed) {
    ZFormat::Free(head);
    return nullptr;
  }
  return head;
}

}  // namespace

ZFormatSegment* ZFormat::Parse(const char* format, va_list* args) {
  if (!format || !args) return nullptr;
  void* memory = ZAlloc(kListBlockBytes);
  if (!memory) return nullptr;
  return ParseList(InitList(memory, kListBlockBytes, false), format, args);
}

ZFormatSegment* ZFormat::ParseInScratch(const char* format, va_list* args, void* scratch,
                                        int size) {
  if (!format || !args || !scratch || size < kMinScratchBytes) return nullptr;
  // Align the block whatever the caller's buffer is.
  const uintptr_t at = reinterpret_cast<uintptr_t>(scratch);
  // Rounds up to a multiple of 16: 0x1005 becomes 0x1010, which costs 11 of the caller's bytes.
  const uintptr_t aligned = (at + alignof(ListBlock) - 1) & ~(uintptr_t{alignof(ListBlock)} - 1);
  const size_t usable = static_cast<size_t>(size) - (aligned - at);
  if (usable < sizeof(ListBlock)) return nullptr;
  // The list lives inside scratch, which must outlast it. Free is still needed, as segments that
  // did not fit came from ZAlloc.
  return ParseList(InitList(reinterpret_cast<void*>(aligned), usable, true), format, args);
}

bool ZFormat::CopyTo(const ZFormatSegment* list, char* buffer, int size) {
  // Refuses before anything is written, count stores included. No NUL is added on success.
  if (!list || size < list->length) return false;
  int64_t pos = 0;
  for (const ZFormatSegment* s = list->next; s; s = s->next) {
    if (s->kind == kCountStore) {
      StoreCount(s, pos);
      continue;
    }
    if (s->length > 0) std::memcpy(buffer + pos, s->text, static_cast<size_t>(s->length));
    pos += s->length;
  }
  return true;
}

bool ZFormat::CopyToTruncating(const ZFormatSegment* list, char* buffer, int size) {
  // A null buffer is accepted with size 0; the list is still walked and its counts are stored.
  if (!list || size < 0 || (!buffer && size > 0)) return false;
  int64_t pos = 0;
  for (const ZFormatSegment* s = list->next; s; s = s->next) {
    if (s->kind == kCountStore) {
      StoreCount(s, pos);
      continue;
    }
    int64_t n = s->length;
    // Once the buffer is full, n is 0 and the walk goes on for the count segments, which get the
    // bytes written, not the full length: "abcd%n" into 2 bytes stores 2. The cut may split a
    // UTF-8 character.
    if (n > size - pos) n = size - pos;
    if (n > 0) {
      std::memcpy(buffer + pos, s->text, static_cast<size_t>(n));
      pos += n;
    }
  }
  return true;
}

void ZFormat::Free(ZFormatSegment* list) {
  if (!list) return;
  ListBlock* b = Block(list);
  for (ZFormatSegment* s = b->heapSegments ? list->next : nullptr; s;) {
    // Read first, since s may be gone after FreeSegment; carved segments are passed over and go
    // with the block.
    ZFormatSegment* next = s->next;
    FreeSegment(b, s);
    s = next;
  }
  // Done last, because InArena reads the arena bounds from this block during the walk.
  if (!(list->flags & kHeadInScratch)) ZFree(list);
}

}  // namespace zulvar

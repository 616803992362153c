// ZFormat: the system's printf engine.
//
// It works in two passes. Parse turns a format and its arguments into a list
// of rendered segments and knows the total length; the caller then sizes its
// destination once and copies the segments out (CopyTo). printf, snprintf,
// ZString::Format and ZLog::Print are all built on it.
//
// The format language (differences from C's are deliberate):
//   flags    '-' '+' ' ' '#' '0'
//   width    digits or '*' (an int argument; negative means '-'), at most 65536
//   precision '.' digits or '.*' (negative argument: none), at most 65536
//   length   hh (8 bits), h (16), l (32 bits for integers, UTF-16 for c/s),
//            ll j z t I I64 (64), I32 (32), L (a double, as without it)
//   d i u x X o b B c C s S p e E f F g G n %
// "%g"/"%G" ignore the precision and give the shortest text that reads back
// as the same double, in ECMAScript's form ("0.1", "1e+21", "1.5e-7").
// An unknown conversion character, or a format ending inside a conversion,
// prints a literal "%" and reads no argument.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace zulvar {

// One rendered part of a formatted text.
struct ZFormatSegment {
  int32_t kind;        // ZFormat::Kind
  char* text;          // rendered bytes; for the list head: the tail segment
  int32_t length;      // bytes of text; for the list head: the total length
  int32_t flags;       // ZFormat flag bits
  int32_t width;       // 0 when none
  int32_t precision;   // -1 when none
  union {
    int64_t i;
    double d;
    void* p;
  } value;             // the argument that was rendered (the %n target)
  ZFormatSegment* next;
};

class ZFormat {
 public:
  enum Kind : int32_t {
    kLiteral = 0,      // text of the format itself (not owned)
    kChar = 1,
    kWideChar = 2,
    kString = 3,
    kWideString = 4,
    kBinary = 5,
    kOctal = 6,
    kSigned = 7,
    kUnsigned = 8,
    kHex = 9,
    kExponential = 11,
    kGeneral = 13,
    kFixed = 15,
    kPointer = 16,
    kPercent = 17,     // a literal "%" (not owned)
    kCountStore = 18,  // %n: stores the bytes before it when copied
    kListHead = 19,
  };

  enum Flag : int32_t {
    kLeft = 0x1,
    kPlus = 0x2,
    kSpace = 0x4,
    kAlternate = 0x8,
    kZero = 0x10,
    k64Bit = 0x20,
    kShort = 0x40,
    kChar8 = 0x80,
    kLongDouble = 0x100,
    kLong = 0x200,
  };

  // Width and precision are clamped to this.
  static constexpr int kMaxField = 65536;
  // The total never exceeds this; a longer result fails the whole format.
  static constexpr int32_t kMaxTotal = 0x7FFFFFFE;

  // Renders the format. Null for a null format, out of memory, or a total
  // above kMaxTotal. The arguments are consumed from *args.
  static ZFormatSegment* Parse(const char* format, va_list* args);

  // Parse with the list head and its arena in the caller's scratch block
  // (typically on the stack; at least kMinScratchBytes, any alignment), so
  // a short format allocates nothing. Free the result as usual; the scratch
  // block itself is never freed.
  static constexpr int kMinScratchBytes = 128;
  static ZFormatSegment* ParseInScratch(const char* format, va_list* args, void* scratch,
                                        int size);

  // Total length of a parsed list (0 for null).
  static int32_t Total(const ZFormatSegment* list) { return list ? list->length : 0; }

  // Copies every segment in order (no NUL) and performs the %n stores;
  // false when size is below the total.
  static bool CopyTo(const ZFormatSegment* list, char* buffer, int size);

  // Copies what fits in size bytes; %n stores record the position reached.
  static bool CopyToTruncating(const ZFormatSegment* list, char* buffer, int size);

  // Frees the list and the texts it owns. Null is ignored.
  static void Free(ZFormatSegment* list);
};

}  // namespace zulvar

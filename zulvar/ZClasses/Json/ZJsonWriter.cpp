// ZJson::Serialize: compact writer. No spaces, no line breaks; numbers in
// ECMAScript shortest form; strings escaped with the short escapes where JSON
// has them and \u00XX (upper-case hex) for the other control bytes.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Json/ZJsonGrow.h"
#include "ZClasses/Json/ZJsonNumber.h"

namespace zulvar {

namespace {

constexpr size_t kOutFirstCapacity = 256;

struct JsonOut {
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  bool failed = false;
  int depth = 0;

  // Room for extra more bytes; same growth rule as the parser's scratch.
  bool Reserve(size_t extra) { return ZJsonReserve(&buffer, &capacity, length, extra, kOutFirstCapacity, &failed); }

  void Put(const char* bytes, size_t n) {
    if (!Reserve(n)) return;
    std::memcpy(buffer + length, bytes, n);
    length += n;
  }

  void PutChar(char c) {
    if (!Reserve(1)) return;
    buffer[length++] = c;
  }
};

// What each byte becomes inside a string: 0 itself, a letter for the short
// escape \<letter>, 'u' for \u00XX.
struct EscapeTable {
  char table[256];
  constexpr EscapeTable() : table() {
    for (int c = 0; c < 0x20; c++) table[c] = 'u';
    table[static_cast<unsigned char>('\b')] = 'b';
    table[static_cast<unsigned char>('\t')] = 't';
    table[static_cast<unsigned char>('\n')] = 'n';
    table[static_cast<unsigned char>('\f')] = 'f';
    table[static_cast<unsigned char>('\r')] = 'r';
    table[static_cast<unsigned char>('"')] = '"';
    table[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

void PutString(JsonOut& out, const char* text, size_t n) {
  // Worst case every byte becomes six; reserving for the plain case keeps the
  // common path to one check, escapes reserve for themselves.
  if (!out.Reserve(n + 2)) return;
  out.buffer[out.length++] = '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kEscape.table[*p] == 0) p++;
    if (p > run) out.Put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    char e = kEscape.table[*p];
    if (e == 'u') {
      static const char kHex[] = "0123456789ABCDEF";
      char seq[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 15]};
      out.Put(seq, 6);
    } else {
      char seq[2] = {'\\', e};
      out.Put(seq, 2);
    }
    p++;
  }
  out.PutChar('"');
}

void PutCell(JsonOut& out, const ZJson* cell) {
  if (out.failed) return;
  switch (cell->type) {
    case ZJson::kNumber:
    case ZJson::kNumberAlt: {
      char digits[kJsonNumberBufferSize];
      size_t n = FormatJsonNumber(cell->number, digits);
      out.Put(digits, n);
      return;
    }
    case ZJson::kString:
      PutString(out, cell->text != nullptr ? cell->text : "", cell->count);
      return;
    case ZJson::kTrue:
      out.Put("true", 4);
      return;
    case ZJson::kFalse:
      out.Put("false", 5);
      return;
    case ZJson::kArray:
    case ZJson::kObject:
      break;
    default:
      out.Put("null", 4);
      return;
  }
  // The parser builds at most kMaxDepth nested containers; the same limit here
  // keeps every parsed tree writable and bounds the recursion.
  if (out.depth >= ZJson::kMaxDepth) {
    out.failed = true;
    return;
  }
  out.depth++;
  if (cell->type == ZJson::kArray) {
    out.PutChar('[');
    for (size_t i = 0; i < cell->count && !out.failed; i++) {
      if (i > 0) out.PutChar(',');
      PutCell(out, &cell->items[i]);
    }
    out.PutChar(']');
  } else {
    out.PutChar('{');
    for (size_t i = 0; i < cell->count && !out.failed; i++) {
      if (i > 0) out.PutChar(',');
      const ZJsonMember& m = cell->members[i];
      PutString(out, m.key != nullptr ? m.key : "", m.keyLength);
      out.PutChar(':');
      PutCell(out, &m.value);
    }
    out.PutChar('}');
  }
  out.depth--;
}

}  // namespace

char* ZJson::Serialize(const ZJson* cell, size_t* length) {
  if (length != nullptr) *length = 0;
  JsonOut out;
  ZJson nullCell;
  PutCell(out, cell != nullptr ? cell : &nullCell);
  out.PutChar(0);
  if (out.failed) {
    ZFree(out.buffer);
    return nullptr;
  }
  if (length != nullptr) *length = out.length - 1;
  return out.buffer;
}

}  // namespace zulvar

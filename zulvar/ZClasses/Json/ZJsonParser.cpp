// ZJson::Parse: strict recursive-descent parser.
//
// The scratch buffer is a stack: while a container is read its cells (or
// members) are pushed onto it, and when the container closes they are moved
// into one exactly sized heap block and popped. Strings with escapes are built
// on top of the same stack and popped as soon as they are copied out. Offsets,
// never pointers, are kept into the scratch, because it moves when it grows.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Json/ZJsonNumber.h"

namespace zulvar {

namespace {

constexpr size_t kScratchFirstCapacity = 256;

// Parser context: sticky out-of-memory flag, scratch stack, nesting depth and
// read cursor.
struct ZJsonScratch {
  bool outOfMemory = false;
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  int depth = 0;
  const char* cursor = nullptr;

  ~ZJsonScratch() { ZFree(buffer); }

  // Makes room for extra more bytes above used.
  bool Reserve(size_t extra) {
    if (outOfMemory) return false;
    if (extra <= capacity - used) return true;
    if (extra > SIZE_MAX - used) {
      outOfMemory = true;
      return false;
    }
    size_t need = used + extra;
    size_t cap = capacity == 0 ? kScratchFirstCapacity : capacity;
    while (cap < need) {
      size_t grown = cap + cap / 2;
      if (grown <= cap) {  // growing would overflow: take exactly what is needed
        cap = need;
        break;
      }
      cap = grown;
    }
    char* p = static_cast<char*>(ZRealloc(buffer, cap));
    if (p == nullptr) {
      outOfMemory = true;
      return false;
    }
    buffer = p;
    capacity = cap;
    return true;
  }

  bool Push(const void* bytes, size_t n) {
    if (!Reserve(n)) return false;
    std::memcpy(buffer + used, bytes, n);
    used += n;
    return true;
  }
};

// Byte classes for the string scanner: 0 plain, 1 ends the fast scan
// (quote, backslash, control byte; NUL is the end of the text).
struct StringClass {
  unsigned char table[256];
  constexpr StringClass() : table() {
    for (int c = 0; c < 0x20; c++) table[c] = 1;
    table[static_cast<unsigned char>('"')] = 1;
    table[static_cast<unsigned char>('\\')] = 1;
  }
};
constexpr StringClass kStringClass;

inline const char* SkipSpace(const char* p) {
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') p++;
  return p;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at p; -1 when they are not all there.
inline int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    int h = HexValue(p[i]);  // stops at NUL: HexValue(0) is -1
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Heap copy of n bytes plus a NUL; null for n == 0 (readers see "").
inline bool CopyOut(ZJsonScratch& s, const char* bytes, size_t n, char** out) {
  *out = nullptr;
  if (n == 0) return true;
  if (n == SIZE_MAX) {
    s.outOfMemory = true;
    return false;
  }
  char* copy = static_cast<char*>(ZAlloc(n + 1));
  if (copy == nullptr) {
    s.outOfMemory = true;
    return false;
  }
  std::memcpy(copy, bytes, n);
  copy[n] = 0;
  *out = copy;
  return true;
}

// Reads a string whose opening quote is at s.cursor. On success the cursor is
// past the closing quote and *text / *length hold the copy.
int ParseString(ZJsonScratch& s, char** text, size_t* length) {
  const char* p = s.cursor + 1;
  const char* run = p;
  while (kStringClass.table[static_cast<unsigned char>(*p)] == 0) p++;
  if (*p == '"') {  // no escapes: copy straight from the text
    size_t n = static_cast<size_t>(p - run);
    if (!CopyOut(s, run, n, text)) return ZJson::kErrNoMemory;
    *length = n;
    s.cursor = p + 1;
    return ZJson::kOk;
  }
  size_t base = s.used;
  int rc = ZJson::kOk;
  for (;;) {
    // Invariant: [run, p) are plain bytes not yet pushed.
    while (kStringClass.table[static_cast<unsigned char>(*p)] == 0) p++;
    if (p > run && !s.Push(run, static_cast<size_t>(p - run))) {
      rc = ZJson::kErrNoMemory;
      break;
    }
    char c = *p;
    if (c == '"') break;
    if (c == 0) {
      rc = ZJson::kErrUnclosedString;
      break;
    }
    if (c != '\\') {
      rc = ZJson::kErrControlChar;
      break;
    }
    char e = p[1];
    if (e == 0) {  // the text ends right after the backslash
      rc = ZJson::kErrUnclosedString;
      break;
    }
    char one;
    p += 2;
    switch (e) {
      case '"': one = '"'; break;
      case '\\': one = '\\'; break;
      case '/': one = '/'; break;
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': {
        int cp = Hex4(p);
        if (cp < 0) {
          rc = ZJson::kErrBadUnicode;
          break;
        }
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          rc = ZJson::kErrBadSurrogate;
          break;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p[0] != '\\' || p[1] != 'u') {
            rc = ZJson::kErrBadSurrogate;
            break;
          }
          int low = Hex4(p + 2);
          if (low < 0) {
            rc = ZJson::kErrBadUnicode;
            break;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            rc = ZJson::kErrBadSurrogate;
            break;
          }
          p += 6;
          cp = 0x10000 + (((cp - 0xD800) << 10) | (low - 0xDC00));
        }
        char utf8[4];
        size_t n;
        if (cp < 0x80) {
          utf8[0] = static_cast<char>(cp);
          n = 1;
        } else if (cp < 0x800) {
          utf8[0] = static_cast<char>(0xC0 | (cp >> 6));
          utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
          n = 2;
        } else if (cp < 0x10000) {
          utf8[0] = static_cast<char>(0xE0 | (cp >> 12));
          utf8[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
          n = 3;
        } else {
          utf8[0] = static_cast<char>(0xF0 | (cp >> 18));
          utf8[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          utf8[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8[3] = static_cast<char>(0x80 | (cp & 0x3F));
          n = 4;
        }
        if (!s.Push(utf8, n)) rc = ZJson::kErrNoMemory;
        run = p;
        continue;
      }
      default:
        rc = ZJson::kErrBadEscape;
        break;
    }
    if (rc != ZJson::kOk) break;
    if (!s.Push(&one, 1)) {
      rc = ZJson::kErrNoMemory;
      break;
    }
    run = p;
  }
  if (rc == ZJson::kOk) {
    size_t n = s.used - base;
    if (!CopyOut(s, s.buffer + base, n, text)) {
      rc = ZJson::kErrNoMemory;
    } else {
      *length = n;
      s.cursor = p + 1;
    }
  }
  s.used = base;
  return rc;
}

int ParseValue(ZJsonScratch& s, ZJson* out);

// Frees cells pushed since base and pops them.
void DropCells(ZJsonScratch& s, size_t base) {
  for (size_t off = base; off < s.used; off += sizeof(ZJson)) {
    ZJson cell;
    std::memcpy(static_cast<void*>(&cell), s.buffer + off, sizeof(ZJson));
    ZJson::Free(&cell);
  }
  s.used = base;
}

void DropMembers(ZJsonScratch& s, size_t base) {
  for (size_t off = base; off < s.used; off += sizeof(ZJsonMember)) {
    ZJsonMember m;
    std::memcpy(static_cast<void*>(&m), s.buffer + off, sizeof(ZJsonMember));
    ZFree(m.key);
    ZJson::Free(&m.value);
  }
  s.used = base;
}

// Moves the n bytes pushed since base into one heap block and pops them.
void* TakeBlock(ZJsonScratch& s, size_t base) {
  size_t n = s.used - base;
  void* block = ZAlloc(n);
  if (block == nullptr) {
    s.outOfMemory = true;
    return nullptr;
  }
  std::memcpy(block, s.buffer + base, n);
  s.used = base;
  return block;
}

int ParseArray(ZJsonScratch& s, ZJson* out) {
  if (s.depth >= ZJson::kMaxDepth) return ZJson::kErrSyntax;
  s.depth++;
  const char* p = SkipSpace(s.cursor + 1);
  if (*p == ']') {
    s.cursor = p + 1;
    s.depth--;
    out->type = ZJson::kArray;
    out->count = 0;
    out->items = nullptr;
    return ZJson::kOk;
  }
  size_t base = s.used;
  s.cursor = p;
  int rc;
  for (;;) {
    ZJson cell;
    rc = ParseValue(s, &cell);
    if (rc != ZJson::kOk) break;
    if (!s.Push(&cell, sizeof cell)) {
      ZJson::Free(&cell);
      rc = ZJson::kErrNoMemory;
      break;
    }
    p = SkipSpace(s.cursor);
    if (*p == ',') {
      s.cursor = SkipSpace(p + 1);
      continue;
    }
    if (*p == ']') {
      size_t count = (s.used - base) / sizeof(ZJson);
      void* block = TakeBlock(s, base);
      if (block == nullptr) {
        rc = ZJson::kErrNoMemory;
        break;
      }
      s.cursor = p + 1;
      s.depth--;
      out->type = ZJson::kArray;
      out->count = count;
      out->items = static_cast<ZJson*>(block);
      return ZJson::kOk;
    }
    rc = ZJson::kErrArraySeparator;
    break;
  }
  DropCells(s, base);
  return rc;
}

int ParseObject(ZJsonScratch& s, ZJson* out) {
  if (s.depth >= ZJson::kMaxDepth) return ZJson::kErrSyntax;
  s.depth++;
  const char* p = SkipSpace(s.cursor + 1);
  if (*p == '}') {
    s.cursor = p + 1;
    s.depth--;
    out->type = ZJson::kObject;
    out->count = 0;
    out->members = nullptr;
    return ZJson::kOk;
  }
  size_t base = s.used;
  int rc;
  for (;;) {
    if (*p != '"') {
      rc = ZJson::kErrMemberKey;
      break;
    }
    ZJsonMember m;
    s.cursor = p;
    rc = ParseString(s, &m.key, &m.keyLength);
    if (rc != ZJson::kOk) break;
    p = SkipSpace(s.cursor);
    if (*p != ':') {
      ZFree(m.key);
      rc = ZJson::kErrColon;
      break;
    }
    s.cursor = SkipSpace(p + 1);
    rc = ParseValue(s, &m.value);
    if (rc != ZJson::kOk) {
      ZFree(m.key);
      break;
    }
    if (!s.Push(&m, sizeof m)) {
      ZFree(m.key);
      ZJson::Free(&m.value);
      rc = ZJson::kErrNoMemory;
      break;
    }
    p = SkipSpace(s.cursor);
    if (*p == ',') {
      p = SkipSpace(p + 1);
      continue;
    }
    if (*p == '}') {
      size_t count = (s.used - base) / sizeof(ZJsonMember);
      void* block = TakeBlock(s, base);
      if (block == nullptr) {
        rc = ZJson::kErrNoMemory;
        break;
      }
      s.cursor = p + 1;
      s.depth--;
      out->type = ZJson::kObject;
      out->count = count;
      out->members = static_cast<ZJsonMember*>(block);
      return ZJson::kOk;
    }
    rc = ZJson::kErrObjectSeparator;
    break;
  }
  DropMembers(s, base);
  return rc;
}

int ParseValue(ZJsonScratch& s, ZJson* out) {
  out->type = ZJson::kNull;
  out->count = 0;
  out->number = 0;
  const char* p = s.cursor;
  switch (*p) {
    case 0:
      return ZJson::kErrEnd;
    case '"': {
      char* text;
      size_t length;
      int rc = ParseString(s, &text, &length);
      if (rc != ZJson::kOk) return rc;
      out->type = ZJson::kString;
      out->count = length;
      out->text = text;
      return ZJson::kOk;
    }
    case '[':
      return ParseArray(s, out);
    case '{':
      return ParseObject(s, out);
    case 't':
      if (p[1] != 'r' || p[2] != 'u' || p[3] != 'e') return ZJson::kErrSyntax;
      s.cursor = p + 4;
      out->type = ZJson::kTrue;
      return ZJson::kOk;
    case 'f':
      if (p[1] != 'a' || p[2] != 'l' || p[3] != 's' || p[4] != 'e') return ZJson::kErrSyntax;
      s.cursor = p + 5;
      out->type = ZJson::kFalse;
      return ZJson::kOk;
    case 'n':
      if (p[1] != 'u' || p[2] != 'l' || p[3] != 'l') return ZJson::kErrSyntax;
      s.cursor = p + 4;
      return ZJson::kOk;
    default: {
      double v;
      const char* end = ScanJsonNumber(p, &v);
      if (end == nullptr) return ZJson::kErrSyntax;
      if (v - v != 0) return ZJson::kErrRange;  // plus or minus infinity
      s.cursor = end;
      out->type = ZJson::kNumber;
      out->number = v;
      return ZJson::kOk;
    }
  }
}

}  // namespace

int ZJson::Parse(ZJson* out, const char* text) {
  if (out != nullptr) {
    out->type = kNull;
    out->count = 0;
    out->number = 0;
  }
  if (out == nullptr || text == nullptr) return kErrSyntax;
  ZJsonScratch s;
  s.cursor = SkipSpace(text);
  int rc = ParseValue(s, out);
  if (rc == kOk && *SkipSpace(s.cursor) != 0) {
    Free(out);
    rc = kErrTrailing;
  }
  if (rc != kOk) Free(out);
  return rc;
}

}  // namespace zulvar

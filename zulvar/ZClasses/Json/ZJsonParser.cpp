// ZJson::Parse: strict recursive-descent parser.
//
// The scratch buffer is a stack: while a container is read its entries are
// pushed onto it, and when the container closes they are moved into one
// exactly sized run and popped. Offsets, never pointers, are kept into the
// scratch, because it moves when it grows.
//
// The document's memory is a bump arena whose chunks double in size up to
// 64 KiB, so a document costs one allocation per chunk, not one per container
// or string. The bytes of every key and string value inside a container are
// copied once, from the text straight into the arena, each with a NUL (only a
// string with escapes is decoded on the scratch first). A container's run
// holds just its cells (or members); the runs of the nested containers are
// cut from the arena too. The root container's run is a block of its own
// with the chunk chain in a header in front of it; freeing the root frees the
// chain. Only a string that is the whole document has a plain block of its
// own.
//
// Scratch entries: an array element is its cell, an object member its
// ZJsonMember, both already pointing at their bytes in the arena.
//
// A ZJsonParser lends its arena and scratch to each parse instead: the root
// run is cut from the arena too, its header naming the shared arena, and
// both are kept for the next parse.
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Json/ZJsonGrow.h"
#include "ZClasses/Json/ZJsonNumber.h"
#include "ZClasses/Json/ZJsonTree.h"

namespace zulvar {

namespace {

constexpr size_t kScratchFirstCapacity = 256;
constexpr size_t kChunkFirst = 4096;
// Chunks stop growing below the size the process heap maps afresh for each
// request, so the next document reuses the freed chunks' pages.
constexpr size_t kChunkLargest = size_t(64) << 10;

// The document's chunks. Runs are 8-byte aligned (cells hold doubles and
// pointers), texts are not; a piece larger than half the next chunk gets a
// chunk of its own, so little is lost at the chunks' ends.
struct ZJsonArena {
  ZJsonChunk* chain = nullptr;
  char* at = nullptr;
  char* end = nullptr;
  size_t nextSize = kChunkFirst;

  void* Take(size_t n) {
    size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(at)) & 7;
    if (pad <= static_cast<size_t>(end - at) && n <= static_cast<size_t>(end - at) - pad) {
      char* p = at + pad;
      at = p + n;
      return p;
    }
    return TakeFresh(n);
  }

  char* TakeText(size_t n) {
    if (n <= static_cast<size_t>(end - at)) {
      char* p = at;
      at += n;
      return p;
    }
    return static_cast<char*>(TakeFresh(n));
  }

  // From a new chunk (whose start is aligned).
  void* TakeFresh(size_t n) {
    if (n > SIZE_MAX - sizeof(ZJsonChunk) - 8) return nullptr;
    bool own = n > nextSize / 2;
    size_t size = own ? n : nextSize;
    auto* chunk = static_cast<ZJsonChunk*>(ZAlloc(sizeof(ZJsonChunk) + size));
    if (chunk == nullptr) return nullptr;
    chunk->next = chain;
    chunk->size = size;
    chain = chunk;
    char* p = reinterpret_cast<char*>(chunk + 1);
    if (own) return p;
    if (nextSize < kChunkLargest) nextSize *= 2;
    at = p + n;
    end = p + size;
    return p;
  }
};

// Parser context: sticky out-of-memory flag, scratch stack, nesting depth and
// read cursor.
struct ZJsonScratch {
  bool outOfMemory = false;
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  int depth = 0;
  const char* cursor = nullptr;
  ZJsonArena arena;  // handed to the root container when the parse succeeds
  ZJsonShared* shared = nullptr;  // a ZJsonParser's arena, lent for this parse
  size_t highWater = 0;           // scratch bytes ever used: what to wipe

  // The scratch held every string of the text, request secrets included:
  // nothing of it stays readable once the parse is over.
  ~ZJsonScratch() {
    if (buffer) SecureZero(buffer, capacity);
    ZFree(buffer);
    ZJsonFreeChunks(arena.chain);
  }

  // A run of n bytes for a container closing at the current depth: from the
  // arena when nested, a block with the chunk chain in front when the root.
  void* TakeRun(size_t n) {
    if (depth > 1) return arena.Take(n);
    if (n > SIZE_MAX - kZJsonRootHeader - 16) return nullptr;
    uint64_t tag = 0;
    char* block;
    if (shared != nullptr) {
      block = static_cast<char*>(arena.Take(kZJsonRootHeader + n));
      if (block == nullptr) return nullptr;
      std::memcpy(block, &shared, sizeof shared);
      tag = kZJsonSharedTag;
    } else {
      block = static_cast<char*>(ZAlloc(kZJsonRootHeader + n));
      if (block == nullptr) return nullptr;
      std::memcpy(block, &arena.chain, sizeof arena.chain);
      arena = ZJsonArena();
    }
    std::memcpy(block + 8, &tag, sizeof tag);
    return block + kZJsonRootHeader;
  }

  // Makes room for extra more bytes above used.
  bool Reserve(size_t extra) {
    bool ok = ZJsonReserve(&buffer, &capacity, used, extra, kScratchFirstCapacity, &outOfMemory, /*wipeOld=*/true);
    if (ok && used + extra > highWater) highWater = used + extra;
    return ok;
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

// Decodes the string whose opening quote is at s.cursor onto the scratch. On
// success the cursor is past the closing quote and the *length bytes are on
// top of the scratch; on failure the scratch is as it was.
int PushString(ZJsonScratch& s, size_t* length) {
  const char* p = s.cursor + 1;
  const char* run = p;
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
        char utf8[6];
        // The escape of U+0000 is one NUL byte in the string (the encoder
        // writes the NUL and counts nothing for it).
        size_t n = static_cast<size_t>(EncodeUtf8(cp, utf8));
        if (n == 0) n = 1;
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
  if (rc != ZJson::kOk) {
    s.used = base;
    return rc;
  }
  *length = s.used - base;
  s.cursor = p + 1;
  return ZJson::kOk;
}

// Reads a string value into its own heap copy.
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
  size_t n = 0;
  int rc = PushString(s, &n);
  if (rc == ZJson::kOk && !CopyOut(s, s.buffer + base, n, text)) rc = ZJson::kErrNoMemory;
  if (rc == ZJson::kOk) *length = n;
  s.used = base;
  return rc;
}

// Reads a string inside a container into the document's arena (null for an
// empty one: readers see "").
int ArenaString(ZJsonScratch& s, char** text, size_t* length) {
  const char* p = s.cursor + 1;
  const char* run = p;
  while (kStringClass.table[static_cast<unsigned char>(*p)] == 0) p++;
  const char* bytes = run;
  size_t n = static_cast<size_t>(p - run);
  size_t base = s.used;
  if (*p == '"') {  // no escapes: copied once, straight from the text
    s.cursor = p + 1;
  } else {
    int rc = PushString(s, &n);
    if (rc != ZJson::kOk) return rc;
    bytes = s.buffer + base;
  }
  int rc = ZJson::kOk;
  *text = nullptr;
  if (n > ZJson::kMaxCount) {
    rc = ZJson::kErrNoMemory;
  } else if (n != 0) {
    char* copy = s.arena.TakeText(n + 1);
    if (copy == nullptr) {
      rc = ZJson::kErrNoMemory;
    } else {
      std::memcpy(copy, bytes, n);
      copy[n] = 0;
      *text = copy;
    }
  }
  s.used = base;
  *length = n;
  return rc;
}

int ParseValue(ZJsonScratch& s, ZJson* out, bool inContainer);

// Reads one value into the cell of an entry whose bytes start at entry and
// whose cell sits at cellAt. Nested containers are built above the entry and
// popped again. On failure the scratch is back at entry.
int ParseEntryValue(ZJsonScratch& s, size_t entry, size_t cellAt) {
  ZJson cell;
  int rc = ParseValue(s, &cell, true);
  if (rc != ZJson::kOk) {
    s.used = entry;
    return rc;
  }
  std::memcpy(s.buffer + cellAt, static_cast<const void*>(&cell), sizeof(ZJson));
  return ZJson::kOk;
}

// Pops the entries pushed since base. Nested containers' runs and all texts
// stay in the arena, which goes as a whole when the parse fails.
void DropEntries(ZJsonScratch& s, size_t base) { s.used = base; }

// The count entries of size each above base, moved into the container's run.
void* TakeEntries(ZJsonScratch& s, size_t base, size_t count, size_t size) {
  void* block = s.TakeRun(count * size);
  if (block == nullptr) {
    s.outOfMemory = true;
    return nullptr;
  }
  std::memcpy(block, s.buffer + base, count * size);
  s.used = base;
  return block;
}

// The container ends at p, its closing bracket: out becomes the array (Entry
// ZJson) or object (Entry ZJsonMember) of count entries in block, null when
// empty.
template <typename Entry>
int CloseContainer(ZJsonScratch& s, const char* p, ZJson* out, size_t count, Entry* block) {
  s.cursor = p + 1;
  s.depth--;
  out->count = static_cast<uint32_t>(count);
  if constexpr (std::is_same_v<Entry, ZJson>) {
    out->type = ZJson::kArray;
    out->items = block;
  } else {
    out->type = ZJson::kObject;
    out->members = block;
  }
  return ZJson::kOk;
}

int ParseArray(ZJsonScratch& s, ZJson* out) {
  if (s.depth >= ZJson::kMaxDepth) return ZJson::kErrSyntax;
  s.depth++;
  const char* p = SkipSpace(s.cursor + 1);
  if (*p == ']') return CloseContainer<ZJson>(s, p, out, 0, nullptr);
  size_t base = s.used;
  size_t count = 0;
  s.cursor = p;
  int rc;
  for (;;) {
    size_t entry = s.used;
    if (!s.Reserve(sizeof(ZJson))) {
      rc = ZJson::kErrNoMemory;
      break;
    }
    s.used += sizeof(ZJson);
    rc = ParseEntryValue(s, entry, entry);
    if (rc != ZJson::kOk) break;
    if (++count > ZJson::kMaxCount) {
      rc = ZJson::kErrNoMemory;
      break;
    }
    p = SkipSpace(s.cursor);
    if (*p == ',') {
      s.cursor = SkipSpace(p + 1);
      continue;
    }
    if (*p == ']') {
      auto* block = static_cast<ZJson*>(TakeEntries(s, base, count, sizeof(ZJson)));
      if (block == nullptr) {
        rc = ZJson::kErrNoMemory;
        break;
      }
      return CloseContainer(s, p, out, count, block);
    }
    rc = ZJson::kErrArraySeparator;
    break;
  }
  DropEntries(s, base);
  return rc;
}

int ParseObject(ZJsonScratch& s, ZJson* out) {
  if (s.depth >= ZJson::kMaxDepth) return ZJson::kErrSyntax;
  s.depth++;
  const char* p = SkipSpace(s.cursor + 1);
  if (*p == '}') return CloseContainer<ZJsonMember>(s, p, out, 0, nullptr);
  size_t base = s.used;
  size_t count = 0;
  int rc;
  for (;;) {
    if (*p != '"') {
      rc = ZJson::kErrMemberKey;
      break;
    }
    size_t entry = s.used;
    if (!s.Reserve(sizeof(ZJsonMember))) {
      rc = ZJson::kErrNoMemory;
      break;
    }
    s.used += sizeof(ZJsonMember);
    ZJsonMember member;
    size_t keyLength = 0;
    s.cursor = p;
    rc = ArenaString(s, &member.key, &keyLength);
    if (rc != ZJson::kOk) {
      s.used = entry;
      break;
    }
    member.keyLength = static_cast<uint32_t>(keyLength);
    std::memcpy(s.buffer + entry, static_cast<const void*>(&member), sizeof member);
    p = SkipSpace(s.cursor);
    if (*p != ':') {
      s.used = entry;
      rc = ZJson::kErrColon;
      break;
    }
    s.cursor = SkipSpace(p + 1);
    rc = ParseEntryValue(s, entry, entry + offsetof(ZJsonMember, value));
    if (rc != ZJson::kOk) break;
    if (++count > ZJson::kMaxCount) {
      rc = ZJson::kErrNoMemory;
      break;
    }
    p = SkipSpace(s.cursor);
    if (*p == ',') {
      p = SkipSpace(p + 1);
      continue;
    }
    if (*p == '}') {
      auto* block = static_cast<ZJsonMember*>(TakeEntries(s, base, count, sizeof(ZJsonMember)));
      if (block == nullptr) {
        rc = ZJson::kErrNoMemory;
        break;
      }
      return CloseContainer(s, p, out, count, block);
    }
    rc = ZJson::kErrObjectSeparator;
    break;
  }
  DropEntries(s, base);
  return rc;
}

// inContainer: the value is an element or member, so a string's bytes go to
// the document's arena.
int ParseValue(ZJsonScratch& s, ZJson* out, bool inContainer) {
  out->type = ZJson::kNull;
  out->count = 0;
  out->number = 0;
  const char* p = s.cursor;
  switch (*p) {
    case 0:
      return ZJson::kErrEnd;
    case '"': {
      if (inContainer) {
        char* text;
        size_t length = 0;
        int rc = ArenaString(s, &text, &length);
        if (rc != ZJson::kOk) return rc;
        out->type = ZJson::kString;
        out->count = static_cast<uint32_t>(length);
        out->text = text;
        return ZJson::kOk;
      }
      char* text;
      size_t length;
      int rc = ParseString(s, &text, &length);
      if (rc != ZJson::kOk) return rc;
      if (length > ZJson::kMaxCount) {
        ZFree(text);
        return ZJson::kErrNoMemory;
      }
      out->type = ZJson::kString;
      out->count = static_cast<uint32_t>(length);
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
      if (v != v) return ZJson::kErrNoMemory;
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
  int rc = ParseValue(s, out, false);
  if (rc == kOk && *SkipSpace(s.cursor) != 0) rc = kErrTrailing;
  if (rc != kOk) Free(out);
  return rc;
}

namespace {

// With no tree of the parser left, its arena starts over. Chunks gathered by
// earlier parses become one of their total size, so a document like the
// last one fits in memory already touched.
void Rewind(ZJsonShared* shared) {
  ZJsonChunk* chain = shared->chain;
  if (chain == nullptr) return;
  if (chain->next != nullptr) {
    size_t total = 0;
    for (ZJsonChunk* c = chain; c != nullptr; c = c->next) total += c->size;
    ZJsonFreeChunks(chain);
    chain = static_cast<ZJsonChunk*>(ZAlloc(sizeof(ZJsonChunk) + total));
    shared->chain = chain;
    if (chain == nullptr) {
      shared->at = shared->end = nullptr;
      shared->nextSize = kChunkFirst;
      return;
    }
    chain->next = nullptr;
    chain->size = total;
    shared->nextSize = kChunkLargest;
  }
  shared->at = reinterpret_cast<char*>(chain + 1);
  shared->end = shared->at + chain->size;
}

}  // namespace

ZJsonParser::ZJsonParser() : shared_(nullptr), scratch_(nullptr), scratchCapacity_(0) {}

ZJsonParser::~ZJsonParser() {
  ZFree(scratch_);  // wiped after each parse
  if (shared_ != nullptr) ZJsonReleaseShared(shared_);
}

int ZJsonParser::Parse(ZJson* out, const char* text) {
  if (out != nullptr) {
    out->type = ZJson::kNull;
    out->count = 0;
    out->number = 0;
  }
  if (out == nullptr || text == nullptr) return ZJson::kErrSyntax;
  if (shared_ == nullptr) {
    shared_ = static_cast<ZJsonShared*>(ZAlloc(sizeof(ZJsonShared)));
    if (shared_ == nullptr) return ZJson::kErrNoMemory;
    shared_->refs = 1;
    shared_->chain = nullptr;
    shared_->at = shared_->end = nullptr;
    shared_->nextSize = kChunkFirst;
  }
  if (__atomic_load_n(&shared_->refs, __ATOMIC_ACQUIRE) == 1) Rewind(shared_);
  ZJsonScratch s;
  s.shared = shared_;
  s.buffer = scratch_;
  s.capacity = scratchCapacity_;
  s.arena.chain = shared_->chain;
  s.arena.at = shared_->at;
  s.arena.end = shared_->end;
  s.arena.nextSize = shared_->nextSize;
  s.cursor = SkipSpace(text);
  int rc = ParseValue(s, out, false);
  if (rc == ZJson::kOk && (out->type == ZJson::kArray || out->type == ZJson::kObject) &&
      out->count > 0) {
    __atomic_fetch_add(&shared_->refs, 1, __ATOMIC_RELAXED);  // the tree's count
  }
  if (rc == ZJson::kOk && *SkipSpace(s.cursor) != 0) rc = ZJson::kErrTrailing;
  // Both go back to the parser, even after a failure (what a failed parse
  // took from the arena returns at the next start-over).
  shared_->chain = s.arena.chain;
  shared_->at = s.arena.at;
  shared_->end = s.arena.end;
  shared_->nextSize = s.arena.nextSize;
  s.arena = ZJsonArena();
  scratch_ = s.buffer;
  scratchCapacity_ = s.capacity;
  if (scratch_ != nullptr) {
    SecureZero(scratch_, s.highWater < scratchCapacity_ ? s.highWater : scratchCapacity_);
  }
  s.buffer = nullptr;
  s.capacity = 0;
  if (rc != ZJson::kOk) ZJson::Free(out);
  return rc;
}

}  // namespace zulvar

// ZJson: the framework's JSON value tree.
//
// A strict parser from NUL-terminated UTF-8 text into a tree of cells, read-only
// accessors, one setter and a compact writer. A cell owns everything below it;
// every block comes from ZAlloc and goes back through ZFree.
//
// Members keep the order of the text and duplicate keys stay separate members,
// so parse-then-serialise reproduces an object member for member. Strings and
// keys are counted byte runs that may contain NUL bytes (from \u0000).
//
// Parse error codes (ZJson::Parse's result):
//   0 success                          8 \u not followed by four hex digits
//   1 end of text where a value was    9 bad surrogate (lone low, or a high one
//     expected                           not followed by \u and a low one)
//   2 syntax error (bad value start,  10 array element followed by something
//     misspelt literal, bad number,      other than ',' or ']'
//     nesting deeper than kMaxDepth, 11 object member not starting with a
//     null argument)                     string key (trailing comma included)
//   3 text after the value            12 key not followed by ':'
//   4 number beyond the double range  13 member value followed by something
//   5 string not closed                  other than ',' or '}'
//   6 unknown escape                  14 out of memory (or a string, array or
//   7 raw control byte in a string       object longer than kMaxCount)
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

struct ZJsonMember;

struct ZJson {
  // Type codes. kNumberAlt is read as a number but never produced.
  static constexpr int32_t kNumber = 1;
  static constexpr int32_t kNumberAlt = 2;
  static constexpr int32_t kString = 3;
  static constexpr int32_t kTrue = 4;
  static constexpr int32_t kFalse = 5;
  static constexpr int32_t kNull = 6;
  static constexpr int32_t kArray = 7;
  static constexpr int32_t kObject = 8;

  // Containers nested deeper than this are refused by the parser and by the
  // writer alike, so every tree the parser builds can be written back.
  static constexpr int kMaxDepth = 1024;

  // Parse error codes, see the table above.
  enum ParseError : int {
    kOk = 0,
    kErrEnd = 1,
    kErrSyntax = 2,
    kErrTrailing = 3,
    kErrRange = 4,
    kErrUnclosedString = 5,
    kErrBadEscape = 6,
    kErrControlChar = 7,
    kErrBadUnicode = 8,
    kErrBadSurrogate = 9,
    kErrArraySeparator = 10,
    kErrMemberKey = 11,
    kErrColon = 12,
    kErrObjectSeparator = 13,
    kErrNoMemory = 14,
  };

  // Largest string length and element or member count a cell holds.
  static constexpr size_t kMaxCount = 0xFFFFFFFFu;

  int32_t type = kNull;
  // String: byte length; array: element count; object: member count.
  uint32_t count = 0;
  union {
    double number = 0;     // kNumber
    char* text;            // kString: NUL-terminated copy (may be null when empty)
    ZJson* items;          // kArray: count cells, null when empty
    ZJsonMember* members;  // kObject: count members, null when empty
  };

  // Parses the whole text into *out. Returns 0 or an error code; after any
  // error *out is null and nothing is left allocated. A null out or text
  // gives 2. *out is overwritten without being freed.
  static int Parse(ZJson* out, const char* text);

  // Compact JSON text of the tree in a new NUL-terminated ZAlloc block that the
  // caller frees with ZFree; *length (when given) receives its length without
  // the NUL. Null and length 0 when memory runs out or the tree is nested
  // deeper than kMaxDepth.
  static char* Serialize(const ZJson* cell, size_t* length);

  // Frees the tree below the cell and leaves the cell null. Null is ignored.
  // Only a root (a cell the caller owns, such as Parse's out) is freed or
  // set: the cells inside a tree are read-only, and the texts of the strings
  // and keys inside containers, like the nested containers, live in chunks
  // that the root frees.
  static void Free(ZJson* cell);

  // Accessors never fail: a wrong type, a null cell or an index out of range
  // gives kNull, 0, "" or null.
  static int Type(const ZJson* cell);
  static double Number(const ZJson* cell);
  static const char* String(const ZJson* cell);
  static size_t StringLength(const ZJson* cell);
  static size_t ArraySize(const ZJson* cell);
  static const ZJson* ArrayAt(const ZJson* cell, size_t i);
  static size_t ObjectSize(const ZJson* cell);
  static const char* KeyAt(const ZJson* cell, size_t i);
  static size_t KeyLengthAt(const ZJson* cell, size_t i);
  static const ZJson* ValueAt(const ZJson* cell, size_t i);
  // The value of the first member whose key has exactly the bytes of key.
  static const ZJson* Find(const ZJson* object, const char* key);

  // Replaces a root cell (freeing its old tree) by a string holding a copy of
  // length bytes. Ignored for a null cell, or null bytes with a non-zero
  // length; a length of 2^31-1 or more, or no memory, leaves the cell null.
  static void SetString(ZJson* cell, const char* bytes, size_t length);
};

struct ZJsonShared;

// A parser that keeps its memory between parses, for programs that parse
// again and again. The trees it builds live in one arena shared by the parser
// and those trees: each is freed with ZJson::Free as any tree, and once none
// of them is left the next parse reuses the same memory from its start, so
// it takes no fresh pages. The arena goes when the parser and all its trees
// are gone, in either order. Results and errors are ZJson::Parse's. One
// thread at a time per parser; its trees may be freed on any thread.
class ZJsonParser {
 public:
  ZJsonParser();
  ~ZJsonParser();
  ZJsonParser(const ZJsonParser&) = delete;
  ZJsonParser& operator=(const ZJsonParser&) = delete;

  int Parse(ZJson* out, const char* text);

 private:
  ZJsonShared* shared_;
  // The scratch stack, kept too; wiped after every parse.
  char* scratch_;
  size_t scratchCapacity_;
};

// A parsed container is one run of the document's memory holding its cells
// (or members); the bytes of its keys and string values, each NUL-terminated,
// lie elsewhere in the same memory.
struct ZJsonMember {
  char* key = nullptr;  // NUL-terminated copy in the document's memory (null when empty)
  uint32_t keyLength = 0;
  ZJson value;
};
static_assert(sizeof(ZJson) == 16, "cells are 16 bytes");
static_assert(sizeof(ZJsonMember) == 32, "members are 32 bytes");

}  // namespace zulvar

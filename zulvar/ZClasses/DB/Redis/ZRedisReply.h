// One node of a RESP2 reply tree, and the reader that turns buffered reply
// bytes into such a tree.
//
// Reading is split in two so that a large reply costs linear time however it
// arrives: ZRespScanner walks the bytes once, keeping its place between
// receives, until it knows where the whole reply ends; only then does
// ZRedisReplyParse build the tree, in one pass over bytes already checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZValue.h"

namespace zulvar {

// Limits of the reply format as this client accepts it.
constexpr int kRespMaxDepth = 64;                   // arrays a node may sit inside
constexpr int64_t kRespMaxBulkLength = 536870912;   // 512 MiB
constexpr int64_t kRespMaxArrayCount = 1048576;     // elements of one array
// The display form shows at most this many bytes of a bulk that is not text.
constexpr size_t kRespShownBulkHexBytes = 4096;

struct ZRedisReply {
  enum : int32_t { kNone = 0, kInteger = 1, kText = 4, kBulk = 5 };

  int32_t kind = kNone;
  bool isError = false;
  bool isArray = false;
  ZValue value;
  ZRedisReply** children = nullptr;  // only for an array of at least one element
  int32_t count = 0;

  ZRedisReply() = default;
  ZRedisReply(const ZRedisReply&) = delete;
  ZRedisReply& operator=(const ZRedisReply&) = delete;
  ~ZRedisReply();

  // Destroys every child, frees the child array and empties the node.
  void Clear();
  // Clears the node and frees it; null does nothing.
  static void Delete(ZRedisReply* node);
  // A new empty node, or null when memory runs out.
  static ZRedisReply* New();

  // The value as text for a text or bulk node; empty otherwise.
  ZString Text() const;
};

// Parses a signed 64-bit decimal: an optional sign and one or more digits,
// nothing else; the whole range of int64 is accepted. False when invalid.
bool ZRespParseInteger(const uint8_t* p, size_t n, int64_t* out);

// Incremental completeness check of one reply at the front of a buffer.
// Feed it the whole buffered text each time (the same bytes plus what has
// arrived since); it resumes where it stopped.
class ZRespScanner {
 public:
  enum Status { kIncomplete, kComplete, kProtocolError, kBadPrefix };

  void Reset();
  // kComplete sets *replyLength to the bytes the reply occupies.
  Status Scan(const uint8_t* data, size_t length, size_t* replyLength);

 private:
  size_t pos_ = 0;
  int depth_ = 0;  // open arrays
  int64_t remaining_[kRespMaxDepth + 1] = {};  // elements still due per open array
  bool started_ = false;
};

// Builds the tree of a reply the scanner reported complete. Null when memory
// runs out.
ZRedisReply* ZRedisReplyParse(const uint8_t* data, size_t length);

// Display text of a tree: ERR("text"), Arr(n)[a, b], text and bulk text in
// double quotes, int(n), or <nil>. A bulk that is not text (ill-formed UTF-8
// or a NUL byte) is "0x" and the hex of its bytes, at most
// kRespShownBulkHexBytes of them; a longer one ends in "... (N bytes)" and
// sets *cut when cut is given (it is never cleared).
ZString ZRedisFormatReply(const ZRedisReply* node, bool* cut = nullptr);

}  // namespace zulvar

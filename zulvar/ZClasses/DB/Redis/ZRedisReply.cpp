#include "ZClasses/DB/Redis/ZRedisReply.h"

#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// The header line of an element starts after its type byte and ends at the
// first CR LF; returns the offset of the CR, or -1 when it has not arrived.
int64_t FindLineEnd(const uint8_t* data, size_t from, size_t length) {
  for (size_t i = from; i + 1 < length; i++) {
    if (data[i] == '\r' && data[i + 1] == '\n') return static_cast<int64_t>(i);
  }
  return -1;
}

bool IsReplyType(uint8_t b) { return b == '$' || b == '*' || b == '+' || b == '-' || b == ':'; }

// Well-formed UTF-8 without a NUL byte: bytes that read as text.
bool IsDisplayableText(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (p[i] == 0) return false;
    size_t left = n - i;
    int step = Utf8SequenceLength(p + i, left > 4 ? 4u : static_cast<unsigned>(left));
    if (step == 0) return false;
    i += static_cast<size_t>(step);
  }
  return true;
}

// "0x" and the lower-case hex of at most kRespShownBulkHexBytes bytes; a
// longer bulk is followed by "... (N bytes)" with its whole length, and *cut
// (when given) is set.
ZString BulkHex(const uint8_t* p, size_t n, bool* cut) {
  static const char kHex[] = "0123456789abcdef";
  size_t shown = n < kRespShownBulkHexBytes ? n : kRespShownBulkHexBytes;
  ZString out;
  char* w = out.SetLength(static_cast<int>(2 + 2 * shown));
  if (!w) return ZString();
  w[0] = '0';
  w[1] = 'x';
  for (size_t i = 0; i < shown; i++) {
    w[2 + 2 * i] = kHex[p[i] >> 4];
    w[3 + 2 * i] = kHex[p[i] & 15];
  }
  if (shown < n) {
    char tail[64];
    int k = snprintf(tail, sizeof tail, "... (%llu bytes)", static_cast<unsigned long long>(n));
    out.AppendN(tail, k);
    if (cut) *cut = true;
  }
  return out;
}

}  // namespace

ZRedisReply::~ZRedisReply() { Clear(); }

void ZRedisReply::Clear() {
  if (children) {
    for (int32_t i = 0; i < count; i++) Delete(children[i]);
    ZFree(children);
    children = nullptr;
  }
  count = 0;
  kind = kNone;
  isError = false;
  isArray = false;
  value.Clear();
}

void ZRedisReply::Delete(ZRedisReply* node) {
  if (!node) return;
  node->~ZRedisReply();
  ZFree(node);
}

ZRedisReply* ZRedisReply::New() {
  void* p = ZAlloc(sizeof(ZRedisReply));
  return p ? new (p) ZRedisReply() : nullptr;
}

ZString ZRedisReply::Text() const {
  if (value.tag == ZValue::kText) return value.text;
  if (value.tag == ZValue::kBytes) return value.bytes.ToString();
  return ZString();
}

bool ZRespParseInteger(const uint8_t* p, size_t n, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    i++;
  }
  if (i == n) return false;
  // The magnitude is gathered unsigned so that -2^63 fits.
  const uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  uint64_t magnitude = 0;
  for (; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    uint64_t digit = p[i] - '0';
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

void ZRespScanner::Reset() { *this = ZRespScanner(); }

ZRespScanner::Status ZRespScanner::Scan(const uint8_t* data, size_t length, size_t* replyLength) {
  if (!started_) {
    if (length == 0) return kIncomplete;
    if (!IsReplyType(data[0])) return kBadPrefix;
    started_ = true;
  }
  for (;;) {
    // pos_ is the first byte of the next element, depth_ the arrays it is in.
    if (pos_ >= length) return kIncomplete;
    if (depth_ > kRespMaxDepth) return kProtocolError;
    uint8_t type = data[pos_];
    if (!IsReplyType(type)) return kProtocolError;
    int64_t cr = FindLineEnd(data, pos_ + 1, length);
    if (cr < 0) return kIncomplete;
    const uint8_t* header = data + pos_ + 1;
    size_t headerLength = static_cast<size_t>(cr) - pos_ - 1;
    size_t next = static_cast<size_t>(cr) + 2;
    if (type == ':') {
      int64_t ignored;
      if (!ZRespParseInteger(header, headerLength, &ignored)) return kProtocolError;
    } else if (type == '$' || type == '*') {
      int64_t n;
      if (!ZRespParseInteger(header, headerLength, &n)) return kProtocolError;
      if (type == '$') {
        if (n < -1 || n > kRespMaxBulkLength) return kProtocolError;
        if (n >= 0) {
          size_t need = next + static_cast<size_t>(n) + 2;
          if (length < need) return kIncomplete;
          if (data[need - 2] != '\r' || data[need - 1] != '\n') return kProtocolError;
          next = need;
        }
      } else {
        if (n < -1 || n > kRespMaxArrayCount) return kProtocolError;
        if (n > 0) {
          remaining_[depth_++] = n;
          pos_ = next;
          continue;
        }
      }
    }
    pos_ = next;
    // One element is complete: close every array it completes.
    for (;;) {
      if (depth_ == 0) {
        *replyLength = pos_;
        return kComplete;
      }
      if (--remaining_[depth_ - 1] > 0) break;
      depth_--;
    }
  }
}

namespace {

// Parses the element at *pos of bytes the scanner accepted; null only when
// memory runs out.
ZRedisReply* ParseChecked(const uint8_t* data, size_t length, size_t* pos) {
  ZRedisReply* node = ZRedisReply::New();
  if (!node) return nullptr;
  uint8_t type = data[*pos];
  int64_t cr = FindLineEnd(data, *pos + 1, length);
  const uint8_t* header = data + *pos + 1;
  size_t headerLength = static_cast<size_t>(cr) - *pos - 1;
  *pos = static_cast<size_t>(cr) + 2;
  int64_t n = 0;
  switch (type) {
    case '+':
    case '-':
      node->kind = ZRedisReply::kText;
      node->isError = type == '-';
      node->value = ZValue(ZString(reinterpret_cast<const char*>(header), static_cast<int>(headerLength)));
      break;
    case ':':
      ZRespParseInteger(header, headerLength, &n);
      node->kind = ZRedisReply::kInteger;
      node->value = ZValue(n);
      break;
    case '$': {
      ZRespParseInteger(header, headerLength, &n);
      if (n < 0) break;  // null bulk string: kind none
      ZByteArray bytes(data + *pos, static_cast<int>(n));
      if (n > 0 && bytes.Size() != n) {
        ZRedisReply::Delete(node);
        return nullptr;
      }
      node->kind = ZRedisReply::kBulk;
      node->value = ZValue(static_cast<ZByteArray&&>(bytes));
      *pos += static_cast<size_t>(n) + 2;
      break;
    }
    default: {  // '*'
      ZRespParseInteger(header, headerLength, &n);
      node->isArray = true;
      if (n <= 0) break;
      node->children = static_cast<ZRedisReply**>(ZCalloc(static_cast<int>(n), sizeof(ZRedisReply*)));
      if (!node->children) {
        ZRedisReply::Delete(node);
        return nullptr;
      }
      for (int64_t i = 0; i < n; i++) {
        ZRedisReply* child = ParseChecked(data, length, pos);
        if (!child) {
          ZRedisReply::Delete(node);
          return nullptr;
        }
        node->children[i] = child;
        node->count = static_cast<int32_t>(i + 1);
      }
      break;
    }
  }
  return node;
}

}  // namespace

ZRedisReply* ZRedisReplyParse(const uint8_t* data, size_t length) {
  size_t pos = 0;
  return ParseChecked(data, length, &pos);
}

ZString ZRedisFormatReply(const ZRedisReply* node, bool* cut) {
  if (!node) return ZString("<null>");
  if (node->isError) {
    ZString out("ERR(\"");
    out.Append(node->Text());
    out.AppendCStr("\")");
    return out;
  }
  if (node->isArray) {
    char head[32];
    snprintf(head, sizeof head, "Arr(%d)[", node->count);
    ZString out(head);
    for (int32_t i = 0; i < node->count; i++) {
      if (i > 0) out.AppendCStr(", ");
      out.Append(ZRedisFormatReply(node->children[i], cut));
    }
    out.AppendChar(']');
    return out;
  }
  // Bulk bytes are shown like text, in quotes, so a command's answer reads
  // as the value; bytes that are not text are shown as the hex of their own
  // bytes. Quoting those too would make the whole display form non-text, and
  // the caller's display rule would then show the quotes' bytes as part of
  // the value.
  if (node->value.tag == ZValue::kBytes) {
    const ZByteArray& bytes = node->value.bytes;
    size_t size = static_cast<size_t>(bytes.Size());
    if (!IsDisplayableText(bytes.Data(), size)) return BulkHex(bytes.Data(), size, cut);
    ZString out("\"");
    out.Append(bytes.ToString());
    out.AppendChar('"');
    return out;
  }
  return node->value.DebugString();
}

}  // namespace zulvar

/*
 * Turns received bytes into a status, headers and a decoded body by running a state machine over
 * one growing input buffer. Feed appends and calls Run, which repeats small steps until one needs
 * more bytes, completes or fails; position_ marks what is consumed and scan_ where a search
 * resumes. Strict reading takes the head line by line and DecideBody picks the framing. Client
 * reading takes the head whole and pauses in kHeadReady until BeginBody is called. Both then share
 * the body states, where AppendCollected hands bytes to the sink or a buffer.
 */
#include "ZClasses/Net/ZHttp1ResponseParser.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

// The input is compacted once this many parsed bytes sit in front of it.
constexpr uint32_t kCompactAfter = 65535;
constexpr uint32_t kFirstBlock = 256;
constexpr uint32_t kMaxSigned = 0x7FFFFFFF;

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// [b, e) trimmed of spaces and tabs on both sides.
void Trim(const uint8_t** b, const uint8_t** e) {
  while (*b < *e && IsBlank(**b)) ++*b;
  while (*e > *b && IsBlank((*e)[-1])) --*e;
}

// Only p is folded to lower case, so word must be given in lower case: "Chunked" matches
// "chunked", but a capital in word would never match.
bool EqualsNoCase(const uint8_t* p, size_t n, const char* word) {
  size_t w = std::strlen(word);
  if (n != w) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t a = p[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
    if (a != static_cast<uint8_t>(word[i])) return false;
  }
  return true;
}

bool NameIs(const ZString& name, const char* lower) {
  return EqualsNoCase(reinterpret_cast<const uint8_t*>(name.Data()),
                      static_cast<size_t>(name.Length()), lower);
}

// Grows *block to hold need bytes: the first power-of-two multiple of its
// capacity (kFirstBlock when none) that fits, or exactly need when doubling
// would pass the signed 32-bit range.
bool GrowBlock(uint8_t** block, uint32_t* cap, uint32_t used, uint64_t need) {
  if (need <= *cap) return true;
  if (need > 0xFFFFFFFFull) return false;
  // With no block yet and need 300, c goes from 256 to 512. At 2^30 another doubling would pass
  // kMaxSigned, so the exact need is taken instead.
  uint64_t c = *cap ? *cap : kFirstBlock;
  while (c < need) {
    if (c * 2 > kMaxSigned) {
      c = need;
      break;
    }
    c *= 2;
  }
  uint8_t* nb = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(c)));
  // The old block is freed only after the new one exists, so a failed allocation leaves *block and
  // *cap as they were.
  if (!nb) return false;
  if (used) std::memcpy(nb, *block, used);
  ZFree(*block);
  *block = nb;
  *cap = static_cast<uint32_t>(c);
  return true;
}

bool StartsNoCase(const char* text, int length, const char* prefix) {
  int n = static_cast<int>(std::strlen(prefix));
  if (length < n) return false;
  for (int i = 0; i < n; ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

int32_t ReadLenientStatus(const char* line, int length) {
  int sp = 0;
  while (sp < length && line[sp] != ' ') sp++;
  // sp equals length when there is no space and length - 1 when the space comes last; either way
  // no digit can follow.
  if (sp >= length - 1) return -1;
  int value = 0, digits = 0;
  // Up to four digits are taken so that a longer number is noticed: "HTTP/1.1 200 OK" gives 200,
  // while "HTTP/1.1 2000" ends with digits at 4 and returns -1.
  for (int i = sp + 1; i < length && line[i] >= '0' && line[i] <= '9' && digits <= 3; i++, digits++) {
    value = value * 10 + (line[i] - '0');
  }
  return digits == 3 ? value : -1;
}

int64_t ReadLenientLength(const char* v, int n) {
  int i = 0;
  while (i < n && IsBlank(static_cast<uint8_t>(v[i]))) i++;
  int digits = 0;
  int64_t value = 0;
  for (; i < n && v[i] >= '0' && v[i] <= '9'; i++, digits++) {
    int d = v[i] - '0';
    // Tested before the multiplication so that int64 cannot overflow. For d = 7 the largest value
    // let through is 922337203685477580, which gives exactly INT64_MAX; for d = 8 it is one less.
    if (value > (INT64_MAX - d) / 10) return -1;
    value = value * 10 + d;
  }
  while (i < n && IsBlank(static_cast<uint8_t>(v[i]))) i++;
  // For "12 34" the scan stops at the 3, so i is not n and the result is -1.
  return (digits == 0 || i != n) ? -1 : value;
}

bool ValueNamesChunked(const char* v, int n) {
  // A plain substring search with no regard for commas or word limits, so "xchunked" matches too.
  // A value shorter than 7 bytes never enters the loop.
  for (int i = 0; i + 7 <= n; i++) {
    if (StartsNoCase(v + i, 7, "chunked")) return true;
  }
  return false;
}

bool ReadLenientChunkSize(const char* line, int length, int64_t max, int64_t* size) {
  int i = 0;
  int64_t value = 0;
  for (; i < length; i++) {
    int d = HexValue(static_cast<uint8_t>(line[i]));
    if (d < 0) break;
    value = value * 16 + d;
    // Checking after each digit keeps value at or below max before it is next multiplied by 16, so
    // a long run of digits is refused early instead of overflowing.
    if (value > max) return false;
  }
  if (i == 0) return false;
  while (i < length && IsBlank(static_cast<uint8_t>(line[i]))) i++;
  // "1a ;x" passes with size 26 and "1a b" fails. Blanks before the digits fail above, since i is
  // then still 0.
  if (i < length && line[i] != ';') return false;
  *size = value;
  return true;
}

bool IsHttpTokenChar(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminator, so without the test for 0 a NUL byte would count as
  // a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool ParseTransferEncoding(const ZString* names, const ZString* values, int count, bool* present,
                           bool* chunked) {
  *present = false;
  *chunked = false;
  // Kept across elements and across repeated fields, so that chunked has to be the last coding
  // overall. "gzip, chunked" is accepted; "chunked, gzip" fails at its second element, and so do
  // the same two codings in separate fields.
  bool sawChunked = false;
  for (int i = 0; i < count; ++i) {
    if (!NameIs(names[i], "transfer-encoding")) continue;
    *present = true;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(values[i].Data());
    const uint8_t* end = p + values[i].Length();
    if (p == end) return false;
    while (true) {
      const uint8_t* comma = static_cast<const uint8_t*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
      const uint8_t* e = comma ? comma : end;
      const uint8_t* b = p;
      const uint8_t* te = e;
      Trim(&b, &te);
      if (b == te) {
        // Only the element after a final comma may be empty.
        if (comma || p == reinterpret_cast<const uint8_t*>(values[i].Data())) return false;
        break;
      }
      if (sawChunked) return false;
      // Parameters are cut off before the comparison, so "chunked;a=b" still counts as chunked.
      const uint8_t* semi = static_cast<const uint8_t*>(std::memchr(b, ';', static_cast<size_t>(te - b)));
      const uint8_t* ce = semi ? semi : te;
      const uint8_t* cb = b;
      Trim(&cb, &ce);
      sawChunked = EqualsNoCase(cb, static_cast<size_t>(ce - cb), "chunked");
      *chunked = sawChunked;
      if (!comma) break;
      p = comma + 1;
    }
  }
  return true;
}

bool ParseContentLength(const ZString* names, const ZString* values, int count, bool* present,
                        int32_t* length) {
  *present = false;
  *length = 0;
  for (int i = 0; i < count; ++i) {
    if (!NameIs(names[i], "content-length")) continue;
    const uint8_t* start = reinterpret_cast<const uint8_t*>(values[i].Data());
    const uint8_t* p = start;
    const uint8_t* end = p + values[i].Length();
    if (p == end) return false;
    while (true) {
      const uint8_t* comma = static_cast<const uint8_t*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
      const uint8_t* b = p;
      const uint8_t* e = comma ? comma : end;
      Trim(&b, &e);
      if (b == e) {
        if (comma || p == start) return false;
        break;  // a trailing comma
      }
      int64_t v = 0;
      for (const uint8_t* q = b; q < e; ++q) {
        if (*q < '0' || *q > '9') return false;
        v = v * 10 + (*q - '0');
        // Checked at each digit, so v stays far inside int64 however many digits come: 2147483647
        // passes and 2147483648 fails.
        if (v > kMaxSigned) return false;
      }
      // *present also says that *length already holds a value. "5, 5" is accepted and "5, 6" is
      // not, and the same goes for values in separate fields.
      if (*present && v != *length) return false;
      *present = true;
      *length = static_cast<int32_t>(v);
      if (!comma) break;
      p = comma + 1;
    }
  }
  return true;
}

ZHttp1ResponseParser::ZHttp1ResponseParser()
    : state_(kStatusLine),
      input_(nullptr),
      inputCap_(0),
      inputLen_(0),
      position_(0),
      scan_(0),
      collected_(nullptr),
      collectedCap_(0),
      collectedLen_(0),
      status_(0),
      headerCount_(0),
      contentLength_(0),
      chunkStep_(0),
      chunkCounter_(0),
      sink_(nullptr),
      sinkContext_(nullptr),
      fault_(kNoFault),
      client_(false),
      firstHead_(false),
      chunked_(false),
      maxHead_(0),
      interimBytes_(0),
      announced_(-1),
      maxBody_(0),
      delivered_(0) {}

ZHttp1ResponseParser::~ZHttp1ResponseParser() {
  ZFree(input_);
  ZFree(collected_);
}

uint32_t ZHttp1ResponseParser::Feed(const void* data, uint32_t len) {
  if (state_ == kComplete || state_ == kFailed || !data || len == 0) return 0;
  // Unparsed bytes move to the front only when there are none left to move or much parsed data
  // lies before them, which avoids a move on each small feed. scan_ indexes the same buffer and
  // must shift along: with position_ 70000, scan_ 70040 and inputLen_ 70100, 100 bytes move and
  // scan_ becomes 40.
  if (position_ && (position_ == inputLen_ || position_ > kCompactAfter)) {
    uint32_t left = inputLen_ - position_;
    if (left) std::memmove(input_, input_ + position_, left);
    inputLen_ = left;
    scan_ = scan_ > position_ ? scan_ - position_ : 0;
    position_ = 0;
  }
  // Summed in 64 bits so that GrowBlock sees a total past 32 bits and refuses it, rather than
  // getting a small wrapped number.
  uint64_t need = static_cast<uint64_t>(inputLen_) + len;
  if (!GrowBlock(&input_, &inputCap_, inputLen_, need)) {
    Fail();
    return 0;
  }
  std::memcpy(input_ + inputLen_, data, len);
  inputLen_ += len;
  Run();
  // Bytes beyond the end of the message also count as taken; they stay in input_ for Remainder.
  return state_ == kFailed ? 0 : len;
}

int ZHttp1ResponseParser::NextLine(uint32_t* len) {
  if (scan_ < position_) scan_ = position_;
  for (uint32_t i = scan_; i < inputLen_; ++i) {
    uint8_t c = input_[i];
    // A bare LF is not accepted as a line end, nor a NUL anywhere in a line; a CR counts only with
    // an LF right behind it.
    if (c == 0 || c == '\n') return -1;
    if (c != '\r') continue;
    if (i + 1 == inputLen_) {
      // A CR at the very end: its LF may still come.
      scan_ = i;
      return inputLen_ - position_ > kMaxLine ? -1 : 0;
    }
    if (input_[i + 1] != '\n') return -1;
    if (i - position_ > kMaxLine) return -1;
    *len = i - position_;
    return 1;
  }
  // No CR was found in these bytes, so the next call need not look at them again.
  scan_ = inputLen_;
  return inputLen_ - position_ > kMaxLine ? -1 : 0;
}

bool ZHttp1ResponseParser::ParseStatusLine(const uint8_t* p, uint32_t n) {
  const uint8_t* end = p + n;
  const uint8_t* sp = static_cast<const uint8_t*>(std::memchr(p, ' ', n));
  // The space must sit at index 8, right after "HTTP/1.x". This also guarantees that the reads of
  // p[0] to p[7] below stay inside the line.
  if (!sp || sp - p != 8) return false;
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1')) return false;
  const uint8_t* code = sp + 1;
  const uint8_t* codeEnd = code;
  while (codeEnd < end && *codeEnd != ' ') ++codeEnd;
  if (codeEnd - code != 3) return false;
  int v = 0;
  for (const uint8_t* q = code; q < codeEnd; ++q) {
    if (*q < '0' || *q > '9') return false;
    v = v * 10 + (*q - '0');
  }
  if (v < 100) return false;
  // The reason is optional: for "HTTP/1.1 200" rb equals re and the reason is empty.
  const uint8_t* rb = codeEnd == end ? end : codeEnd + 1;
  const uint8_t* re = end;
  for (const uint8_t* q = rb; q < re; ++q) {
    if ((*q < 0x20 && *q != '\t') || *q == 0x7F) return false;
  }
  Trim(&rb, &re);
  // The members are set only after every check has passed, so a refused line leaves them
  // unchanged.
  version_ = ZString(reinterpret_cast<const char*>(p), 8);
  reason_ = ZString(reinterpret_cast<const char*>(rb), static_cast<int>(re - rb));
  status_ = v;
  return true;
}

bool ZHttp1ResponseParser::ParseHeaderLine(const uint8_t* p, uint32_t n) {
  // Reading p[0] needs n of at least 1; Run treats the empty line as the end of the headers before
  // it calls this.
  if (IsBlank(p[0])) return false;  // folding is refused
  const uint8_t* colon = static_cast<const uint8_t*>(std::memchr(p, ':', n));
  if (!colon || colon == p) return false;
  for (const uint8_t* q = p; q < colon; ++q) {
    // A blank is not a token character, so this is also what refuses a space before the colon.
    if (!IsHttpTokenChar(*q)) return false;
  }
  if (headerCount_ >= kMaxHeaders) return false;
  const uint8_t* vb = colon + 1;
  const uint8_t* ve = p + n;
  Trim(&vb, &ve);
  names_[headerCount_] = ZString(reinterpret_cast<const char*>(p), static_cast<int>(colon - p));
  values_[headerCount_] = ZString(reinterpret_cast<const char*>(vb), static_cast<int>(ve - vb));
  ++headerCount_;
  return true;
}

void ZHttp1ResponseParser::RemoveHeadersNamed(const char* name) {
  int w = 0;
  // r reads and w writes, so the kept headers close up in their original order.
  for (int r = 0; r < headerCount_; ++r) {
    if (NameIs(names_[r], name)) continue;
    if (w != r) {
      names_[w] = names_[r];
      values_[w] = values_[r];
    }
    ++w;
  }
  // The slots past the new count are released so that no leftover string stays in them.
  for (int i = w; i < headerCount_; ++i) {
    names_[i].Release();
    values_[i].Release();
  }
  headerCount_ = w;
}

void ZHttp1ResponseParser::DecideBody() {
  // These statuses have no body whatever their headers say, so the framing headers are not even
  // parsed.
  if ((status_ >= 100 && status_ <= 199) || status_ == 204 || status_ == 304) {
    state_ = kComplete;
    return;
  }
  bool tePresent = false, chunked = false, clPresent = false;
  int32_t cl = 0;
  if (!ParseTransferEncoding(names_, values_, headerCount_, &tePresent, &chunked)) return Fail();
  if (!ParseContentLength(names_, values_, headerCount_, &clPresent, &cl)) return Fail();
  // A Content-Length beside a coding that does not end in chunked gives two readings of where the
  // body stops, so the response is refused.
  if (tePresent && !chunked && clPresent) return Fail();
  if (chunked) {
    // Chunked framing wins; a Content-Length beside it must not reach the
    // caller as if it described the body.
    RemoveHeadersNamed("content-length");
    state_ = kChunkedBody;
    chunkStep_ = 0;
    chunkCounter_ = 0;
    collectedLen_ = 0;
    return;
  }
  // Without chunked as the last coding only the close marks the end. The codings are not undone
  // here, so the bytes are passed on still encoded.
  if (tePresent) {
    state_ = kBodyUntilClose;
    return;
  }
  if (clPresent && cl == 0) {
    state_ = kComplete;
    return;
  }
  if (clPresent) {
    contentLength_ = cl;
    state_ = kLengthBody;
    return;
  }
  state_ = kBodyUntilClose;
}

bool ZHttp1ResponseParser::AppendCollected(const uint8_t* p, uint32_t n) {
  if (n == 0) return true;
  // The whole piece is refused, not cut to fit: with maxBody_ 10 and delivered_ 8, a piece of 3
  // fails and none of it is passed on.
  if (maxBody_ > 0 && delivered_ + n > maxBody_) {
    Fail(kBodyTooLarge);
    return false;
  }
  delivered_ += n;
  if (sink_) {
    if (sink_(sinkContext_, p, n)) return true;
    Fail(kSinkStopped);
    return false;
  }
  // A failed growth returns false without changing the state. The callers then call Fail(), which
  // keeps an earlier fault, so kBodyTooLarge and kSinkStopped set above survive that call.
  if (!GrowBlock(&collected_, &collectedCap_, collectedLen_, static_cast<uint64_t>(collectedLen_) + n)) {
    return false;
  }
  std::memcpy(collected_ + collectedLen_, p, n);
  collectedLen_ += n;
  return true;
}

// chunkStep_ is 0 for a size line, 1 for chunk data and 2 for trailers. chunkCounter_ holds the
// bytes left of the chunk in step 1 and the trailer bytes read in step 2. For "5", "hello", "0"
// and an empty line, the steps go 0, 1, 0, 2 and then kComplete.
bool ZHttp1ResponseParser::DecodeChunked() {
  if (chunkStep_ == 1 && sink_) {
    // Pieces of a chunk leave as they come, so a large chunk is not held.
    uint32_t avail = inputLen_ - position_;
    if (chunkCounter_ > 0) {
      uint32_t n = chunkCounter_ < avail ? static_cast<uint32_t>(chunkCounter_) : avail;
      if (n == 0) return false;
      // Counter and position move before the sink runs, so it sees the piece as already consumed;
      // the piece is therefore addressed with "- n".
      chunkCounter_ -= n;
      position_ += n;
      if (!AppendCollected(input_ + position_ - n, n)) {
        Fail();
        return false;
      }
      if (chunkCounter_ > 0) return false;
      avail -= n;
    }
    // While the CR LF is awaited, chunkStep_ stays 1 with chunkCounter_ at 0, so the next call
    // skips the data part and comes straight here.
    if (avail < 2) return false;
    if (input_[position_] != '\r' || input_[position_ + 1] != '\n') {
      Fail();
      return false;
    }
    position_ += 2;
    chunkStep_ = 0;
    return true;
  }
  if (chunkStep_ == 1) {
    // Without a sink nothing is consumed until the whole chunk and its CR LF are in the buffer: 5
    // data bytes need 7.
    uint64_t need = static_cast<uint64_t>(chunkCounter_) + 2;
    if (inputLen_ - position_ < need) return false;
    const uint8_t* p = input_ + position_;
    uint32_t n = static_cast<uint32_t>(chunkCounter_);
    if (p[n] != '\r' || p[n + 1] != '\n') {
      Fail();
      return false;
    }
    if (!AppendCollected(p, n)) {
      Fail();
      return false;
    }
    position_ += n + 2;
    chunkStep_ = 0;
    return true;
  }
  uint32_t len = 0;
  int r = NextLine(&len);
  if (r < 0) Fail();
  if (r <= 0) return false;
  const uint8_t* p = input_ + position_;
  // The line is consumed before it is checked; p stays valid because input_ does not move during
  // Run.
  position_ += len + 2;
  if (chunkStep_ == 0) {
    if (len == 0) {
      Fail();
      return false;
    }
    int64_t size = 0;
    uint32_t i = 0;
    for (; i < len && p[i] != ';'; ++i) {
      int h = HexValue(p[i]);
      if (h < 0) {
        Fail();
        return false;
      }
      size = size * 16 + h;
      // Tested at each digit, so size cannot overflow: 7FFFFFFF passes and 80000000 fails at its
      // last digit.
      if (size > kMaxChunkSize) {
        Fail();
        return false;
      }
    }
    if (i == 0) {
      Fail();
      return false;
    }
    chunkCounter_ = size;
    chunkStep_ = size == 0 ? 2 : 1;
    if (size == 0) chunkCounter_ = 0;
    return true;
  }
  // Trailer lines are read and dropped, within their own budget.
  if (len == 0) {
    if (collectedLen_) body_ = ZByteArray(collected_, static_cast<int>(collectedLen_));
    // A body that was not stored in full fails here instead of completing. With a sink
    // collectedLen_ stays 0, so body_ is left empty.
    if (collectedLen_ && body_.Size() != static_cast<int>(collectedLen_)) {
      Fail();
      return false;
    }
    state_ = kComplete;
    return false;
  }
  // The 2 stands for the line's CR LF. The empty line that ends the trailers is not counted.
  chunkCounter_ += static_cast<int64_t>(len) + 2;
  if (chunkCounter_ > kMaxTrailerBytes) {
    Fail();
    return false;
  }
  return true;
}

void ZHttp1ResponseParser::Run() {
  for (;;) {
    // Client reading has its own steps for the head and for chunked bodies; its other states use
    // the switch below. kHeadReady falls to the default case, so bytes fed then wait in input_ for
    // BeginBody.
    if (client_) {
      if (state_ == kStatusLine) {
        if (!ReadClientHead()) return;
        continue;
      }
      if (state_ == kChunkedBody) {
        if (!DecodeClientChunked()) return;
        continue;
      }
    }
    switch (state_) {
      case kStatusLine:
      case kHeaders: {
        uint32_t len = 0;
        int r = NextLine(&len);
        if (r < 0) return Fail();
        if (r == 0) return;
        const uint8_t* p = input_ + position_;
        if (state_ == kStatusLine) {
          if (!ParseStatusLine(p, len)) return Fail();
          position_ += len + 2;
          state_ = kHeaders;
        } else if (len == 0) {
          position_ += 2;
          DecideBody();
        } else {
          if (!ParseHeaderLine(p, len)) return Fail();
          position_ += len + 2;
        }
        break;
      }
      case kLengthBody: {
        if (sink_) {
          uint32_t avail = inputLen_ - position_;
          uint32_t n = avail < contentLength_ ? avail : static_cast<uint32_t>(contentLength_);
          if (n == 0) return;
          // Counted before the sink runs, so it sees what is still to come.
          contentLength_ -= n;
          position_ += n;
          if (!AppendCollected(input_ + position_ - n, n)) return Fail();
          if (contentLength_ == 0) state_ = kComplete;
          // No further pass is needed: either the input is used up or the body is complete.
          return;
        }
        // Client reading accepts an int64 length, but a body kept in body_ has an int size, so a
        // longer one can only be read through a sink.
        if (contentLength_ > kMaxSigned) return Fail();
        uint32_t cl = static_cast<uint32_t>(contentLength_);
        if (inputLen_ - position_ < cl) return;
        body_ = ZByteArray(input_ + position_, static_cast<int>(cl));
        if (body_.Size() != static_cast<int>(cl)) return Fail();
        position_ += cl;
        state_ = kComplete;
        return;
      }
      case kChunkedBody:
        if (!DecodeChunked()) return;
        break;
      case kBodyUntilClose:
        if (!AppendCollected(input_ + position_, inputLen_ - position_)) return Fail();
        position_ = inputLen_;
        return;
      default:
        return;
    }
  }
}

void ZHttp1ResponseParser::FinishAtEof() {
  if (state_ == kComplete || state_ == kFailed) return;
  // A head, a Content-Length body or a chunked body still open at the close was cut short, and
  // kHeadReady fails as well.
  if (state_ != kBodyUntilClose) return Fail();
  if (!AppendCollected(input_ + position_, inputLen_ - position_)) return Fail();
  position_ = inputLen_;
  if (collectedLen_) {
    body_ = ZByteArray(collected_, static_cast<int>(collectedLen_));
    if (body_.Size() != static_cast<int>(collectedLen_)) return Fail();
  }
  state_ = kComplete;
}

void ZHttp1ResponseParser::SkipBody(uint32_t n) {
  // Pending input precedes the bytes the owner received itself, so counting those first would put
  // the body out of order.
  if (state_ != kLengthBody || !sink_ || position_ < inputLen_ || n > contentLength_) {
    return Fail();
  }
  if (maxBody_ > 0 && delivered_ + n > maxBody_) return Fail(kBodyTooLarge);
  delivered_ += n;
  contentLength_ -= n;
  if (contentLength_ == 0) state_ = kComplete;
}

void ZHttp1ResponseParser::SetClientReading(int64_t maxHeadBytes, bool firstHead) {
  client_ = true;
  firstHead_ = firstHead;
  maxHead_ = maxHeadBytes;
}

int64_t ZHttp1ResponseParser::FindBlankLine(uint32_t from) const {
  // The bound i + 3 keeps all four reads inside the received bytes.
  for (uint32_t i = from; i + 3 < inputLen_; ++i) {
    if (input_[i] == '\r' && input_[i + 1] == '\n' && input_[i + 2] == '\r' && input_[i + 3] == '\n') return i;
  }
  return -1;
}

bool ZHttp1ResponseParser::ReadClientHead() {
  if (scan_ < position_) scan_ = position_;
  int64_t end = FindBlankLine(scan_);
  if (end < 0) {
    // Resume where a blank line split across reads can still begin.
    scan_ = inputLen_ - position_ > 3 ? inputLen_ - 3 : position_;
    // Checked while still waiting, so a head that never ends fails once it passes maxHead_ instead
    // of being buffered on. interimBytes_ carries over what the skipped heads used.
    if (interimBytes_ + (inputLen_ - position_) > maxHead_) Fail(kHeadTooLarge);
    return false;
  }
  uint32_t headLen = static_cast<uint32_t>(end) - position_;
  if (interimBytes_ + headLen + 4 > maxHead_) {
    Fail(kHeadTooLarge);
    return false;
  }
  const char* head = reinterpret_cast<const char*>(input_ + position_);
  // The status line runs to the first CR LF (the blank line's at the latest).
  uint32_t lineEnd = 0;
  while (lineEnd + 1 < headLen + 2 && !(head[lineEnd] == '\r' && head[lineEnd + 1] == '\n')) lineEnd++;
  int32_t status = ReadLenientStatus(head, static_cast<int>(lineEnd));
  // 101 is kept as a final answer because the connection changes protocol after it. For a skipped
  // head, returning true makes Run come back for the next one.
  if (status >= 100 && status <= 199 && status != 101 && !firstHead_) {
    interimBytes_ += headLen + 4;
    position_ += headLen + 4;
    return true;
  }
  if (status < 0) {
    Fail();
    return false;
  }
  status_ = status;
  head_ = ZByteArray(input_ + position_, static_cast<int>(headLen));
  if (head_.Size() != static_cast<int>(headLen)) {
    Fail();
    return false;
  }
  // The framing fields of the header lines (CR LF between them).
  bool haveLength = false;
  uint32_t pos = lineEnd + 2;
  while (pos < headLen) {
    uint32_t e = pos;
    while (e + 1 < headLen && !(head[e] == '\r' && head[e + 1] == '\n')) e++;
    // The last header line has no CR LF inside headLen, so the search stops one byte short and e
    // is moved to the end.
    if (e + 1 >= headLen) e = headLen;
    const char* line = head + pos;
    int n = static_cast<int>(e - pos);
    pos = e + 2;
    if (StartsNoCase(line, n, "content-length:")) {
      // 15 is the length of "content-length:". For "Content-Length: 12" n is 18, so the 3 bytes "
      // 12" are read and give 12.
      int64_t v = ReadLenientLength(line + 15, n - 15);
      if (v < 0 || (haveLength && v != announced_)) {
        Fail(kBadLength);
        return false;
      }
      haveLength = true;
      announced_ = v;
    } else if (StartsNoCase(line, n, "transfer-encoding:")) {
      int vs = 18;
      while (vs < n && IsBlank(static_cast<uint8_t>(line[vs]))) vs++;
      // chunked_ is set but never cleared, so one matching field among several is enough.
      if (ValueNamesChunked(line + vs, n - vs)) chunked_ = true;
    }
  }
  position_ += headLen + 4;
  state_ = kHeadReady;
  return false;
}

void ZHttp1ResponseParser::BeginBody(bool noBody, int64_t maxBody) {
  if (state_ != kHeadReady) return;
  maxBody_ = maxBody;
  if (noBody || (status_ >= 100 && status_ <= 199) || status_ == 204 || status_ == 304) {
    state_ = kComplete;
    return;
  }
  // Chunked is tested first and so wins over a Content-Length, which ContentLength() still
  // reports.
  if (chunked_) {
    state_ = kChunkedBody;
    chunkStep_ = 0;
    chunkCounter_ = 0;
  } else if (announced_ >= 0) {
    // The announced length alone is enough to refuse the body, before any of it is read.
    if (maxBody_ > 0 && announced_ > maxBody_) return Fail(kBodyTooLarge);
    contentLength_ = announced_;
    state_ = announced_ == 0 ? kComplete : kLengthBody;
  } else {
    state_ = kBodyUntilClose;
  }
  // Body bytes that arrived together with the head are already in input_; without this call they
  // would wait for another Feed, which may never come.
  Run();
}

bool ZHttp1ResponseParser::DecodeClientChunked() {
  // Chunk data is handled as in strict reading. DecodeChunked then sets chunkStep_ back to 0, and
  // Run returns here for the next size line.
  if (chunkStep_ == 1) return DecodeChunked();
  const char* p = reinterpret_cast<const char*>(input_ + position_);
  uint32_t avail = inputLen_ - position_;
  if (chunkStep_ == 2) {
    // Trailer fields are dropped: done at a CR LF right after the last
    // size line or at the first blank line, within the head budget.
    if (avail >= 2 && p[0] == '\r' && p[1] == '\n') {
      position_ += 2;
    } else {
      // The budget holds however the section was cut into reads.
      int64_t end = FindBlankLine(position_);
      // end is an index into input_, so end + 4 - position_ is the length of the trailer section
      // with its blank line.
      if (end < 0 ? avail > maxHead_ : end + 4 - position_ > maxHead_) {
        Fail(kHeadTooLarge);
        return false;
      }
      if (end < 0) return false;
      position_ = static_cast<uint32_t>(end) + 4;
    }
    if (!sink_ && collectedLen_) {
      body_ = ZByteArray(collected_, static_cast<int>(collectedLen_));
      if (body_.Size() != static_cast<int>(collectedLen_)) {
        Fail();
        return false;
      }
    }
    state_ = kComplete;
    return false;
  }
  // The search stops just past the longest size line allowed.
  uint32_t lineEnd = 0;
  while (lineEnd + 1 < avail && lineEnd <= kClientMaxSizeLine && !(p[lineEnd] == '\r' && p[lineEnd + 1] == '\n')) {
    lineEnd++;
  }
  if (lineEnd + 1 >= avail || lineEnd > kClientMaxSizeLine) {
    if (avail > kClientMaxSizeLine) Fail();
    return false;
  }
  int64_t size = 0;
  if (lineEnd > kClientMaxSizeLine || !ReadLenientChunkSize(p, static_cast<int>(lineEnd), kClientMaxChunkSize, &size)) {
    Fail();
    return false;
  }
  position_ += lineEnd + 2;
  if (size == 0) {
    chunkStep_ = 2;
    return true;
  }
  // A chunk that would pass the limit is refused at its size line, before its data: with maxBody_
  // 100 and delivered_ 90, the line "10" means 16 bytes and fails.
  if (maxBody_ > 0 && size > maxBody_ - delivered_) {
    Fail(kBodyTooLarge);
    return false;
  }
  // With kClientMaxChunkSize at 0x7FFFFFFD, the size plus the 2 bytes of CR LF that DecodeChunked
  // waits for is at most 0x7FFFFFFF.
  chunkCounter_ = size;
  chunkStep_ = 1;
  return true;
}

ZByteArray ZHttp1ResponseParser::Remainder() const {
  // position_ stands at the end of the message only once it is complete; before that, the bytes
  // copied here may still belong to it.
  if (position_ >= inputLen_) return ZByteArray();
  return ZByteArray(input_ + position_, static_cast<int>(inputLen_ - position_));
}

}  // namespace zulvar

/*
 * Talks the memcached text protocol over one connection, whose buffer holds the reply bytes until
 * a method consumes them. Commands answered by a single line go through Exchange, which sends the
 * request and reads up to the first CR LF; ClassifyReply then turns storage, delete and flush
 * answers into codes. Get instead parses the whole buffer again after each read, until the
 * response is complete or can no longer become valid. Connect has to come first, and a failed send
 * or read drops the connection, so the caller must connect again before the next command.
 */
#include "ZClasses/DB/Memcached/ZMemcached.h"

#include <cstring>

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr int kErrorLineMin = 12;  // "CLIENT_ERROR" / "SERVER_ERROR"

// Offset of the CR of the first CR LF at or after from; -1 when none.
int64_t FindCrLf(const uint8_t* data, size_t from, size_t length) {
  // Written as i + 1 < length so that an empty buffer does not wrap below zero. A CR that is the
  // last byte so far is not a match until its LF arrives.
  for (size_t i = from; i + 1 < length; i++) {
    if (data[i] == '\r' && data[i + 1] == '\n') return static_cast<int64_t>(i);
  }
  return -1;
}

bool LineIs(const uint8_t* line, size_t n, const char* text) {
  size_t t = strlen(text);
  return n == t && memcmp(line, text, n) == 0;
}

bool LineStarts(const uint8_t* line, size_t n, const char* prefix) {
  size_t t = strlen(prefix);
  return n >= t && memcmp(line, prefix, t) == 0;
}

// "ERROR" has to be the whole line, while the other two words may be followed by the server's
// explanation.
bool IsErrorLine(const uint8_t* line, size_t n) {
  return LineIs(line, n, "ERROR") ||
         (n >= kErrorLineMin && (LineStarts(line, n, "CLIENT_ERROR") || LineStarts(line, n, "SERVER_ERROR")));
}

// Strict unsigned decimal of at most 64 bits.
bool ParseUnsigned(const uint8_t* p, size_t n, uint64_t* out) {
  if (n == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    uint64_t d = p[i] - '0';
    // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit 5 gives
    // exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// "VALUE <key> <flags> <bytes>[ <cas>]": the three fields; false when any
// is missing or out of range.
bool ParseValueLine(const uint8_t* line, size_t n, ZString* key, uint32_t* flags, uint64_t* bytes) {
  size_t i = 6;  // after "VALUE "
  const uint8_t* fields[3];
  size_t lengths[3];
  // Splits on runs of spaces: "VALUE a 0 5" gives "a", "0" and "5". Whatever follows the third
  // field, such as a cas number, is ignored.
  for (int f = 0; f < 3; f++) {
    while (i < n && line[i] == ' ') i++;
    size_t start = i;
    while (i < n && line[i] != ' ') i++;
    if (i == start) return false;
    fields[f] = line + start;
    lengths[f] = i - start;
  }
  if (!ZMemcached::IsValidKey(reinterpret_cast<const char*>(fields[0]), static_cast<int>(lengths[0]))) return false;
  uint64_t f = 0;
  if (!ParseUnsigned(fields[1], lengths[1], &f) || f > UINT32_MAX) return false;
  if (!ParseUnsigned(fields[2], lengths[2], bytes)) return false;
  // IsMalformedGetResponse passes a null key, since it needs only the verdict and the byte count.
  if (key) *key = ZString(reinterpret_cast<const char*>(fields[0]), static_cast<int>(lengths[0]));
  *flags = static_cast<uint32_t>(f);
  return true;
}

}  // namespace

ZMemcached::ZMemcached() { conn_.SetReaderLimits(kMemcachedMaxReplyBytes, kMemcachedMaxReplyBytes); }

ZMemcached::~ZMemcached() { conn_.Drop(); }

bool ZMemcached::Connect(const ZString& host, int port, int timeoutMs) {
  if (conn_.IsConnected()) Disconnect();
  if (!conn_.Open(host, port, timeoutMs)) return conn_.Fail("connect failed (DNS/timeout/connect)");
  conn_.SetConnected(true);
  conn_.Fail("");
  return true;
}

void ZMemcached::Disconnect() { conn_.Drop(); }

bool ZMemcached::IsValidKey(const char* key, int length) {
  if (!key || length < 1 || length > kMemcachedMaxKeyBytes) return false;
  for (int i = 0; i < length; i++) {
    // The cast makes bytes from 0x80 up compare as large values where char is signed, so UTF-8
    // keys pass.
    uint8_t b = static_cast<uint8_t>(key[i]);
    // A space would split the key into two fields and a CR LF would end the command early, letting
    // the rest of the key be read as another command.
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

ZByteArray ZMemcached::BuildGetRequest(const char* const* keys, int count) {
  if (!keys || count < 1 || count > kMemcachedMaxGetKeys) return ZByteArray();
  ZString line("get");
  for (int i = 0; i < count; i++) {
    // One bad key refuses the whole request; the empty array tells the caller that there is
    // nothing to send.
    if (!keys[i] || !IsValidKey(keys[i], ZStrLen(keys[i]))) return ZByteArray();
    line.AppendChar(' ');
    line.AppendCStr(keys[i]);
  }
  line.AppendCStr("\r\n");
  return ZByteArray(line.Data(), line.Length());
}

int ZMemcached::ClassifyReply(const char* line, int length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(line);
  // A negative length counts as an empty line, which matches no word and ends as
  // kMemcachedRefused.
  size_t n = length < 0 ? 0 : static_cast<size_t>(length);
  if (LineIs(p, n, "STORED")) return kMemcachedStored;
  if (LineIs(p, n, "EXISTS")) return kMemcachedExists;
  if (LineIs(p, n, "NOT_STORED")) return kMemcachedNotStored;
  if (LineIs(p, n, "NOT_FOUND")) return kMemcachedNotFound;
  if (LineIs(p, n, "DELETED")) return kMemcachedDeleted;
  if (LineIs(p, n, "OK")) return kMemcachedOk;
  if (n >= kErrorLineMin && LineStarts(p, n, "CLIENT_ERROR")) return kMemcachedClientError;
  if (n >= kErrorLineMin && LineStarts(p, n, "SERVER_ERROR")) return kMemcachedServerError;
  return kMemcachedRefused;
}

// False means either incomplete or malformed, and IsMalformedGetResponse tells the two apart. For
// "VALUE a 0 3\r\nfoo\r\nEND\r\n" the first line ends at 11, the data starts at 13, the next line
// at 18, and *consumed becomes 23 with *found 1. On false, *found and *consumed are untouched,
// though entries may already be partly filled.
bool ZMemcached::ParseGetResponse(const uint8_t* data, size_t length, ZMemcachedEntry* entries, int room,
                                  int* found, size_t* consumed) {
  size_t pos = 0;
  int blocks = 0;
  for (;;) {
    int64_t cr = FindCrLf(data, pos, length);
    if (cr < 0) return false;
    const uint8_t* line = data + pos;
    size_t n = static_cast<size_t>(cr) - pos;
    size_t next = static_cast<size_t>(cr) + 2;
    if (LineIs(line, n, "END") || IsErrorLine(line, n)) {
      *found = blocks;
      *consumed = next;
      return true;
    }
    if (!LineStarts(line, n, "VALUE ")) return false;
    ZString key;
    uint32_t flags = 0;
    uint64_t bytes = 0;
    // The cap on bytes also keeps the sums with bytes below from wrapping and lets the count fit
    // the int that ZByteArray takes.
    if (!ParseValueLine(line, n, &key, &flags, &bytes) || bytes > kMemcachedMaxReplyBytes) return false;
    if (length - next < bytes + 2) return false;
    // The data is measured by its announced count, never searched for a line end, so a value may
    // itself contain CR LF.
    if (data[next + bytes] != '\r' || data[next + bytes + 1] != '\n') return false;
    if (blocks < room && entries) {
      entries[blocks].key = key;
      entries[blocks].flags = flags;
      entries[blocks].data = ZByteArray(data + next, static_cast<int>(bytes));
    }
    blocks++;
    pos = next + bytes + 2;
  }
}

// Walks the same blocks as ParseGetResponse but answers false wherever more input could still
// complete the response, so the two must keep the same rules for what a valid block is.
bool ZMemcached::IsMalformedGetResponse(const uint8_t* data, size_t length) {
  size_t pos = 0;
  for (;;) {
    int64_t cr = FindCrLf(data, pos, length);
    if (cr < 0) return false;  // the line has not fully arrived
    const uint8_t* line = data + pos;
    size_t n = static_cast<size_t>(cr) - pos;
    size_t next = static_cast<size_t>(cr) + 2;
    if (IsErrorLine(line, n)) return false;
    if (n == 3) return !LineIs(line, n, "END");
    // Too short to hold "VALUE "; a bare "ERROR" has already been accepted above.
    if (n == 5 || n < 6) return true;
    if (!LineStarts(line, n, "VALUE ")) return true;
    uint32_t flags = 0;
    uint64_t bytes = 0;
    if (!ParseValueLine(line, n, nullptr, &flags, &bytes) || bytes > kMemcachedMaxReplyBytes) return true;
    if (length - next < bytes + 2) return false;  // the block has not fully arrived
    if (data[next + bytes] != '\r' || data[next + bytes + 1] != '\n') return true;
    pos = next + bytes + 2;
  }
}

bool ZMemcached::ReadMore() {
  // The size of the reply is not known ahead, so this asks for just one byte more than is buffered
  // and lets the caller look again.
  if (!conn_.Ensure(static_cast<uint32_t>(conn_.Length() + 1))) {
    // Replies carry no request id. If the connection stayed open, a late answer would be taken for
    // the reply to the next command.
    Disconnect();
    return false;
  }
  return true;
}

bool ZMemcached::ReadLine(ZString* line) {
  for (;;) {
    int64_t cr = FindCrLf(conn_.Data(), 0, conn_.Length());
    if (cr >= 0) {
      *line = ZString(reinterpret_cast<const char*>(conn_.Data()), static_cast<int>(cr));
      // Takes the CR LF along with the line, after the text was copied out, so that the next reply
      // starts at the front of the buffer.
      conn_.Consume(static_cast<uint32_t>(cr + 2));
      return true;
    }
    if (!ReadMore()) return false;
  }
}

bool ZMemcached::Exchange(const ZByteArray& request, ZString* line) {
  answerOverdue_ = false;
  if (!conn_.Send(request.Data(), static_cast<uint32_t>(request.Size()), "send failed")) {
    Disconnect();
    return false;
  }
  if (ReadLine(line)) return true;
  // Reached only once the request went out whole; a failed send leaves the flag false, because
  // then no answer was being awaited.
  answerOverdue_ = conn_.DeadlinePassed();
  return false;
}

// Sends header, data and closing CR LF as one buffer: storing "foo" under k for 60 seconds gives
// "set k 0 60 3\r\nfoo\r\n".
int ZMemcached::Store(const char* word, const char* key, const ZByteArray& data, uint32_t flags,
                      int32_t expiry) {
  answerOverdue_ = false;
  if (!conn_.IsConnected()) return kMemcachedIoFailed;
  if (!key || !IsValidKey(key, ZStrLen(key))) return kMemcachedRefused;
  char header[kMemcachedMaxHeaderBytes + 2];
  int headerLength = snprintf(header, sizeof header, "%s %s %u %d %u\r\n", word, key, flags, expiry,
                              static_cast<unsigned>(data.Size()));
  // snprintf returns the length it wanted to write, so this also catches a truncated header. The
  // longest one, "replace" with a 250-byte key and the widest numbers, is 294 bytes and fits.
  if (headerLength < 1 || headerLength > kMemcachedMaxHeaderBytes) return kMemcachedRefused;
  // Added up in 64 bits, and before the int sums below, which could otherwise overflow for very
  // large data.
  if (static_cast<int64_t>(headerLength) + data.Size() + 2 > kMemcachedMaxRequestBytes) return kMemcachedRefused;
  ZByteArray request(headerLength + data.Size() + 2);
  if (request.Size() != headerLength + data.Size() + 2) return kMemcachedRefused;
  uint8_t* p = request.MutableData();
  memcpy(p, header, static_cast<size_t>(headerLength));
  if (data.Size() > 0) memcpy(p + headerLength, data.Data(), static_cast<size_t>(data.Size()));
  memcpy(p + headerLength + data.Size(), "\r\n", 2);
  ZString line;
  if (!Exchange(request, &line)) return kMemcachedIoFailed;
  return ClassifyReply(line.Data(), line.Length());
}

int ZMemcached::Set(const char* key, const ZByteArray& data, uint32_t flags, int32_t expiry) {
  // Store reports a missing connection by its code alone; this leaves a text for LastError as
  // well.
  if (!conn_.IsConnected()) conn_.Fail("not connected");
  return Store("set", key, data, flags, expiry);
}

int ZMemcached::Add(const char* key, const ZByteArray& data, uint32_t flags, int32_t expiry) {
  return Store("add", key, data, flags, expiry);
}

int ZMemcached::Replace(const char* key, const ZByteArray& data, uint32_t flags, int32_t expiry) {
  return Store("replace", key, data, flags, expiry);
}

int ZMemcached::Delete(const char* key) {
  answerOverdue_ = false;
  if (!conn_.IsConnected()) return kMemcachedIoFailed;
  if (!key || !IsValidKey(key, ZStrLen(key))) return kMemcachedRefused;
  ZString text("delete ");
  text.AppendCStr(key);
  text.AppendCStr("\r\n");
  ZString line;
  if (!Exchange(ZByteArray(text.Data(), text.Length()), &line)) return kMemcachedIoFailed;
  return ClassifyReply(line.Data(), line.Length());
}

int ZMemcached::FlushAll() {
  answerOverdue_ = false;
  if (!conn_.IsConnected()) return kMemcachedIoFailed;
  ZString line;
  if (!Exchange(ZByteArray("flush_all\r\n", 11), &line)) return kMemcachedIoFailed;
  return ClassifyReply(line.Data(), line.Length());
}

ZValue ZMemcached::Get(const char* key) {
  // Assumed failed until a whole response has been read, so each early return below counts as a
  // failure.
  lastCallFailed_ = true;
  if (!conn_.IsConnected() || !key || !IsValidKey(key, ZStrLen(key))) return ZValue();
  ZByteArray request = BuildGetRequest(&key, 1);
  if (request.Size() == 0) return ZValue();
  if (!conn_.Send(request.Data(), static_cast<uint32_t>(request.Size()), "send failed")) {
    Disconnect();
    return ZValue();
  }
  for (;;) {
    ZMemcachedEntry entry;
    int found = 0;
    size_t consumed = 0;
    if (ParseGetResponse(conn_.Data(), conn_.Length(), &entry, 1, &found, &consumed)) {
      // An error line ends the response like END does; it is a failure, not a miss.
      bool errorLine = found == 0 && !(consumed >= 5 && memcmp(conn_.Data(), "END\r\n", 5) == 0);
      conn_.Consume(static_cast<uint32_t>(consumed));
      if (errorLine) return ZValue();
      // A miss also returns an empty ZValue, so this flag is what separates it from a failure.
      lastCallFailed_ = false;
      return found > 0 ? ZValue(entry.data) : ZValue();
    }
    // Without this test a broken frame would look like one still arriving, and the loop would go
    // on waiting for more bytes.
    if (IsMalformedGetResponse(conn_.Data(), conn_.Length())) {
      conn_.Fail("malformed VALUE frame");
      Disconnect();
      return ZValue();
    }
    if (!ReadMore()) return ZValue();
  }
}

// Returns 0 on failure, which is also a valid counter value, so callers have to check
// LastCallFailed.
uint64_t ZMemcached::Counter(const char* word, const char* key, uint64_t delta, bool isIncr) {
  lastCallFailed_ = true;
  answerOverdue_ = false;
  if (!conn_.IsConnected() || !key || !IsValidKey(key, ZStrLen(key))) return 0;
  char request[kMemcachedMaxHeaderBytes + 2];
  int n = snprintf(request, sizeof request, "%s %s %llu\r\n", word, key, static_cast<unsigned long long>(delta));
  if (n < 1 || n > kMemcachedMaxHeaderBytes) return 0;
  ZString line;
  if (!Exchange(ZByteArray(request, n), &line)) return 0;
  uint64_t value = 0;
  // A line such as "NOT_FOUND" is not a number and lands here; the connection stays usable, since
  // the reply was read whole.
  if (!ParseUnsigned(reinterpret_cast<const uint8_t*>(line.Data()), static_cast<size_t>(line.Length()), &value)) {
    if (isIncr) conn_.Fail("incr failed");
    return 0;
  }
  lastCallFailed_ = false;
  return value;
}

uint64_t ZMemcached::Incr(const char* key, uint64_t delta) { return Counter("incr", key, delta, true); }
uint64_t ZMemcached::Decr(const char* key, uint64_t delta) { return Counter("decr", key, delta, false); }

ZString ZMemcached::Version() {
  if (!conn_.IsConnected()) return ZString();
  ZString line;
  if (!Exchange(ZByteArray("version\r\n", 9), &line)) return ZString();
  // The 8 bytes are "VERSION " with its space; a reply with nothing after them gives an empty
  // string.
  if (line.Length() <= 8 || memcmp(line.Data(), "VERSION ", 8) != 0) return ZString();
  return ZString(line.Data() + 8, line.Length() - 8);
}

}  // namespace zulvar

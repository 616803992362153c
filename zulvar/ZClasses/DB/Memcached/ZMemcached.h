// ZMemcached: blocking client for the Memcached text protocol. Made per
// request: connect, one operation, destroy. Every command waits for its reply
// line (the no-reply option is never used).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValue.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

constexpr uint32_t kMemcachedMaxReplyBytes = 0x800000;    // 8 MiB
constexpr int64_t kMemcachedMaxRequestBytes = 0x4000000;  // 64 MiB
constexpr int kMemcachedMaxKeyBytes = 250;
constexpr int kMemcachedMaxHeaderBytes = 299;
constexpr int kMemcachedMaxGetKeys = 10000;

// Reply codes of the storage commands, delete and flush_all.
enum ZMemcachedCode : int {
  kMemcachedStored = 0,
  kMemcachedNotStored = 1,
  kMemcachedExists = 2,
  kMemcachedNotFound = 3,
  kMemcachedDeleted = 4,
  kMemcachedOk = 5,
  kMemcachedRefused = 6,  // refused before sending, "ERROR" or an unknown line
  kMemcachedClientError = 7,
  kMemcachedServerError = 8,
  kMemcachedIoFailed = 9,  // not connected, send or receive failed
};

// One VALUE block of a get response.
struct ZMemcachedEntry {
  ZString key;
  uint32_t flags = 0;
  ZByteArray data;
};

class ZMemcached {
 public:
  ZMemcached();
  ~ZMemcached();
  ZMemcached(const ZMemcached&) = delete;
  ZMemcached& operator=(const ZMemcached&) = delete;

  bool Connect(const ZString& host, int port, int timeoutMs);
  void Disconnect();
  bool IsConnected() const { return conn_.IsConnected(); }

  int Set(const char* key, const ZByteArray& data, uint32_t flags, int32_t expiry);
  int Add(const char* key, const ZByteArray& data, uint32_t flags, int32_t expiry);
  int Replace(const char* key, const ZByteArray& data, uint32_t flags, int32_t expiry);
  ZValue Get(const char* key);
  int Delete(const char* key);
  uint64_t Incr(const char* key, uint64_t delta);
  uint64_t Decr(const char* key, uint64_t delta);
  int FlushAll();
  ZString Version();

  const ZString& LastError() const { return conn_.LastError(); }
  // Whether the latest Incr, Decr or Get failed (not a hit, not a miss).
  bool LastCallFailed() const { return lastCallFailed_; }
  // The latest storage, delete, counter or flush command went out whole and
  // the request's deadline came before its reply line: the server may still
  // apply it.
  bool AnswerOverdue() const { return answerOverdue_; }

  // 1 to 250 bytes, each above 0x20 and not 0x7F.
  static bool IsValidKey(const char* key, int length);
  static ZByteArray BuildGetRequest(const char* const* keys, int count);
  // The reply code of one reply line.
  static int ClassifyReply(const char* line, int length);
  // Parses a get response at the front of a buffer. Complete: *consumed is
  // set, and up to room entries are filled (*found counts every block).
  static bool ParseGetResponse(const uint8_t* data, size_t length, ZMemcachedEntry* entries, int room,
                               int* found, size_t* consumed);
  // Whether buffered get-response bytes can never become a valid response.
  static bool IsMalformedGetResponse(const uint8_t* data, size_t length);

 private:
  int Store(const char* word, const char* key, const ZByteArray& data, uint32_t flags, int32_t expiry);
  // Sends a request line and reads one reply line into *line; false after a
  // failure (disconnected).
  bool Exchange(const ZByteArray& request, ZString* line);
  // Waits until the buffer holds a whole line; false after a failure.
  bool ReadLine(ZString* line);
  bool ReadMore();
  uint64_t Counter(const char* word, const char* key, uint64_t delta, bool isIncr);

  ZWireConnection conn_;
  bool lastCallFailed_ = false;
  bool answerOverdue_ = false;
};

}  // namespace zulvar

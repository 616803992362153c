// ZUpdateTransport: the update checker's HTTPS transport, a small interface
// with JSON GET and POST and a resumable file download; ZHttpUpdateTransport
// implements it over ZHttpClient.
//
// Every operation blocks the calling thread: it builds a private event loop
// and scheduler there, runs one coroutine (256 KiB stack) that performs the
// request with a fresh client, and returns once the loop has stopped. No
// connection, cookie or cache outlives a call. The result is the HTTP status
// of the final response, or -1 on any failure with the reason in LastError
// (argument errors and a failed buffer allocation leave it empty). One
// object is not meant for concurrent calls: the last error is shared.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// (bytes of the file present so far, a resumed part included; the expected
// total size or -1; the user data).
using ZUpdateProgress = void (*)(int64_t present, int64_t total, void* user);

class ZUpdateTransport {
 public:
  virtual ~ZUpdateTransport() {}
  // extraHeader (may be null) is one request header line.
  virtual int Post(const char* url, const ZString& body, ZString* responseBody, const char* extraHeader) {
    return 0;
  }
  virtual int Get(const char* url, ZString* responseBody) { return 0; }
  // Fetches url into destination. With resumeOffset above 0 the request asks
  // for the bytes from there ("Range"), conditioned on ifRange (may be null);
  // a 206 appends at the offset, a 200 rewrites the file from the start.
  // *etag receives the answer's ETag, *totalSize (when given) the whole
  // size or -1.
  virtual int Download(const char* url, const char* destination, int64_t resumeOffset, const char* ifRange,
                       ZString* etag, int64_t* totalSize, ZUpdateProgress progress, void* user) {
    return 0;
  }
  // As Download, refusing a file larger than maxSize (0 or below: no
  // limit) before or while it is written.
  virtual int DownloadLimited(const char* url, const char* destination, int64_t resumeOffset, const char* ifRange,
                              int64_t maxSize, ZString* etag, int64_t* totalSize, ZUpdateProgress progress,
                              void* user) {
    return Download(url, destination, resumeOffset, ifRange, etag, totalSize, progress, user);
  }
  virtual bool IsInsecureAllowed() const { return false; }
};

class ZHttpUpdateTransport : public ZUpdateTransport {
 public:
  static constexpr int32_t kDefaultRequestTimeoutMs = 15000;
  static constexpr int32_t kDefaultDownloadTimeoutMs = 1800000;
  static constexpr int64_t kDefaultMaxResponse = 4194304;
  static constexpr const char* kDefaultUserAgent = "Zulvar-Updater/1.0";

  ZHttpUpdateTransport() = default;
  ~ZHttpUpdateTransport() override = default;
  ZHttpUpdateTransport(const ZHttpUpdateTransport&) = delete;
  ZHttpUpdateTransport& operator=(const ZHttpUpdateTransport&) = delete;

  int Post(const char* url, const ZString& body, ZString* responseBody, const char* extraHeader) override;
  int Get(const char* url, ZString* responseBody) override;
  int Download(const char* url, const char* destination, int64_t resumeOffset, const char* ifRange, ZString* etag,
               int64_t* totalSize, ZUpdateProgress progress, void* user) override;
  int DownloadLimited(const char* url, const char* destination, int64_t resumeOffset, const char* ifRange,
                      int64_t maxSize, ZString* etag, int64_t* totalSize, ZUpdateProgress progress,
                      void* user) override;
  bool IsInsecureAllowed() const override { return allowInsecure != 0; }

  const ZString& LastError() const { return lastError; }

  // Settings, written by the owner after construction.
  int32_t requestTimeoutMs = kDefaultRequestTimeoutMs;  // every Get and Post
  int32_t downloadTimeoutMs = kDefaultDownloadTimeoutMs;
  int64_t maxResponse = kDefaultMaxResponse;  // Get/Post body cap; <= 0: none
  ZString userAgent{kDefaultUserAgent};       // empty also sends the default

 private:
  // No setter: "http://" and unverified certificates are never accepted.
  uint8_t allowInsecure = 0;

  int Request(const char* url, bool post, const ZString& body, ZString* responseBody, const char* extraHeader);

  ZString lastError;
};

// True when url begins with "https://" in any letter case and has at least
// one byte after it.
bool IsHttpsUrl(const char* url);

}  // namespace zulvar

// ZObjectStorage: S3 and S3-compatible object storage, path-style, over the
// keep-alive HTTP/1.1 transport. Requests are signed with AWS Signature
// Version 4 once credentials are set; without credentials they go unsigned.
#pragma once

#include <cstdint>

#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

// The region signed for when a connection names none.
constexpr char kDefaultS3Region[] = "us-east-1";

class ZObjectStorage : public ZRestClient {
 public:
  using ClockFn = int64_t (*)();

  ZObjectStorage() = default;
  ~ZObjectStorage();

  // Also fixes the Host value: the port is left out for 0, 80 and 443 and
  // when the host names its own.
  bool Connect(const ZString& host, int port, int timeoutMs);
  // Turns signing on; the old secret and the caller's text are zero-filled.
  void SetCredentials(const ZString& accessKey, ZString& secretKey, const ZString& region, const ZString& service);
  // The signing time source (Unix seconds); the system clock by default.
  void SetClock(ClockFn clock) { clock_ = clock; }

  ZString ListObjects(const ZString& bucket, const ZString& prefix, int maxKeys);
  ZByteArray GetObject(const ZString& bucket, const ZString& key);
  // The response header lines ("Name: value\r\n" each).
  ZString HeadObject(const ZString& bucket, const ZString& key);
  bool PutObject(const ZString& bucket, const ZString& key, const ZString& text, const char* contentType);
  bool PutObjectBytes(const ZString& bucket, const ZString& key, const ZByteArray& bytes, const char* contentType);
  bool DeleteObject(const ZString& bucket, const ZString& key);
  bool CreateBucket(const ZString& bucket);
  bool DeleteBucket(const ZString& bucket);

  static ZString EncodeBucket(const ZString& name) { return EncodeBucketName(name); }
  static ZString EncodeObjectKey(const ZString& key) { return EncodeKeyPath(key, true); }
  static ZString ObjectPath(const ZString& bucket, const ZString& key);

  const ZString& HostValue() const { return hostValue_; }
  // The Host header value for a host and port: the host alone for port 0,
  // 80 and 443 and when it names its own port, else host ":" port.
  static ZString HostValueFor(const ZString& host, int port);

 private:
  // Installs Host, X-Amz-Date, X-Amz-Content-Sha256 and Authorization when
  // signing is on (every other extra header line is dropped).
  void SignRequest(const char* method, const ZString& path, const char* query, const uint8_t* payload,
                   int payloadLength);
  // Signs and sends; the status, or -1 after a transport failure.
  int Exchange(const char* method, const ZString& path, const char* query, const ZByteArray& body,
               const char* contentType, ZHttpLiteResponse* response);
  void StatusError(const char* operation, int status);
  // One bodiless request: true for 200 or okStatus, else "<operation> HTTP
  // %d"; an empty path (a name that cannot be encoded) is "invalid bucket".
  bool Simple(const char* method, const ZString& path, const char* contentType, const char* operation,
              int okStatus);
  static ZString BucketPath(const ZString& bucket);

  ZString hostValue_;
  bool sigV4_ = false;
  ZString accessKey_;
  ZString secretKey_;
  ZString region_;
  ZString service_;
  ClockFn clock_ = nullptr;
};

}  // namespace zulvar

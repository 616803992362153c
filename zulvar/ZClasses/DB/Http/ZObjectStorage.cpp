/*
 * Encodes bucket and key names into path-style requests, signs them when credentials are set and
 * sends them through the inherited transport. An operation first turns its names into a path,
 * where an empty path means a refused name, and then calls Exchange, which signs, sends and yields
 * the status or -1. The operation then decides which statuses are success and puts a text in
 * lastError_ for the rest. Connect must succeed before signed requests, because it fixes
 * hostValue_, which is both signed and sent as the Host header.
 */
#include "ZClasses/DB/Http/ZObjectStorage.h"

#include <cstring>

#include "ZClasses/DB/Http/ZAwsSigV4.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr int kMaxKeysDefault = 1000;
constexpr int kMaxKeysLimit = 100000;

// Whether the host text names its own port: "[v6]:p", or any ':' in a host
// without brackets (so a bare IPv6 literal gets no port added either).
bool HostNamesPort(const ZString& host) {
  const char* p = host.Data();
  int n = host.Length();
  if (n > 0 && p[0] == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', static_cast<size_t>(n)));
    // The bounds test comes before close[1], so "[::1]", where the bracket is the last byte, gives
    // false without reading past the text. "[::1]:9000" gives true, and a bracket that is not
    // closed gives false.
    return close && close + 1 < p + n && close[1] == ':';
  }
  return memchr(p, ':', static_cast<size_t>(n)) != nullptr;
}

}  // namespace

ZObjectStorage::~ZObjectStorage() {
  // Wipe has to come before Clear: once cleared, the text no longer refers to the bytes that must
  // be overwritten.
  secretKey_.Wipe();
  secretKey_.Clear();
  accessKey_.Clear();
}

// For example, ("store", 9000) gives "store:9000", while ("store", 443) and ("store:9000", 9000)
// come back unchanged.
ZString ZObjectStorage::HostValueFor(const ZString& host, int port) {
  if (host.IsEmpty()) return ZString("");
  if (port == 0 || port == 80 || port == 443 || HostNamesPort(host)) return host;
  // Room enough for ':' and the ten digits of the largest 32-bit unsigned value, plus the
  // terminator.
  char suffix[16];
  snprintf(suffix, sizeof suffix, ":%u", static_cast<unsigned>(port));
  ZString value(host);
  value.AppendCStr(suffix);
  return value;
}

bool ZObjectStorage::Connect(const ZString& host, int port, int timeoutMs) {
  if (!ZRestClient::Connect(host, port, timeoutMs)) return false;
  // Set after the base Connect has succeeded, so a failed attempt leaves the previous Host value
  // in place.
  hostValue_ = HostValueFor(host, port);
  return true;
}

void ZObjectStorage::SetCredentials(const ZString& accessKey, ZString& secretKey, const ZString& region,
                                    const ZString& service) {
  secretKey_.Wipe();
  secretKey_.Clear();
  sigV4_ = true;
  accessKey_ = accessKey;
  // Built from the bytes, not assigned, so that the wipe of the caller's text below does not touch
  // the stored secret.
  secretKey_ = ZString(secretKey.Data(), secretKey.Length());
  region_ = region;
  service_ = service;
  secretKey.Wipe();
}

ZString ZObjectStorage::ObjectPath(const ZString& bucket, const ZString& key) {
  ZString b = EncodeBucket(bucket), k = EncodeObjectKey(key);
  // Either encoder returning an empty text makes the whole path empty. A usable path has at least
  // its leading '/', so callers can test IsEmpty alone.
  if (b.IsEmpty() || k.IsEmpty()) return ZString();
  ZString path("/");
  path.Append(b);
  path.AppendChar('/');
  path.Append(k);
  return path;
}

void ZObjectStorage::SignRequest(const char* method, const ZString& path, const char* query, const uint8_t* payload,
                                 int payloadLength) {
  if (!sigV4_) return;
  // Read once per request: the same text goes into the signature and into X-Amz-Date, and the two
  // must agree for the server to reproduce the signature.
  ZString date = AmzDateText(clock_ ? clock_() : NowUnixSeconds());
  ZString payloadHash = Sha256Hex(payload, payloadLength);
  ZString secret(secretKey_.Data(), secretKey_.Length());  // private copy, wiped below
  const char* names[1] = {"x-amz-content-sha256"};
  const char* values[1] = {payloadHash.Data()};
  // The request struct holds bare pointers into the locals and members, so date, payloadHash and
  // secret must stay alive and unchanged until SignAwsV4 returns.
  AwsSigV4Request r;
  r.method = method;
  r.path = path.Data();
  r.query = query;
  r.host = hostValue_.Data();
  r.amzDate = date.Data();
  r.accessKey = accessKey_.Data();
  r.secretKey = secret.Data();
  r.region = region_.Data();
  r.service = service_.Data();
  r.extraHeaderNames = names;
  r.extraHeaderValues = values;
  r.extraHeaderCount = 1;
  r.payloadHash = payloadHash.Data();
  r.decodeFirst = true;
  ZString authorization = SignAwsV4(r);
  secret.Wipe();
  // A signature covers one method, path, time and payload, so the headers of the previous request
  // are dropped before the new set is installed.
  transport_.ClearHeaders();
  if (!hostValue_.IsEmpty()) transport_.SetHeader(ZString("Host"), hostValue_);
  transport_.SetHeader(ZString("X-Amz-Date"), date);
  transport_.SetHeader(ZString("X-Amz-Content-Sha256"), payloadHash);
  transport_.SetHeader(ZString("Authorization"), authorization);
  authorization.Wipe();
}

int ZObjectStorage::Exchange(const char* method, const ZString& path, const char* query, const ZByteArray& body,
                             const char* contentType, ZHttpLiteResponse* response) {
  SignRequest(method, path, query, body.Data(), body.Size());
  // The path and query are joined only after signing, from the same texts that were signed: "/b/"
  // and "list-type=2" are sent as "/b/?list-type=2".
  ZString target(path);
  if (query && *query) {
    target.AppendChar('?');
    target.AppendCStr(query);
  }
  *response = ZHttpLiteResponse();
  // A HEAD reply may announce a Content-Length although no body follows, so it has its own
  // transport call.
  bool ok = strcmp(method, "HEAD") == 0 ? transport_.Head(target, response)
                                        : transport_.Request(method, target, body, contentType, response);
  if (!ok) {
    lastError_ = transport_.LastError();
    // -1 cannot be mistaken for an HTTP status. It tells callers that lastError_ already holds the
    // transport's text and should not be replaced by StatusError.
    return -1;
  }
  return response->status;
}

void ZObjectStorage::StatusError(const char* operation, int status) {
  char text[64];
  snprintf(text, sizeof text, "%s HTTP %d", operation, status);
  lastError_ = text;
}

ZString ZObjectStorage::ListObjects(const ZString& bucket, const ZString& prefix, int maxKeys) {
  if (maxKeys < 1 || maxKeys > kMaxKeysLimit) {
    lastError_ = "invalid maxKeys";
    return ZString();
  }
  ZString b = EncodeBucket(bucket);
  if (b.IsEmpty()) {
    lastError_ = "invalid bucket";
    return ZString();
  }
  // Parameters are appended in byte order of their names (list-type, max-keys, prefix), the order
  // in which Signature Version 4 canonicalises a query. Keep that order when adding one.
  ZString query("list-type=2");
  // 1000 is the service's own page size, so it is left out; 500 adds "&max-keys=500".
  if (maxKeys != kMaxKeysDefault) {
    char text[32];
    snprintf(text, sizeof text, "&max-keys=%d", maxKeys);
    query.AppendCStr(text);
  }
  if (!prefix.IsEmpty()) {
    ZString p = EncodeObjectKey(prefix);
    // An empty prefix was skipped above, so an empty result here means that the encoder refused
    // the text.
    if (p.IsEmpty()) {
      lastError_ = "invalid prefix";
      return ZString();
    }
    query.AppendCStr("&prefix=");
    query.Append(p);
  }
  ZString path("/");
  path.Append(b);
  path.AppendChar('/');
  ZHttpLiteResponse response;
  int status = Exchange("GET", path, query.Data(), ZByteArray(), nullptr, &response);
  if (status < 0) return ZString();
  if (status != 200) {
    StatusError("ListObjects", status);
    return ZString();
  }
  return BodyText(response);
}

ZByteArray ZObjectStorage::GetObject(const ZString& bucket, const ZString& key) {
  ZString path = ObjectPath(bucket, key);
  if (path.IsEmpty()) {
    // The same text also reports a refused key, since ObjectPath does not say which name failed.
    lastError_ = "invalid bucket";
    return ZByteArray();
  }
  ZHttpLiteResponse response;
  int status = Exchange("GET", path, nullptr, ZByteArray(), nullptr, &response);
  if (status < 0) return ZByteArray();
  if (status != 200) {
    StatusError("GetObject", status);
    return ZByteArray();
  }
  return response.body;
}

ZString ZObjectStorage::HeadObject(const ZString& bucket, const ZString& key) {
  ZString path = ObjectPath(bucket, key);
  if (path.IsEmpty()) {
    lastError_ = "invalid bucket";
    return ZString();
  }
  ZHttpLiteResponse response;
  int status = Exchange("HEAD", path, nullptr, ZByteArray(), nullptr, &response);
  if (status < 0) return ZString();
  if (status != 200) {
    StatusError("HeadObject", status);
    return ZString();
  }
  // A HEAD reply has no body, so the object's size, type and other metadata are read from these
  // header lines.
  return response.headers;
}

bool ZObjectStorage::PutObject(const ZString& bucket, const ZString& key, const ZString& text,
                               const char* contentType) {
  ZByteArray bytes(text.Data(), text.Length());
  // A size that differs from the text's length is taken as a failed allocation. Stopping here
  // keeps a truncated object from being stored under the key.
  if (text.Length() > 0 && bytes.Size() != text.Length()) {
    lastError_ = "OOM";
    return false;
  }
  return PutObjectBytes(bucket, key, bytes, contentType);
}

bool ZObjectStorage::PutObjectBytes(const ZString& bucket, const ZString& key, const ZByteArray& bytes,
                                    const char* contentType) {
  ZString path = ObjectPath(bucket, key);
  if (path.IsEmpty()) {
    lastError_ = "invalid bucket";
    return false;
  }
  ZHttpLiteResponse response;
  int status = Exchange("PUT", path, nullptr, bytes, contentType, &response);
  if (status < 0) return false;
  if (status != 200 && status != 201) {
    StatusError("PutObject", status);
    return false;
  }
  return true;
}

bool ZObjectStorage::Simple(const char* method, const ZString& path, const char* contentType, const char* operation,
                            int okStatus) {
  // Checked here so that callers can pass the result of ObjectPath or BucketPath straight in,
  // without testing it.
  if (path.IsEmpty()) {
    lastError_ = "invalid bucket";
    return false;
  }
  ZHttpLiteResponse response;
  int status = Exchange(method, path, nullptr, ZByteArray(), contentType, &response);
  if (status < 0) return false;
  if (status != 200 && status != okStatus) {
    StatusError(operation, status);
    return false;
  }
  return true;
}

ZString ZObjectStorage::BucketPath(const ZString& bucket) {
  ZString b = EncodeBucket(bucket);
  if (b.IsEmpty()) return ZString();
  ZString path("/");
  path.Append(b);
  return path;
}

bool ZObjectStorage::DeleteObject(const ZString& bucket, const ZString& key) {
  // S3 answers a successful delete with 204 No Content, hence the extra accepted status.
  return Simple("DELETE", ObjectPath(bucket, key), nullptr, "DeleteObject", 204);
}

bool ZObjectStorage::CreateBucket(const ZString& bucket) {
  return Simple("PUT", BucketPath(bucket), "application/xml", "CreateBucket", 201);
}

bool ZObjectStorage::DeleteBucket(const ZString& bucket) {
  return Simple("DELETE", BucketPath(bucket), nullptr, "DeleteBucket", 204);
}

}  // namespace zulvar

/*
 * Maps key-value operations onto the HTTP interfaces of etcd, Consul and Riak. Each operation
 * first turns its key, bucket or service name into a path; an empty result there means the name
 * was refused, and the call ends with a text in lastError_ before anything is sent. Replies are
 * then judged by status, with the accepted codes differing by service and operation. Text replies
 * come back as strings, while stored values in Consul and Riak travel as byte arrays.
 */
#include "ZClasses/DB/Http/ZKeyValueServices.h"

#include <cstring>

#include "ZClasses/Core/ZBase64.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr char kForm[] = "application/x-www-form-urlencoded";

// A ttl of zero or less adds nothing, so the entry is written without an expiry.
// WithTtl("value=a", 60) gives "value=a&ttl=60". The buffer holds the longest case, five
// characters of name and ten digits.
ZString WithTtl(ZString body, int ttl) {
  if (ttl > 0) {
    char t[24];
    snprintf(t, sizeof t, "&ttl=%d", ttl);
    body.AppendCStr(t);
  }
  return body;
}

}  // namespace

// ---- etcd

ZString ZEtcd::KeyPath(const ZString& key) {
  ZString encoded = EncodeKeyPath(key, true);
  if (encoded.IsEmpty()) return ZString();
  // The key may come with or without its leading slash: "/a/b" and "a/b" both give "/v2/keys/a/b".
  return JoinText(encoded.Data()[0] == '/' ? "/v2/keys" : "/v2/keys/", encoded);
}

ZString ZEtcd::Request(const char* method, const ZString& path, const ZString& form) {
  ZHttpLiteResponse response;
  if (!Send(method, path, form, kForm, &response)) return ZString();
  // The whole 2xx range is accepted because etcd answers 201 when a write creates a key and 200
  // when it changes one.
  if (response.status < 200 || response.status > 299) {
    lastError_ = StatusText(response.status, &response.body);
    return ZString();
  }
  return BodyText(response);
}

ZString ZEtcd::Get(const ZString& key, bool recursive) {
  ZString path = KeyPath(key);
  if (path.IsEmpty()) {
    lastError_ = "invalid key";
    return ZString();
  }
  if (recursive) path.AppendCStr("?recursive=true");
  return Request("GET", path, ZString());
}

ZString ZEtcd::Set(const ZString& key, const ZString& value, int ttl) {
  ZString path = KeyPath(key);
  if (path.IsEmpty()) {
    lastError_ = "invalid key";
    return ZString();
  }
  // The value is encoded so that an "&" or "=" inside it cannot end the field or start another
  // one, such as a second ttl.
  return Request("PUT", path, WithTtl(JoinText("value=", EncodeQueryValue(value)), ttl));
}

bool ZEtcd::Delete(const ZString& key, bool recursive) {
  ZString path = KeyPath(key);
  if (path.IsEmpty()) {
    lastError_ = "invalid key";
    return false;
  }
  if (recursive) path.AppendCStr("?recursive=true");
  // Request gives "" on failure, and etcd's v2 interface answers a successful delete with a JSON
  // body, so a non-empty text stands for success. Mkdir reads its result the same way.
  return !Request("DELETE", path, ZString()).IsEmpty();
}

bool ZEtcd::Mkdir(const ZString& key, int ttl) {
  ZString path = KeyPath(key);
  if (path.IsEmpty()) {
    lastError_ = "invalid key";
    return false;
  }
  return !Request("PUT", path, WithTtl(ZString("dir=true"), ttl)).IsEmpty();
}

// ---- Consul

void ZConsul::SetToken(ZString token) {
  transport_.RemoveHeader(ZString("X-Consul-Token"));
  if (!token.IsEmpty()) transport_.SetHeader(ZString("X-Consul-Token"), token);
  token.Wipe();
}

ZString ZConsul::KVKeys(const ZString& prefix) {
  ZString encoded = EncodeKeyPath(prefix, false);
  // An empty prefix is allowed and lists all keys, so an empty encoding counts as a refusal only
  // when the caller did give a prefix.
  if (!prefix.IsEmpty() && encoded.IsEmpty()) {
    lastError_ = "invalid key prefix";
    return ZString();
  }
  return GetStatus200(JoinText("/v1/kv/", encoded, "?keys=true"));
}

// Finds the first "Value" member by a byte scan instead of a JSON parse and decodes its Base64
// text: "Value":"aGk=" gives the two bytes "hi". The marker must match exactly, with no space
// after the colon, and it includes the opening quote, so a null value does not match and gives an
// empty array.
ZByteArray ZConsul::ExtractValue(const ZString& body) {
  static const char kMarker[] = "\"Value\":\"";
  const int m = 9;
  const char* p = body.Data();
  int n = body.Length();
  for (int i = 0; i + m <= n; i++) {
    if (memcmp(p + i, kMarker, m) != 0) continue;
    int start = i + m;
    // The next quote must be the closing one, because Base64 text contains neither quotes nor
    // backslashes.
    for (int j = start; j < n; j++) {
      if (p[j] != '"') continue;
      ZByteArray out;
      if (j == start || !Base64Decode(&out, ZString(p + start, j - start))) return ZByteArray();
      return out;
    }
    // No closing quote was found, so the text is cut short and no part of it is decoded.
    return ZByteArray();
  }
  return ZByteArray();
}

ZByteArray ZConsul::KVGet(const ZString& key) {
  ZString encoded = EncodeKeyPath(key, false);
  // Unlike KVKeys, reading needs a real key: the bare "/v1/kv/" path names no entry.
  if (key.IsEmpty() || encoded.IsEmpty()) {
    lastError_ = "invalid key";
    return ZByteArray();
  }
  ZString body = GetStatus200(JoinText("/v1/kv/", encoded));
  if (body.IsEmpty()) return ZByteArray();
  return ExtractValue(body);
}

bool ZConsul::KVPut(const ZString& key, const ZByteArray& value, uint64_t flags) {
  ZString encoded = EncodeKeyPath(key, false);
  if (key.IsEmpty() || encoded.IsEmpty()) {
    lastError_ = "invalid key";
    return false;
  }
  ZString path = JoinText("/v1/kv/", encoded);
  // Consul stores flags as 0 when none are given, so zero needs no parameter. The buffer has room
  // for the 20 digits of the largest 64-bit value.
  if (flags != 0) {
    char f[40];
    snprintf(f, sizeof f, "?flags=%llu", static_cast<unsigned long long>(flags));
    path.AppendCStr(f);
  }
  ZHttpLiteResponse response;
  // The value is bytes and goes straight to the transport instead of through Send, which takes
  // text. The transport's error therefore has to be copied into lastError_ here.
  if (!transport_.Request("PUT", path, value, "application/octet-stream", &response)) {
    lastError_ = transport_.LastError();
    return false;
  }
  if (response.status != 200) {
    char text[32];
    snprintf(text, sizeof text, "Put HTTP %d", response.status);
    lastError_ = text;
    return false;
  }
  return true;
}

bool ZConsul::KVDelete(const ZString& key) {
  ZString encoded = EncodeKeyPath(key, false);
  if (key.IsEmpty() || encoded.IsEmpty()) {
    lastError_ = "invalid key";
    return false;
  }
  ZHttpLiteResponse response;
  if (!Send("DELETE", JoinText("/v1/kv/", encoded), ZString(), nullptr, &response)) return false;
  if (response.status != 200) {
    // A refused delete must say so: the caller shows this text.
    char text[32];
    snprintf(text, sizeof text, "Delete HTTP %d", response.status);
    lastError_ = text;
    return false;
  }
  return true;
}

ZString ZConsul::Health(const ZString& service, bool passingOnly) {
  ZString encoded = EncodeServiceName(service);
  if (encoded.IsEmpty()) {
    lastError_ = "invalid service";
    return ZString();
  }
  ZString path = JoinText("/v1/health/service/", encoded);
  // With this filter Consul leaves out instances that have a check which is not passing.
  if (passingOnly) path.AppendCStr("?passing=true");
  return GetStatus200(path);
}

// ---- Riak

ZString ZRiak::BuildKeyPath(const ZString& bucket, const ZString& key) {
  // A built path starts with "/buckets/", so "" can only mean a refused name, and Get, Put and
  // Delete test for it. Bucket "b" and key "k" give "/buckets/b/keys/k".
  if (!IsSafePathSegment(bucket) || !IsSafePathSegment(key)) return ZString();
  ZString path = JoinText("/buckets/", EncodePathSegment(bucket), "/keys/");
  path.Append(EncodePathSegment(key));
  return path;
}

ZString ZRiak::Read(const ZString& path, const char* failure) {
  ZHttpLiteResponse response;
  if (!Send("GET", path, ZString(), nullptr, &response)) return ZString();
  if (response.status != 200) {
    // The caller's fixed text replaces the status here; a request that never got a reply returns
    // earlier and does not receive this text.
    lastError_ = failure;
    return ZString();
  }
  return BodyText(response);
}

ZByteArray ZRiak::Get(const ZString& bucket, const ZString& key) {
  ZString path = BuildKeyPath(bucket, key);
  if (path.IsEmpty()) {
    lastError_ = "invalid bucket or key";
    return ZByteArray();
  }
  ZHttpLiteResponse response;
  if (!Send("GET", path, ZString(), nullptr, &response)) return ZByteArray();
  if (response.status != 200) {
    char text[32];
    snprintf(text, sizeof text, "Get HTTP %d", response.status);
    lastError_ = text;
    return ZByteArray();
  }
  // The body is returned as bytes and not through BodyText, since a stored value need not be text.
  return response.body;
}

bool ZRiak::Put(const ZString& bucket, const ZString& key, const ZByteArray& value, const char* contentType) {
  ZString path = BuildKeyPath(bucket, key);
  if (path.IsEmpty()) {
    lastError_ = "invalid bucket or key";
    return false;
  }
  ZHttpLiteResponse response;
  if (!transport_.Request("PUT", path, value, contentType, &response)) {
    lastError_ = transport_.LastError();
    return false;
  }
  // A 204 has no body, so the outcome is taken from the status alone.
  if (response.status != 200 && response.status != 201 && response.status != 204) {
    char text[32];
    snprintf(text, sizeof text, "Put HTTP %d", response.status);
    lastError_ = text;
    return false;
  }
  return true;
}

bool ZRiak::Delete(const ZString& bucket, const ZString& key) {
  ZString path = BuildKeyPath(bucket, key);
  if (path.IsEmpty()) {
    lastError_ = "invalid bucket or key";
    return false;
  }
  ZHttpLiteResponse response;
  if (!Send("DELETE", path, ZString(), nullptr, &response)) return false;
  // A 404 counts as done: the key is absent, which is what the caller asked for, so a delete can
  // be repeated.
  if (response.status != 200 && response.status != 204 && response.status != 404) {
    char text[32];
    snprintf(text, sizeof text, "Delete HTTP %d", response.status);
    lastError_ = text;
    return false;
  }
  return true;
}

ZString ZRiak::ListBuckets() { return Read(ZString("/buckets?buckets=true"), "ListBuckets failed"); }

ZString ZRiak::ListKeys(const ZString& bucket) {
  if (!IsSafePathSegment(bucket)) {
    lastError_ = "invalid bucket";
    return ZString();
  }
  // Riak has to walk its stored keys to answer this, so the cost grows with the size of the store.
  return Read(JoinText("/buckets/", EncodePathSegment(bucket), "/keys?keys=true"), "ListKeys failed");
}

ZString ZRiak::GetBucketProps(const ZString& bucket) {
  if (!IsSafePathSegment(bucket)) {
    lastError_ = "invalid bucket";
    return ZString();
  }
  return Read(JoinText("/buckets/", EncodePathSegment(bucket), "/props"), "GetBucketProps failed");
}

ZString ZRiak::Stats() { return Read(ZString("/stats"), "Stats failed"); }

}  // namespace zulvar

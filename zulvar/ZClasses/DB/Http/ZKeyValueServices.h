// The configuration and key-value services reached over HTTP: ZEtcd (v2 keys
// API with form bodies), ZConsul (KV store with base64 values, catalog,
// members, health) and ZRiak (buckets and keys with raw values). Each is the
// REST head plus the operations of its service; validation failures set
// their text without sending anything.
#pragma once

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZEtcd : public ZRestClient {
 public:
  ZString Get(const ZString& key, bool recursive);
  ZString Set(const ZString& key, const ZString& value, int ttl);
  bool Delete(const ZString& key, bool recursive);
  bool Mkdir(const ZString& key, int ttl);
  ZString Members() { return Request("GET", ZString("/v2/members"), ZString()); }
  ZString Stats() { return Request("GET", ZString("/v2/stats/self"), ZString()); }

  // "/v2/keys" + "/" (unless the key starts with one) + the encoded key;
  // "" for a key the encoder refuses.
  static ZString KeyPath(const ZString& key);

 private:
  // 200..299: the body; otherwise "" with "HTTP %d: body".
  ZString Request(const char* method, const ZString& path, const ZString& form);
};

class ZConsul : public ZRestClient {
 public:
  void SetToken(ZString token);
  ZString KVKeys(const ZString& prefix);
  ZByteArray KVGet(const ZString& key);
  bool KVPut(const ZString& key, const ZByteArray& value, uint64_t flags);
  bool KVDelete(const ZString& key);
  ZString Services() { return GetStatus200(ZString("/v1/catalog/services")); }
  ZString Nodes() { return GetStatus200(ZString("/v1/catalog/nodes")); }
  ZString Members() { return GetStatus200(ZString("/v1/agent/members")); }
  ZString Health(const ZString& service, bool passingOnly);

  // The base64 text of the first "Value":"..." in a body, decoded; empty
  // when there is none, it is null or it is not base64.
  static ZByteArray ExtractValue(const ZString& body);
};

class ZRiak : public ZRestClient {
 public:
  ZByteArray Get(const ZString& bucket, const ZString& key);
  bool Put(const ZString& bucket, const ZString& key, const ZByteArray& value, const char* contentType);
  bool Delete(const ZString& bucket, const ZString& key);
  ZString ListBuckets();
  ZString ListKeys(const ZString& bucket);
  ZString GetBucketProps(const ZString& bucket);
  ZString Stats();

  // "/buckets/<b>/keys/<k>", or "" when either name is unsafe.
  static ZString BuildKeyPath(const ZString& bucket, const ZString& key);

 private:
  // Status 200: the body; otherwise "" with the operation's failure text.
  ZString Read(const ZString& path, const char* failure);
};

}  // namespace zulvar

// ZTlsConfig: what a TLS client is told before it connects - the suites and
// groups it offers, ALPN, the trust anchors and pins, the client
// certificate, the verification switches, the local address and the ticket
// cache. The owner builds one, then hands it by const reference to each
// ZTlsClient it makes; the client keeps the reference and never changes
// the configuration.
//
// Lifetime: a configuration must outlive every client made with it and
// must not be changed while one of them is connecting or connected.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Tls/ZTlsBuffer.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"
#include "ZClasses/X509/ZCertStore.h"

namespace zulvar {

class ZTlsSessionCache;

constexpr uint16_t kTlsSuiteAes128GcmSha256 = 0x1301;
constexpr uint16_t kTlsSuiteAes256GcmSha384 = 0x1302;
constexpr uint16_t kTlsSuiteChaCha20Poly1305Sha256 = 0x1303;

constexpr int kTlsMaxAlpn = 4;

struct ZTlsConfig {
  ZTlsConfig() = default;
  ~ZTlsConfig();
  ZTlsConfig(const ZTlsConfig&) = delete;
  ZTlsConfig& operator=(const ZTlsConfig&) = delete;

  // The default configuration: every suite, the hybrid share, the system
  // store, verification on.
  static const ZTlsConfig& Defaults();
  // Back to the defaults, secrets wiped (to rebuild one in place).
  void Reset();

  // The TLS 1.3 suites offered, in order (unknown ones and repeats dropped);
  // false, and the previous list kept, when none is left.
  bool SetCipherSuites(const uint16_t* suites, int count);
  // The protocols offered by ALPN (at most kTlsMaxAlpn; null names skipped).
  void SetAlpn(const char* const* names, int count);
  void SetPinnedPublicKey(const char* pins) { pinString = pins ? ZString(pins) : ZString(); }
  // PEM certificates (a "-----BEGIN" within the first 256 bytes), one DER
  // certificate, or an Ed25519 public key found in the bytes.
  bool AddTrustAnchor(const uint8_t* bytes, int length);
  // A raw Ed25519 key the server's leaf must carry (one of those added).
  bool AddPinnedEd25519Key(const uint8_t* key32);
  // The client certificate: DER certificates concatenated (stored leaf
  // first) and a copy of the key. False when the chain does not split or
  // the key type is 0; the previous setting is then dropped.
  bool SetClientCertificate(const uint8_t* chain, int length, const ZTlsClientKey& key);

  uint16_t cipherSuites[3] = {kTlsSuiteAes128GcmSha256, kTlsSuiteAes256GcmSha384,
                              kTlsSuiteChaCha20Poly1305Sha256};
  int32_t cipherSuiteCount = 3;
  bool offerHybridKeyShare = true;
  ZString alpnProtocols[kTlsMaxAlpn];
  int32_t alpnCount = 0;
  bool skipVerify = false;
  bool useSystemStore = true;
  // Fail the handshake without a good stapled OCSP status.
  bool requireCertificateStatus = false;
  // "sha256//BASE64;sha256//..." pins of the leaf's public key.
  ZString pinString;
  ZCertStore anchorStore;
  ZTlsBuffer trustedEd25519Keys;  // 32 bytes each
  int32_t trustedEd25519KeyCount = 0;
  ZTlsBuffer pinnedEd25519Keys;  // 32 bytes each
  int32_t pinnedEd25519KeyCount = 0;
  bool hasClientCertificate = false;
  ZTlsBuffer clientChain;
  ZTlsClientKey clientKey = {};
  ZString localBindAddress;
  uint16_t localBindPort = 0;
  // Tickets are offered from and stored into this cache (not owned; it
  // must outlive the clients, like the configuration).
  ZTlsSessionCache* sessionCache = nullptr;
  // Tickets are stored and offered under the server's name, its port and
  // this text: the owner puts in it what decided trust (anchors, switches,
  // route), so a ticket made under other settings is never offered.
  ZString sessionScope;
};

}  // namespace zulvar

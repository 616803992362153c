// ZHttpClientOptions: what the user of a ZHttpClient decides before its
// requests (proxies, limits, TLS choices, callbacks). A value: set by the
// caller, read by the client's steps and never written by them, except that
// a redirect to another origin strips the credential lines of extraHeaders.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZTlsSessionCache;
struct ZHttpResponse;

using ZHttpHeadersCallback = bool (*)(ZHttpResponse* response, void* user);
using ZHttpDataCallback = bool (*)(const uint8_t* bytes, int length, void* user);
using ZHttpTraceCallback = void (*)(int kind, const uint8_t* bytes, int length, void* user);
using ZHttpProgressCallback = void (*)(int64_t received, int64_t total, void* user);

struct ZHttpClientOptions {
  ZHttpClientOptions() = default;
  ZHttpClientOptions(const ZHttpClientOptions&) = default;
  ZHttpClientOptions& operator=(const ZHttpClientOptions&) = default;
  // The credentials are wiped with every copy that dies.
  ~ZHttpClientOptions() {
    extraHeaders.Wipe();
    httpProxyAuthorization.Wipe();
    socks5Password.Wipe();
  }

  // Connection use and content.
  uint8_t keepAlive = 0;
  uint8_t decodeContent = 0;
  int32_t maxRedirects = 5;
  ZString extraHeaders;  // header lines, each ending in CRLF (ZHttpClient::AddHeader)
  ZString userAgent = ZString("Zulvar/1.0");
  uint8_t cookiesEnabled = 0;
  int32_t http2Mode = 0;
  uint8_t http2RequiresKeepAlive = 0;
  uint8_t trustRedirectCredentials = 0;
  uint8_t httpsOnly = 0;
  uint8_t altSvcEnabled = 0;
  uint8_t hstsPreload = 1;
  uint8_t expectContinue = 0;
  uint32_t expectContinueWaitMs = 1000;
  int64_t uploadLength = -1;  // streamed upload; negative: chunked

  // Proxies and routes.
  ZString httpProxyHost;
  uint16_t httpProxyPort = 0;
  ZString httpProxyAuthorization;
  uint8_t proxyOverTls = 0;
  uint8_t proxySkipVerify = 0;
  ZString socks5Host;
  uint16_t socks5Port = 0;
  ZString socks5User;
  ZString socks5Password;
  ZString socks4Host;
  uint16_t socks4Port = 0;
  ZString socks4UserId;
  uint8_t socks4RemoteResolve = 1;
  ZString connectTo;  // lines "host\tport\tconnect host\tconnect port"
  ZString localAddress;
  uint16_t localPort = 0;
  int32_t addressFamily = 0;  // 0 any, 4, 6
  uint8_t tcpNoDelay = 0;

  // Limits and pacing.
  int32_t connectTimeoutMs = 0;  // 0: half the request's time-out
  int64_t maxBodyBytes = 0;      // <= 0: no limit
  int32_t maxHeaderBytes = 65536;
  int64_t recvRateLimit = 0;  // bytes per second; <= 0 unlimited
  int64_t sendRateLimit = 0;

  // TLS.
  uint8_t skipVerify = 0;
  uint8_t requireCertStatus = 0;
  ZString pinnedPublicKeys;
  uint8_t sessionResumption = 1;
  ZTlsSessionCache* sharedSessionCache = nullptr;  // the caller's, used instead of the client's own
  uint8_t hybridKeyShare = 1;
  uint16_t cipherSuites[3] = {0, 0, 0};
  int32_t cipherSuiteCount = 0;
  ZByteArray trustAnchors[8];
  int32_t trustAnchorCount = 0;

  // Callbacks.
  ZHttpHeadersCallback onHeaders = nullptr;
  ZHttpDataCallback onData = nullptr;
  void* callbackUser = nullptr;
  ZHttpTraceCallback onTrace = nullptr;  // kind 1 request head, 0 a fixed body
  void* traceUser = nullptr;
  ZHttpProgressCallback onProgress = nullptr;
  void* progressUser = nullptr;
};

}  // namespace zulvar

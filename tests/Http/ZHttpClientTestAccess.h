// The one way tests and fuzz targets reach the HTTP client's private steps:
// planting and inspecting kept connections, the pool's helpers, the
// response readers over a byte source, and the HTTP/2 record completions.
#pragma once

#include "ZClasses/Http/ZHttpClient.h"

namespace zulvar {

// Each member passes its arguments on in the same order to the client member of the same name and
// hands back any result; the struct keeps no state, so whatever a call changes stays in the client
// passed in.
struct ZHttpClientTestAccess {
  // Returns a reference, not a copy: tests plant a socket by assigning plainConn, its host and its
  // port through it, and the next swap on that client must see those writes.
  static ZHttpConnections& Connections(ZHttpClient& c) { return c.m_conns; }
  static void PreloadResponseBytes(ZHttpClient& c, const uint8_t* bytes, int count) {
    c.PreloadResponseBytes(bytes, count);
  }
  // Takes a const client, unlike the other forwarders, so the answer comes only through the return
  // value and the two out pointers.
  static bool LookupConnectTo(const ZHttpClient& c, const char* host, uint16_t port, ZString* outHost,
                              uint16_t* outPort) {
    return c.LookupConnectTo(host, port, outHost, outPort);
  }
  static void SwapPlainConnection(ZHttpClient& c, const ZString& host, uint16_t port) {
    c.SwapPlainConnection(host, port);
  }
  static void DropPooledConnections(ZHttpClient& c, const ZString& host, uint16_t port) {
    c.DropPooledConnections(host, port);
  }
  static bool ReadPlainResponse(ZHttpClient& c, ZHttpByteSource source, ZHttpResponse* response, const char* method,
                                uint32_t recvTimeoutMs, uint64_t startMs, uint64_t uploadEndMs,
                                ZHttpReadOutcome* outcome) {
    return c.ReadPlainResponse(source, response, method, recvTimeoutMs, startMs, uploadEndMs, outcome);
  }
  // The method comes last here but ahead of the times in ReadPlainResponse.
  static bool ReadHttp1ResponseFrom(ZHttpClient& c, ZHttpByteSource source, ZHttpResponse* response,
                                    uint32_t timeoutMs, bool* mustClose, const char* method) {
    return c.ReadHttp1ResponseFrom(source, response, timeoutMs, mustClose, method);
  }
  static void CompleteHttp2Request(ZHttpClient& c, ZHttp2SharedState* shared, ZHttp2Request* record, bool success,
                                   int error) {
    c.CompleteHttp2Request(shared, record, success, error);
  }
  static void FailHttp2Requests(ZHttpClient& c, ZHttp2SharedState* shared, int error, bool received) {
    c.FailHttp2Requests(shared, error, received);
  }
};

}  // namespace zulvar

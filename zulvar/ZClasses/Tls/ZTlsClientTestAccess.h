// ZTlsClientTestAccess: the one way into a ZTlsClient's private state, for
// tests, fuzz targets and benchmarks only (the product uses the public
// interface). It drives the handshakes on a transport double and reads what
// a handshake left behind: keys, flags, the handshake state.
#pragma once

#include "ZClasses/Tls/ZTlsClient.h"

namespace zulvar {

struct ZTlsClientTestAccess {
  // The transport and the connection's switches.
  static auto& IoDouble(ZTlsClient& c) { return c.ioDouble; }
  static auto& Socket(ZTlsClient& c) { return c.socket; }
  static auto& Connected(ZTlsClient& c) { return c.connected; }
  static auto& Tls12(ZTlsClient& c) { return c.tls12; }
  static auto& ReceiveBuffer(ZTlsClient& c) { return c.receiveBuffer; }

  // The handshakes on an open transport (coroutine).
  static bool Handshake13(ZTlsClient& c, const char* serverName, uint32_t timeoutMs) {
    return c.Handshake13(serverName, timeoutMs);
  }
  static bool Handshake12(ZTlsClient& c, const char* serverName, uint32_t timeoutMs,
                          bool fallback = true) {
    return c.Handshake12(serverName, timeoutMs, fallback);
  }
  static bool BeginHandshakeState(ZTlsClient& c) { return c.BeginHandshakeState(); }

  // What the handshake left: the handshake state (null after it), the
  // record protection, the choices and the flags.
  static auto& Hs(ZTlsClient& c) { return c.hs; }
  static auto& WriteState(ZTlsClient& c) { return c.writeState; }
  static auto& ReadState(ZTlsClient& c) { return c.readState; }
  static auto& Suite(ZTlsClient& c) { return c.suite; }
  static auto& HashLength(ZTlsClient& c) { return c.hashLength; }
  static auto& KeyLength(ZTlsClient& c) { return c.keyLength; }
  static auto& ClientRandom(ZTlsClient& c) { return c.clientRandom; }
  static auto& ResumptionSecret(ZTlsClient& c) { return c.resumptionSecret; }
  static auto& PskOffered(ZTlsClient& c) { return c.pskOffered; }
  static auto& PskAccepted(ZTlsClient& c) { return c.pskAccepted; }
  static auto& CertificateRequested(ZTlsClient& c) { return c.certificateRequested; }
  static auto& ServerCertificatePresented(ZTlsClient& c) { return c.serverCertificatePresented; }
  static auto& OcspStatus(ZTlsClient& c) { return c.ocspStatus; }
};

}  // namespace zulvar

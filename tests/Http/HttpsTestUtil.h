// Helpers of the HTTPS client tests: a client that trusts the test PKI's
// root and reaches "localhost" on 127.0.0.1, and the URL of a path there.
#pragma once

#include <memory>
#include <string>

#include "../Tls/TlsPeer.h"
#include "ZClasses/Http/ZHttpClient.h"

namespace httptest {

inline std::unique_ptr<zulvar::ZHttpClient> TlsClient(zulvar::ZEventLoop* loop, int port, bool anchor = true) {
  auto c = std::make_unique<zulvar::ZHttpClient>(loop);
  if (anchor) {
    std::string root = tlstest::ReadFile(tlstest::PkiFile("root.pem"));
    c->options.trustAnchors[0] =
        zulvar::ZByteArray(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
    c->options.trustAnchorCount = 1;
  }
  // localhost resolves where the servers do not listen; the name stays the
  // certificate's.
  c->options.connectTo =
      zulvar::ZString(("localhost\t" + std::to_string(port) + "\t127.0.0.1\t" + std::to_string(port)).c_str());
  return c;
}

inline std::string Url(int port, const std::string& path) {
  return "https://localhost:" + std::to_string(port) + path;
}

}  // namespace httptest

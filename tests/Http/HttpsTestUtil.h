// Helpers of the HTTPS client tests: a client that trusts the test PKI's
// root and reaches "localhost" on 127.0.0.1, and the URL of a path there.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "../Tls/TlsPeer.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/X509/ZCertStore.h"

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

// The system store reads file instead of the system's bundles while this
// object lives (the bundle is read again on first use after each change).
class SystemStoreOverride {
 public:
  explicit SystemStoreOverride(std::string file) : file_(std::move(file)) {
    paths_[0] = file_.c_str();
    zulvar::SetCaBundlePathsForTest(paths_, 1);
  }
  ~SystemStoreOverride() { zulvar::SetCaBundlePathsForTest(nullptr, 0); }
  SystemStoreOverride(const SystemStoreOverride&) = delete;
  SystemStoreOverride& operator=(const SystemStoreOverride&) = delete;

 private:
  std::string file_;
  const char* paths_[1];
};

inline std::string Url(int port, const std::string& path) {
  return "https://localhost:" + std::to_string(port) + path;
}

}  // namespace httptest

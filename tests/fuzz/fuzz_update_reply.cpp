// libFuzzer target for the update site's answer as the update check reads
// it, and for the texts it derives addresses from. The first byte picks the
// reader; the rest is the input. Beyond not crashing: the reply is one
// object that starts with "ok" true, holds no raw control byte, and
// reports an update exactly when the latest build passes the current one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TKDB/Bridge/UpdateCheck.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const ZString text(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  switch (data[0] % 4) {
    case 0: {
      const ZString reply = BuildUpdateReply("app", "1.0.0", 10000, "https://s.example/app", "https://app.a.example",
                                             "https://s.example/app", "https://s.example/api", 200, text);
      const std::string r(reply.Data(), static_cast<size_t>(reply.Length()));
      const std::string head = text.IsEmpty() ? "{\"ok\":true,\"checkedOk\":false," : "{\"ok\":true,\"checkedOk\":true,";
      if (r.compare(0, head.size(), head) != 0 || r.back() != '}') abort();
      for (unsigned char c : r) {
        if (c < 0x20) abort();
      }
      const size_t at = r.find("\"latestBuild\":");
      if (at == std::string::npos) abort();
      const unsigned long long latest = std::strtoull(r.c_str() + at + 14, nullptr, 10);
      const bool update = r.find("\"hasUpdate\":true") != std::string::npos;
      if (update != (latest > 10000)) abort();
      break;
    }
    case 1:
      VersionToBuild(text);
      break;
    case 2:
      if (IsSafeHttpsUrl(text) && std::strncmp(text.Data(), "https://", 8) != 0) abort();
      break;
    default: {
      UpdateSiteSettings site;
      site.updateSiteHost = "s.example";
      site.appSiteDomain = "a.example";
      const ZString id = SiteAppId(text, site);
      if (id.Length() > text.Length()) abort();
      break;
    }
  }
  return 0;
}

// libFuzzer target for the HTTP text a server controls: Set-Cookie values and
// cookie dates, Alt-Svc values, Location values resolved into redirect
// targets, and URL authorities. The first byte picks the parser; the rest is
// split at LF into lines. Beyond not crashing, results must keep the
// promises the callers rely on (no control bytes reach a Cookie header,
// bounded stores, well-formed request targets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZClasses/Http/ZAltSvcCache.h"
#include "ZClasses/Http/ZCookieJar.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Http/ZUri.h"

using namespace zulvar;

namespace {

constexpr int64_t kNow = 1700000000;

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size && out.size() < 600; i++) {
    if (data[i] == '\n') {
      out.emplace_back();
    } else if (data[i] != 0) {
      out.back() += static_cast<char>(data[i]);
    }
  }
  return out;
}

void Cookies(const std::vector<std::string>& lines) {
  ZCookieJar jar;
  for (const std::string& l : lines) {
    int64_t t = 0;
    if (ParseCookieDate(l.data(), static_cast<int>(l.size()), &t) && (t < -11644473600LL || t > 253402300799LL)) {
      abort();
    }
    jar.SetCookie(l.c_str(), (l.size() & 1) ? "w.x.y" : "localhost", l.c_str(), (l.size() & 2) != 0, kNow);
  }
  if (jar.Count() > kCookieJarCapacity) abort();
  ZString header = jar.BuildCookieHeader("w.x.y", "/a/b", true, kNow);
  for (int i = 0; i < header.Length(); i++) {
    unsigned char c = static_cast<unsigned char>(header.Data()[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) abort();
  }
}

void AltSvc(const std::vector<std::string>& lines) {
  ZAltSvcCache cache;
  for (const std::string& l : lines) {
    cache.Store((l.size() & 1) ? "o.example" : "p.example", 443, l.c_str(), kNow);
    if (cache.Count() > kAltSvcCapacity) abort();
    uint16_t port = 0;
    if (cache.Lookup("o.example", 443, "h2", nullptr, nullptr, &port, kNow) && port == 0) abort();
  }
}

void Urls(const std::vector<std::string>& lines) {
  const char* base = "https://h.example/a/b?q";
  for (const std::string& l : lines) {
    ZString next = ResolveRedirectTarget(base, l.c_str());
    if (!next.IsEmpty() && strncmp(next.Data(), "http", 4) != 0) abort();
    ZString host;
    bool given = false;
    uint16_t port = 443;
    ZString target;
    if (SplitHttpAuthority(l.c_str(), &host, &given, &port, &target)) {
      if (host.IsEmpty() || host.Length() > kMaxHttpHostLength || target.At(0) != '/') abort();
      if (target.Find('#') >= 0 || (given && port == 0)) abort();
    }
    ZUriParts parts;
    if (!ZUriParts::Split(l.c_str(), &parts)) abort();
    ZString again = ZUriParts::Recompose(parts);
    if (again.Length() != static_cast<int>(l.size()) || std::memcmp(again.Data(), l.data(), l.size()) != 0) abort();
    UpgradeToHttpsUrl(l.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> lines = Lines(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Cookies(lines);
      break;
    case 1:
      AltSvc(lines);
      break;
    default:
      Urls(lines);
      break;
  }
  return 0;
}

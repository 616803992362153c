// The update check's pure parts: the reply object, the URL test, the
// application id of an official URL, and version numbers as builds. The
// update site's answer is outside input: every member is read by type, and
// numbers are clamped into 64 bits before they are converted.
#include <cstring>

#include "TKDB/Bridge/UpdateCheck.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Json/ZJson.h"

using namespace zulvar;

namespace {

constexpr uint64_t kMaxBuild = UINT64_MAX;

bool IsEndOfAuthority(char c) { return c == '#' || c == '/' || c == '?'; }

// a + b and a * b, stopping at the largest value instead of wrapping.
uint64_t AddSat(uint64_t a, uint64_t b) { return a > kMaxBuild - b ? kMaxBuild : a + b; }
// The limit is tested by division before multiplying, since the product itself could already have
// wrapped; b of 0 must not reach the division.
uint64_t MulSat(uint64_t a, uint64_t b) { return (b != 0 && a > kMaxBuild / b) ? kMaxBuild : a * b; }

// Leading decimal digits from *p (advanced past them), saturating.
uint64_t Digits(const char** p, const char* end) {
  uint64_t v = 0;
  while (*p < end && **p >= '0' && **p <= '9') {
    // 203 builds up as 2, 20, 203. Digits past the limit are still consumed, so *p ends behind the
    // number either way.
    v = AddSat(MulSat(v, 10), static_cast<uint64_t>(**p - '0'));
    ++*p;
  }
  return v;
}

// Expects a version without its own v, as DropLeadingV leaves it; v1.2 would come out as vv1.2.
ZString WithV(const ZString& version) {
  ZString s("v");
  s.Append(version);
  return s;
}

void AddText(ZString& out, const char* key, const ZString& value) {
  // The leading comma means another member must already be there. Only the value is escaped, so
  // key has to be plain text that needs none.
  out.AppendCStr(",\"");
  out.AppendCStr(key);
  out.AppendCStr("\":\"");
  out.Append(JsonEscaped(value));
  out.AppendChar('"');
}

void AddBool(ZString& out, const char* key, bool value, bool first = false) {
  if (!first) out.AppendChar(',');
  out.AppendChar('"');
  out.AppendCStr(key);
  out.AppendCStr(value ? "\":true" : "\":false");
}

void AddNumber(ZString& out, const char* key, uint64_t value) {
  out.AppendCStr(",\"");
  out.AppendCStr(key);
  out.AppendCStr("\":");
  out.Append(ZString::FromUInt64(value));
}

}  // namespace

ZString JsonStringMember(const ZJson* object, const char* key, const char* fallback) {
  const ZJson* v = ZJson::Find(object, key);
  ZString s;
  if (ZJson::Type(v) == ZJson::kString) s = ZString(ZJson::String(v), static_cast<int>(ZJson::StringLength(v)));
  // An empty string also moves on to the fallback. The second call passes no fallback, so it goes
  // one step deep at most.
  return s.IsEmpty() && fallback ? JsonStringMember(object, fallback) : s;
}

uint64_t JsonBuildMember(const ZJson* object, const char* key, const char* fallback) {
  const ZJson* v = ZJson::Find(object, key);
  const int t = ZJson::Type(v);
  const uint64_t build = t == ZJson::kNumber || t == ZJson::kNumberAlt ? BuildFromJsonNumber(ZJson::Number(v)) : 0;
  // 0 stands for no build, so {"build":0.5,"latest_build":10300} gives 10300.
  return build == 0 && fallback ? JsonBuildMember(object, fallback) : build;
}

ZString DropLeadingV(const ZString& version) {
  if (version.Length() > 0 && (version.At(0) == 'v' || version.At(0) == 'V')) return version.MidFrom(1);
  return version;
}

uint64_t BuildFromJsonNumber(double value) {
  // NaN fails every comparison, so it lands with the values below 1.
  if (!(value >= 1.0)) return 0;
  // 2^64 is exact as a double while the largest uint64_t is not; from here on the cast would be
  // undefined.
  if (value >= 18446744073709551616.0) return kMaxBuild;
  return static_cast<uint64_t>(value);
}

uint64_t VersionToBuild(const ZString& version) {
  const char* p = version.Data();
  const char* end = p + version.Length();
  if (p == end) return 0;
  if (*p == 'v' || *p == 'V') ++p;
  uint64_t major = Digits(&p, end), minor = 0, patch = 0;
  if (p < end && *p == '.') {
    ++p;
    minor = Digits(&p, end);
    if (p < end && *p == '.') {
      ++p;
      patch = Digits(&p, end);
    }
  }
  // 1.2.3 gives (1 x 100 + 2) x 100 + 3 = 10203, and 1.2-beta stops at the dash for 10200. Parts
  // are not capped at 99: 1.100.0 gives 20000, like 2.0.0.
  return AddSat(MulSat(AddSat(MulSat(major, 100), minor), 100), patch);
}

bool IsSafeHttpsUrl(const ZString& url) {
  const char* s = url.Data();
  const int n = url.Length();
  if (n <= 8 || std::strncmp(s, "https://", 8) != 0) return false;
  if (IsEndOfAuthority(s[8]) || s[8] == '@') return false;
  for (int i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  // This loop stops at the end of the authority, so an '@' in a path or query is accepted.
  for (int i = 8; i < n && !IsEndOfAuthority(s[i]); i++) {
    if (s[i] == '@' || s[i] == '\\') return false;
  }
  return true;
}

ZString SiteAppId(const ZString& url, const UpdateSiteSettings& site) {
  if (url.IsEmpty()) return ZString();
  const char* s = url.Data();
  const char* end = s + url.Length();
  if (!site.updateSiteHost.IsEmpty()) {
    ZString needle(site.updateSiteHost);
    needle.AppendChar('/');
    if (const char* at = std::strstr(s, needle.Data())) {
      const char* from = at + needle.Length();
      const char* to = from;
      while (to < end && *to && !IsEndOfAuthority(*to)) ++to;
      // An empty segment, as in an address ending right after the host's slash, falls through to
      // the host label below.
      if (to > from) return ZString(from, static_cast<int>(to - from));
    }
  }
  const char* scheme = std::strstr(s, "://");
  if (!scheme || site.appSiteDomain.IsEmpty()) return ZString();
  const char* p = scheme + 3;
  // "." + the domain's first label + "."
  const char* domain = site.appSiteDomain.Data();
  const char* dot = std::strchr(domain, '.');
  ZString needle(".");
  // For the domain apps.example.org the needle is ".apps.", so the host tarvik.apps.example.org
  // yields tarvik; a domain without a dot is used whole.
  needle.AppendN(domain, dot ? static_cast<int>(dot - domain) : site.appSiteDomain.Length());
  needle.AppendChar('.');
  const char* at = std::strstr(p, needle.Data());
  if (!at || at <= p) return ZString();
  // The result is not checked here; the handler passes it through IsValidId, which refuses a label
  // such as a.b.
  return ZString(p, static_cast<int>(at - p));
}

ZString BuildUpdateReply(const ZString& appId, const ZString& currentVersion, uint64_t currentBuild,
                         const ZString& officialUrlZh, const ZString& officialUrlEn, const ZString& chosenUrl,
                         const ZString& checkUrl, int status, const ZString& body) {
  // These defaults describe no update: the current version and build, with the chosen page as the
  // download. A usable answer replaces them piece by piece below.
  ZString latestVersion(currentVersion);
  uint64_t latestBuild = currentBuild;
  ZString downloadUrl(chosenUrl);
  ZString notes;
  bool answered = false;
  bool hasUpdate = false;
  if (status == 200 && !body.IsEmpty()) {
    // Set before parsing, so a 200 answer that is not JSON still reports checkedOk true, with
    // hasUpdate false.
    answered = true;
    const char* text = body.Data();
    // A UTF-8 byte order mark is not part of the JSON text, so parsing starts behind it.
    if (body.Length() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
      text += 3;
    }
    ZJson root;
    if (ZJson::Parse(&root, text) == 0) {
      if (ZJson::Type(&root) == ZJson::kObject) {
        const ZString v = DropLeadingV(JsonStringMember(&root, "version", "latest_version"));
        uint64_t b = JsonBuildMember(&root, "build", "latest_build");
        const ZString d = JsonStringMember(&root, "download_url", "url");
        const ZString n = JsonStringMember(&root, "notes", "changelog");
        if (IsSafeHttpsUrl(d)) downloadUrl = d;
        notes = n;
        // The version counts only when no build is given: with current build 10200, an answer of
        // just 1.3.0 gives 10300 and an update.
        if (b < 1) b = VersionToBuild(v);
        if (b > currentBuild) {
          hasUpdate = true;
          latestBuild = b;
          if (!v.IsEmpty()) latestVersion = v;
        } else if (!v.IsEmpty()) {
          // No update, yet the reply carries the answered version and build even when lower than
          // the current ones; a build of 0 leaves the current one.
          latestVersion = v;
          if (b != 0) latestBuild = b;
        }
      }
      ZJson::Free(&root);
    }
  }
  ZString out("{");
  AddBool(out, "ok", true, true);
  AddBool(out, "checkedOk", answered);
  AddBool(out, "hasUpdate", hasUpdate);
  AddText(out, "app", appId);
  AddText(out, "version", latestVersion);
  AddText(out, "currentVersion", currentVersion);
  AddText(out, "currentVer", WithV(currentVersion));
  AddText(out, "latestVersion", latestVersion);
  AddText(out, "latestVer", WithV(latestVersion));
  AddNumber(out, "build", currentBuild);
  AddNumber(out, "latestBuild", latestBuild);
  AddText(out, "downloadUrl", downloadUrl);
  AddText(out, "url", downloadUrl);
  AddText(out, "siteUrl", chosenUrl);
  AddText(out, "officialUrl", chosenUrl);
  AddText(out, "officialUrlZh", officialUrlZh);
  AddText(out, "officialUrlEn", officialUrlEn);
  AddText(out, "checkUrl", checkUrl);
  AddText(out, "notes", notes);
  out.AppendChar('}');
  return out;
}

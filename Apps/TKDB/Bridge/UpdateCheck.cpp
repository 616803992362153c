// "app.checkUpdate": argument normalisation, the official and check
// addresses, the override search and the check thread.
#include "TKDB/Bridge/UpdateCheck.h"

#include <atomic>
#include <new>

#include "ZClasses/DB/Http/ZRestText.h"
#include "ZClasses/Http/ZUpdateTransport.h"
#include "ZClasses/Json/JsonDoc.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZPath.h"
#include "ZClasses/System/ZThread.h"
#include "ZClasses/Text/ZI18n.h"

using namespace zulvar;

namespace {

constexpr char kDefaultAppId[] = "tarvik";
constexpr char kDefaultVersion[] = "1.0.0";
constexpr uint64_t kDefaultBuild = 10000;
constexpr int kMaxIdLength = 64;
constexpr char kCheckPath[] = "/api/v1/update/check?app=";

// Raised before a check thread starts and lowered as its last step, or by the handler when the
// start fails.
std::atomic<int> g_running{0};

// 1 to 64 bytes of a-z, A-Z, 0-9, '-' and '_' (ids and folder names end up
// in paths and host names).
bool IsValidId(const ZString& id) {
  const int n = id.Length();
  if (n < 1 || n > kMaxIdLength) return false;
  for (int i = 0; i < n; i++) {
    const char c = id.At(i);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool StartsWithNoCase(const ZString& text, const ZString& prefix) {
  if (text.Length() < prefix.Length()) return false;
  return text.Left(prefix.Length()).CompareNoCase(prefix.Data()) == 0;
}

// The English official page: the application site origin itself or a page
// under it.
bool IsUnderOrigin(const ZString& url, const ZString& origin) {
  if (url.Length() == origin.Length()) return url.CompareNoCase(origin.Data()) == 0;
  // The byte after the origin must be '/', so an origin ending in .org does not match a host
  // ending in .organic, nor an address that goes on directly with '?'.
  return url.Length() > origin.Length() && StartsWithNoCase(url, origin) && url.At(origin.Length()) == '/';
}

void ReplyNow(ZWebReply* reply, const ZString& text) {
  reply->SendResult(text.Data());
  reply->Release();
}

}  // namespace

UpdateSiteSettings LoadUpdateSiteSettings() {
  UpdateSiteSettings site;
  ZString folder = PathJoin(AppDataDir(), "TKDB");
  JsonDoc doc;
  doc.SetPath(PathJoin(folder, kUpdateSiteFileName));
  // A failed load leaves both settings empty, which the handler treats as unset.
  if (!doc.Load()) return site;
  site.updateSiteHost = doc.GetString("UpdateSiteHost", "");
  site.appSiteDomain = doc.GetString("AppSiteDomain", "");
  return site;
}

int UpdateChecksRunning() { return g_running.load(std::memory_order_acquire); }

ZString ReadUpdateOverride(const ZString& folder) {
  if (folder.IsEmpty()) return ZString();
  ZFile file;
  if (!file.OpenRead(PathJoin(folder, kUpdateOverrideFileName).Data())) return ZString();
  const int64_t size = file.Size();
  // Checked before the read, so the cast to int below cannot overflow and no oversized file is
  // loaded.
  if (size < 1 || size > kUpdateOverrideMax) return ZString();
  int got = 0;
  ZByteArray bytes = file.Read(static_cast<int>(size), &got);
  // A short read counts as no file, so a half-read JSON text is not handed on.
  if (got != size) return ZString();
  const char* p = reinterpret_cast<const char*>(bytes.Data());
  int n = 0;
  while (n < got && p[n] != '\0') n++;
  return ZString(p, n);
}

int64_t UpdateCheckThread(void* arg) {
  UpdateCheckJob* job = static_cast<UpdateCheckJob*>(arg);
  {
    // The block ends the transport, the texts and the body before the job is deleted and the count
    // drops.
    ZHttpUpdateTransport transport;
    transport.requestTimeoutMs = kUpdateCheckTimeoutMs;
    transport.maxResponse = kUpdateCheckMaxAnswer;
    ZString agent(job->appName.IsEmpty() ? job->appId : job->appName);
    agent.AppendChar('/');
    agent.Append(job->currentVersion);
    transport.userAgent = agent;
    ZString body;
    // The status is not tested here: BuildUpdateReply turns anything but 200 with a body into a
    // reply with checkedOk false, so a failed request is still answered.
    const int status = transport.Get(job->checkUrl.Data(), &body);
    const ZString reply = BuildUpdateReply(job->appId, job->currentVersion, job->currentBuild, job->officialUrlZh,
                                           job->officialUrlEn, job->chosenUrl, job->checkUrl, status, body);
    job->reply.SendResult(reply.Data());
    job->reply.Release();
  }
  // Deleted before the count drops, so whoever sees UpdateChecksRunning reach 0 knows the job is
  // gone.
  delete job;
  g_running.fetch_sub(1, std::memory_order_acq_rel);
  return 0;
}

void OnAppCheckUpdate(const char* argsJson, ZWebReply* reply, void*) {
  ZJson root;
  const ZJson* args = nullptr;
  const bool parsed = argsJson && ZJson::Parse(&root, argsJson) == 0;
  if (parsed && ZJson::Type(&root) == ZJson::kObject) args = &root;
  ZString appId = JsonStringMember(args, "app", "appId");
  const ZString appName = JsonStringMember(args, "appName");
  ZString version = JsonStringMember(args, "version", "currentVersion");
  uint64_t build = JsonBuildMember(args, "build", "currentBuild");
  ZString dataDir = JsonStringMember(args, "dataDir");
  const ZString rawZh = JsonStringMember(args, "urlZh", "url");
  const ZString rawEn = JsonStringMember(args, "urlEn");
  const ZString lang = JsonStringMember(args, "lang");
  // args points into root and must not be used after this.
  if (parsed) ZJson::Free(&root);

  const UpdateSiteSettings site = LoadUpdateSiteSettings();
  // A given id goes first, then one read from rawZh, then one from rawEn. The validity test comes
  // last, so a given but invalid id becomes the default without the addresses being tried.
  if (appId.IsEmpty()) appId = SiteAppId(rawZh, site);
  if (appId.IsEmpty()) appId = SiteAppId(rawEn, site);
  if (!IsValidId(appId)) appId = kDefaultAppId;
  if (!IsValidId(dataDir)) dataDir = ZString();
  version = DropLeadingV(version);
  if (version.IsEmpty()) version = kDefaultVersion;
  // Without a build, version 1.2.3 gives 10203; a version with no leading number, such as beta,
  // gives 0 and takes the default 10000, the same as 1.0.0.
  if (build == 0) build = VersionToBuild(version);
  if (build == 0) build = kDefaultBuild;

  ZString mainOrigin("https://");
  mainOrigin.Append(site.updateSiteHost);
  ZString defaultZh(mainOrigin);
  defaultZh.AppendChar('/');
  defaultZh.Append(appId);
  ZString appOrigin("https://");
  appOrigin.Append(appId);
  appOrigin.AppendChar('.');
  appOrigin.Append(site.appSiteDomain);

  // An unset setting keeps no given address: its default is incomplete
  // anyway and the check fails like a transport failure.
  ZString zhPrefix(mainOrigin);
  // The slash makes the prefix end at the host, so a longer host name or an added port does not
  // match. The comparison is case-sensitive, unlike the one for the English address.
  zhPrefix.AppendChar('/');
  const bool keepZh = !site.updateSiteHost.IsEmpty() && IsSafeHttpsUrl(rawZh) &&
                      rawZh.Length() >= zhPrefix.Length() &&
                      rawZh.Left(zhPrefix.Length()).Compare(zhPrefix.Data()) == 0;
  const ZString officialZh = keepZh ? rawZh : defaultZh;
  const bool keepEn = !site.appSiteDomain.IsEmpty() && IsSafeHttpsUrl(rawEn) && IsUnderOrigin(rawEn, appOrigin);
  const ZString officialEn = keepEn ? rawEn : appOrigin;

  const bool english =
      lang.Compare("en") == 0 || lang.Compare("en-US") == 0 || I18nEffectiveLanguage() == 2;
  const ZString chosen = english ? officialEn : officialZh;
  // Built from the origin, not from the chosen page, so a path in a kept address does not change
  // where the check goes.
  ZString checkUrl(english ? appOrigin : mainOrigin);
  checkUrl.AppendCStr(kCheckPath);
  checkUrl.Append(EncodeQueryValue(appId));
  checkUrl.AppendCStr("&version=");
  checkUrl.Append(EncodeQueryValue(version));
  checkUrl.AppendCStr("&build=");
  checkUrl.Append(ZString::FromUInt64(build));

  const ZString local = LocalAppDataDir();
  const ZString roaming = AppDataDir();
  // Room for three dataDir folders and two appId folders. The order is the priority: the first
  // non-empty override ends the search.
  ZString folders[5];
  int folderCount = 0;
  if (!dataDir.IsEmpty()) {
    folders[folderCount++] = PathJoin(roaming, dataDir);
    folders[folderCount++] = PathJoin(local, dataDir);
    folders[folderCount++] = PathJoin(PathJoin(local, "Tarvik"), dataDir);
  }
  folders[folderCount++] = PathJoin(roaming, appId);
  folders[folderCount++] = PathJoin(local, appId);
  for (int i = 0; i < folderCount; i++) {
    const ZString text = ReadUpdateOverride(folders[i]);
    if (text.IsEmpty()) continue;
    // The override takes the place of a site answer with status 200, so it goes through the same
    // parsing and build comparison.
    ReplyNow(reply, BuildUpdateReply(appId, version, build, officialZh, officialEn, chosen, checkUrl, 200, text));
    return;
  }

  UpdateCheckJob* job = new (std::nothrow) UpdateCheckJob();
  if (job) {
    job->appId = appId;
    job->appName = appName;
    job->currentVersion = version;
    job->currentBuild = build;
    job->officialUrlZh = officialZh;
    job->officialUrlEn = officialEn;
    job->chosenUrl = chosen;
    job->checkUrl = checkUrl;
    // The job needs a reference of its own, since the handler releases its handle as soon as the
    // thread has started.
    job->reply.Assign(*reply);
    // Counted before the start, as the thread may finish and subtract before Start returns.
    g_running.fetch_add(1, std::memory_order_acq_rel);
    uint32_t tid = 0;
    if (ZThread::Start(UpdateCheckThread, job, &tid)) {
      ZThread::Detach(static_cast<int>(tid));
      reply->Release();
      return;
    }
    g_running.fetch_sub(1, std::memory_order_acq_rel);
    delete job;  // its reply reference goes with it, unanswered; answered below
  }
  // Status 0 with an empty body gives the same reply as a failed request: checkedOk false and no
  // update.
  ReplyNow(reply, BuildUpdateReply(appId, version, build, officialZh, officialEn, chosen, checkUrl, 0, ZString()));
}

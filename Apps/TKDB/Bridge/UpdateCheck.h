// The update check behind "app.checkUpdate": the page asks whether a newer
// version of an application exists. The handler answers at once from a
// local "update_override.json" when one is found, else it starts one
// detached thread per check that sends one HTTPS GET to the configured
// update site and answers from there. Both roads answer with the same reply
// object, exactly once per call.
//
// The update site is configured, never built in: "update-site.json" in the
// application folder ($XDG_CONFIG_HOME/TKDB) holds the members
// "UpdateSiteHost" (host of the main site, e.g. "updates.example.org" or
// "localhost:8443") and "AppSiteDomain" (the domain under which every
// application has a site host of its own). Without them the derived
// addresses are incomplete and every check fails like a transport failure.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZulvarUI/UIWeb/ZWebReply.h"

namespace zulvar {
struct ZJson;
}

// The two settings; empty when unset.
struct UpdateSiteSettings {
  zulvar::ZString updateSiteHost;
  zulvar::ZString appSiteDomain;
};

constexpr char kUpdateSiteFileName[] = "update-site.json";
constexpr char kUpdateOverrideFileName[] = "update_override.json";
// Largest override file read, in bytes.
constexpr int64_t kUpdateOverrideMax = 65536;
// The check's request time-out and answer cap.
constexpr int32_t kUpdateCheckTimeoutMs = 4500;
constexpr int64_t kUpdateCheckMaxAnswer = 65536;

// Reads the settings file of the application folder (fresh on every call).
UpdateSiteSettings LoadUpdateSiteSettings();

// The bridge handler of "app.checkUpdate" (the argument text is the raw
// argument object). Answers through reply exactly once, either before it
// returns or from the check thread, and releases the handle it was given.
void OnAppCheckUpdate(const char* argsJson, zulvar::ZWebReply* reply, void* user);

// What one check thread owns: copies of the texts and one reference of the
// reply handle.
struct UpdateCheckJob {
  zulvar::ZString appId;
  zulvar::ZString appName;
  zulvar::ZString currentVersion;
  uint64_t currentBuild = 0;
  zulvar::ZString officialUrlZh;
  zulvar::ZString officialUrlEn;
  zulvar::ZString chosenUrl;
  zulvar::ZString checkUrl;
  zulvar::ZWebReply reply;
};

// Thread body: fetches the check URL, answers, frees the job; returns 0.
int64_t UpdateCheckThread(void* job);

// Check threads that have not ended yet (tests and tools wait on it).
int UpdateChecksRunning();

// The reply object text (one compact JSON object of 19 members).
zulvar::ZString BuildUpdateReply(const zulvar::ZString& appId, const zulvar::ZString& currentVersion,
                                 uint64_t currentBuild, const zulvar::ZString& officialUrlZh,
                                 const zulvar::ZString& officialUrlEn, const zulvar::ZString& chosenUrl,
                                 const zulvar::ZString& checkUrl, int status, const zulvar::ZString& body);

// The application id an official URL names: the path segment after
// "UpdateSiteHost/", else the host label before "." + the first label of
// AppSiteDomain + "."; empty when neither is found.
zulvar::ZString SiteAppId(const zulvar::ZString& url, const UpdateSiteSettings& site);

// "https://" (lower case) with an authority that is neither empty nor holds
// user information or a backslash, and no byte at or below 0x20 nor 0x7F.
bool IsSafeHttpsUrl(const zulvar::ZString& url);

// (major x 100 + minor) x 100 + patch of "[vV]major[.minor[.patch]]";
// 0 for an empty text. Saturates at the largest value instead of wrapping.
uint64_t VersionToBuild(const zulvar::ZString& version);

// A JSON number as a build: NaN and values below 1 give 0, values of 2^64
// and more the largest value, others are truncated toward zero.
uint64_t BuildFromJsonNumber(double value);

// A string member's text (with its length); when it is missing, not a
// string or empty, the fallback member's (when fallback is given); else empty.
zulvar::ZString JsonStringMember(const zulvar::ZJson* object, const char* key, const char* fallback = nullptr);

// A number member as a build (BuildFromJsonNumber); when it is missing, not a
// number or gives 0, the fallback member's (when fallback is given); else 0.
uint64_t JsonBuildMember(const zulvar::ZJson* object, const char* key, const char* fallback = nullptr);

// The version text without one leading 'v' or 'V'.
zulvar::ZString DropLeadingV(const zulvar::ZString& version);

// The text of folder/update_override.json when the file holds 1 to 65536
// bytes (up to its first NUL); empty otherwise.
zulvar::ZString ReadUpdateOverride(const zulvar::ZString& folder);

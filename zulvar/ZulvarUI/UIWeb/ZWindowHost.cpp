/*
 * Binds the page's window buttons and drag areas to a ZWindowHost through bridge methods.
 * RegisterWindowMethods puts the handlers in the shell's table with the host as user pointer; each
 * one finds its host, calls it and answers the request. With no host the action is skipped but the
 * page still gets an answer, so its promise settles.
 */
#include "ZulvarUI/UIWeb/ZWindowHost.h"

#include <cstring>

namespace zulvar {

namespace {

ZWindowHost* g_lastHost = nullptr;
ZWebHandler g_checkUpdate = nullptr;

ZWindowHost* HostOf(void* user) {
  return user ? static_cast<ZWindowHost*>(user) : g_lastHost;
}

// Releasing here empties the handler's handle, so the release the dispatcher makes after the call
// finds nothing left to drop.
void Answer(ZWebReply* reply, const char* json) {
  reply->SendResult(json);
  reply->Release();
}

void OnDrag(const char*, ZWebReply* reply, void* user) {
  if (ZWindowHost* h = HostOf(user)) h->BeginDragResize(0);
  Answer(reply, "true");
}

void OnMin(const char*, ZWebReply* reply, void* user) {
  if (ZWindowHost* h = HostOf(user)) h->Minimize();
  Answer(reply, "true");
}

void OnMax(const char*, ZWebReply* reply, void* user) {
  if (ZWindowHost* h = HostOf(user)) h->ToggleMaximize();
  Answer(reply, "true");
}

void OnClose(const char*, ZWebReply* reply, void* user) {
  if (ZWindowHost* h = HostOf(user)) h->Close();
  Answer(reply, "true");
}

void OnResize(const char* args, ZWebReply* reply, void* user) {
  int edge = ParseEdgeName(args);
  if (edge < 0) {
    reply->SendError("EBADEDGE", "unknown edge");
    reply->Release();
    return;
  }
  if (ZWindowHost* h = HostOf(user)) h->BeginDragResize(edge);
  Answer(reply, "true");
}

void OnReady(const char*, ZWebReply* reply, void* user) {
  if (ZWindowHost* h = HostOf(user)) h->Ready();
  Answer(reply, "true");
}

void OnChrome(const char*, ZWebReply* reply, void* user) {
  ZWindowHost* h = HostOf(user);
  Answer(reply, h && h->IsNativeChrome() ? "{\"native\":true}" : "{\"native\":false}");
}

void OnCheckUpdate(const char* args, ZWebReply* reply, void* user) {
  if (g_checkUpdate) {
    // The reply passes to the installed handler, which must answer and release it; user is null
    // here because the method is registered without a host.
    g_checkUpdate(args, reply, user);
    return;
  }
  reply->SendError("EFAIL", "update check unavailable");
  reply->Release();
}

}  // namespace

void SetCheckUpdateHandler(ZWebHandler handler) { g_checkUpdate = handler; }

void RegisterWindowMethods(ZWebView* shell, ZWindowHost* host, int flags) {
  if (!shell) return;
  g_lastHost = host;
  shell->AddMethod("win.drag", OnDrag, host);
  shell->AddMethod("win.min", OnMin, host);
  // A flag only skips adding the method; one registered earlier on the same shell stays.
  if (!(flags & kWindowMethodsNoMaximize)) shell->AddMethod("win.max", OnMax, host);
  shell->AddMethod("win.close", OnClose, host);
  shell->AddMethod("win.resize", OnResize, host);
  if (!(flags & kWindowMethodsNoReady)) shell->AddMethod("win.ready", OnReady, host);
  shell->AddMethod("win.chrome", OnChrome, host);
  shell->AddMethod("app.checkUpdate", OnCheckUpdate, nullptr);
}

int ParseEdgeName(const char* args) {
  if (!args) return -1;
  const char* key = std::strstr(args, "\"edge\":\"");
  if (!key) return -1;
  // Steps over the 8 characters of "edge":" to the name. The scan stops after 4 characters, enough
  // to tell that a name is too long. For "tl" n is 2, the match is at index 4 and the result is 5,
  // leaving 0 free to mean a move.
  const char* name = key + 8;
  int n = 0;
  while (name[n] && name[n] != '"' && n < 4) n++;
  if (n == 0 || n > 3 || name[n] != '"') return -1;
  static const char* const kEdges[] = {"l", "r", "t", "b", "tl", "tr", "bl", "br"};
  for (int i = 0; i < 8; i++) {
    if (static_cast<int>(std::strlen(kEdges[i])) == n && std::memcmp(kEdges[i], name, n) == 0) return i + 1;
  }
  return -1;
}

}  // namespace zulvar

// Get and Post of the update transport: one request per call on a private
// loop, in one coroutine, with a client of its own.
#include <cstring>
#include <new>

#include "ZClasses/Async/ZPrivateLoop.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZUpdateTransportJobs.h"
#include "ZClasses/Http/ZUpdateTransport.h"

namespace zulvar {

bool IsHttpsUrl(const char* url) {
  if (!url) return false;
  static const char kScheme[] = "https://";
  for (int i = 0; i < 8; i++) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return url[8] != '\0';
}

ZString ClientUrl(const char* url) {
  ZString out(url);
  // The client takes only a lower-case scheme; the transport accepts any
  // case, so the scheme letters are lowered before the URL is handed on.
  const char* colon = std::strstr(url, "://");
  if (!colon) return out;
  const int n = static_cast<int>(colon - url);
  for (int i = 0; i < n; i++) {
    const char c = url[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return out;
  }
  ZString lowered(url, n);
  lowered.MakeLower();
  lowered.AppendCStr(colon);
  return lowered;
}

void ConfigureUpdateClient(ZHttpClient* client, const ZString& userAgent, bool allowInsecure) {
  client->SetUserAgent(userAgent.IsEmpty() ? ZHttpUpdateTransport::kDefaultUserAgent : userAgent.Data());
  // No reuse, cookies, Alt-Svc or content decoding on this road: one
  // request, "Connection: close", on a new connection.
  client->options.keepAlive = 0;
  client->options.cookiesEnabled = 0;
  client->options.altSvcEnabled = 0;
  client->options.decodeContent = 0;
  if ((allowInsecure ? 1 : 0) != client->options.skipVerify) {
    client->options.skipVerify = allowInsecure ? 1 : 0;
    client->CloseTlsConnection();
    client->ClosePooledConnections();
  }
  if (!allowInsecure) client->options.httpsOnly = 1;
}

namespace {

void PerformUpdateRequest(UpdateRequestJob* job) {
  job->status = -1;
  // The client is large for a 256 KiB coroutine stack: it lives on the heap.
  ZHttpClient* holder = new (std::nothrow) ZHttpClient(job->loop);
  if (!holder) {
    job->error = "transport failure";
    return;
  }
  ZHttpClient& client = *holder;
  ConfigureUpdateClient(&client, job->userAgent, job->allowInsecure);
  client.options.maxBodyBytes = job->maxResponse > 0 ? job->maxResponse : 0;
  client.AddHeader("Accept: application/json");
  if (!job->extraHeader.IsEmpty()) client.AddHeader(job->extraHeader.Data());
  ZHttpResponse response;
  const ZString url = ClientUrl(job->url);
  const uint32_t timeout = job->timeoutMs > 0 ? static_cast<uint32_t>(job->timeoutMs) : 0;
  bool ok;
  if (job->post) {
    ok = client.Post(url.Data(), job->body.Data(), job->body.Length(), "application/json", &response, timeout);
  } else {
    ok = client.Get(url.Data(), &response, timeout);
  }
  if (!ok) {
    // A failed transfer never reports a success status: a 2xx head whose
    // body was cut, capped or timed out would pass an empty or partial
    // body as the answer. Any other status stays what the server said,
    // cut body or not (no body is handed on with it).
    const bool success = response.status >= 200 && response.status <= 299;
    job->status = response.status > 0 && !success ? response.status : -1;
    job->error = response.truncated ? "truncated response" : "transport failure";
  } else if (response.truncated) {
    job->status = -1;
    job->error = "truncated response";
  } else {
    job->status = response.status;
    if (response.body.Size() > 0) {
      *job->responseBody = ZString(reinterpret_cast<const char*>(response.body.Data()), response.body.Size());
    } else {
      *job->responseBody = ZString();
    }
  }
  delete holder;
}

void UpdateRequestWork(ZEventLoop* loop, void* arg) {
  auto* job = static_cast<UpdateRequestJob*>(arg);
  job->loop = loop;
  PerformUpdateRequest(job);
}

int RunUpdateRequest(UpdateRequestJob* job) {
  if (!ZRunOnPrivateLoop(UpdateRequestWork, job, kUpdateCoroutineStack)) {
    job->error = "spawn failed";
    return -1;
  }
  return job->status;
}

}  // namespace

int ZHttpUpdateTransport::Request(const char* url, bool post, const ZString& body, ZString* responseBody,
                                  const char* extraHeader) {
  ZString ignored;
  if (!responseBody) responseBody = &ignored;
  *responseBody = ZString();
  lastError = ZString();
  if (!url || !*url) return -1;
  if (!allowInsecure && !IsHttpsUrl(url)) {
    lastError = "https required";
    return -1;
  }
  UpdateRequestJob job;
  job.url = url;
  job.post = post;
  job.body = body;
  job.responseBody = responseBody;
  job.timeoutMs = requestTimeoutMs;
  job.maxResponse = maxResponse;
  job.userAgent = userAgent;
  job.allowInsecure = allowInsecure != 0;
  job.extraHeader = extraHeader ? extraHeader : "";
  const int status = RunUpdateRequest(&job);
  lastError = job.error;
  return status;
}

int ZHttpUpdateTransport::Get(const char* url, ZString* responseBody) {
  return Request(url, false, ZString(), responseBody, nullptr);
}

int ZHttpUpdateTransport::Post(const char* url, const ZString& body, ZString* responseBody,
                               const char* extraHeader) {
  return Request(url, true, body, responseBody, extraHeader);
}

}  // namespace zulvar

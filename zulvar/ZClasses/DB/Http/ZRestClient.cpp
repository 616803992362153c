/*
 * Turns one HTTP exchange into a body text or a bool, with the reason for a failure kept in
 * lastError_. The GET, POST, PUT and DELETE methods differ only in what they pass to Checked,
 * which judges the status of the reply Send obtained from transport_. Send itself fails only when
 * no reply came or the body could not be copied. Connect has to succeed before a request, and
 * authorisation has to be set before the request that needs it.
 */
#include "ZClasses/DB/Http/ZRestClient.h"

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {
constexpr char kJson[] = "application/json";
}  // namespace

ZRestClient::~ZRestClient() { transport_.Disconnect(); }

bool ZRestClient::Connect(const ZString& host, int port, int timeoutMs) {
  // The range test comes before the cast because 65536 would become port 0 as a uint16_t. A port
  // out of range never reaches the transport.
  if (port < 1 || port > 65535 || !transport_.Connect(host, static_cast<uint16_t>(port), timeoutMs)) {
    lastError_ = transport_.LastError().IsEmpty() ? ZString("connect failed (DNS/timeout/connect)")
                                                  : transport_.LastError();
    return false;
  }
  return true;
}

void ZRestClient::SetBasicAuth(const ZString& user, ZString password) {
  transport_.SetBasicAuth(user, password);
  // The wipe has to follow the hand-over, since the transport reads the password from this
  // parameter.
  password.Wipe();
}

void ZRestClient::SetBearerToken(ZString token) {
  transport_.SetBearerToken(token);
  token.Wipe();
}

ZString ZRestClient::StatusText(int status, const ZByteArray* detail) {
  char text[32];
  // 32 bytes are enough for every status: "HTTP " takes 5, an int at most 11 and the NUL 1.
  snprintf(text, sizeof text, "HTTP %d", status);
  ZString out(text);
  if (detail && detail->Size() > 0) {
    out.AppendCStr(": ");
    out.Append(detail->ToString());
  }
  return out;
}

ZString ZRestClient::BodyText(const ZHttpLiteResponse& response) { return response.body.ToString(); }

bool ZRestClient::Send(const char* method, const ZString& path, const ZString& body, const char* contentType,
                       ZHttpLiteResponse* response) {
  ZByteArray bytes(body.Data(), body.Length());
  // A copy that ran out of memory shows only as a size that differs from the body's. Without this
  // test a cut body would be sent.
  if (body.Length() > 0 && bytes.Size() != body.Length()) {
    lastError_ = "OOM";
    return false;
  }
  *response = ZHttpLiteResponse();
  // An empty body drops the content type even when the caller names one, so a JSON POST of ""
  // carries none.
  if (!transport_.Request(method, path, bytes, body.Length() > 0 ? contentType : nullptr, response)) {
    lastError_ = transport_.LastError();
    return false;
  }
  return true;
}

ZString ZRestClient::Checked(const char* method, const ZString& path, const ZString& body,
                             const char* contentType, Check check, bool* ok) {
  *ok = false;
  ZHttpLiteResponse response;
  if (!Send(method, path, body, contentType, &response)) return ZString();
  // The conditional binds looser than ||, so the whole range test belongs to the other modes. A
  // 204 passes under kPlain but fails under kExactly200.
  if (check == kExactly200 ? response.status != 200 : response.status < 200 || response.status > 299) {
    lastError_ = StatusText(response.status, check == kDetail ? &response.body : nullptr);
    return ZString();
  }
  // In the other modes a success leaves an older error text standing, so a non-empty LastError()
  // does not prove that the latest call failed.
  if (check == kClearError) lastError_ = "";
  *ok = true;
  return BodyText(response);
}

ZString ZRestClient::GetChecked(const ZString& path) {
  bool ok;
  return Checked("GET", path, ZString(), nullptr, kPlain, &ok);
}

ZString ZRestClient::GetCheckedClearError(const ZString& path) {
  bool ok;
  return Checked("GET", path, ZString(), nullptr, kClearError, &ok);
}

ZString ZRestClient::GetStatus200(const ZString& path) {
  bool ok;
  return Checked("GET", path, ZString(), nullptr, kExactly200, &ok);
}

bool ZRestClient::DeleteChecked(const ZString& path) {
  bool ok;
  Checked("DELETE", path, ZString(), nullptr, kPlain, &ok);
  // The text cannot serve as the result: a 2xx reply with an empty body and a failure both give
  // "".
  return ok;
}

ZString ZRestClient::PostJsonChecked(const ZString& path, const ZString& json) {
  bool ok;
  return Checked("POST", path, json, kJson, kPlain, &ok);
}

ZString ZRestClient::PostJsonCheckedDetail(const ZString& path, const ZString& json) {
  bool ok;
  return Checked("POST", path, json, kJson, kDetail, &ok);
}

ZString ZRestClient::PostJsonCheckedClearError(const ZString& path, const ZString& json) {
  bool ok;
  return Checked("POST", path, json, kJson, kClearError, &ok);
}

ZString ZRestClient::PutJsonChecked(const ZString& path, const ZString& json) {
  bool ok;
  return Checked("PUT", path, json, kJson, kPlain, &ok);
}

bool ZRestClient::CheckStatus(int status, const char* name) {
  if (status >= 200 && status <= 299) return true;
  char text[96];
  // The status comes last, so a long name would push it out of the buffer. With a three-digit
  // status, names up to 85 characters fit whole.
  snprintf(text, sizeof text, "%s: HTTP %d", name, status);
  lastError_ = text;
  return false;
}

}  // namespace zulvar

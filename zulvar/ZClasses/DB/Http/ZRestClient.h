// ZRestClient: the head every HTTP database client starts from: the
// keep-alive transport and a last-error text, the authorisation setters and
// the request-and-check operations most clients use. A client object serves
// one request: construct, Connect, authorise, one operation, destroy.
//
// Failures are results: an empty text or false, with LastError() saying why
// ("HTTP %d", the transport's text, "OOM"). An empty body of a 2xx reply is
// also an empty result: callers tell the two apart by the last error.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZHttpLite.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/Http/ZRestText.h"

namespace zulvar {

class ZRestClient {
 public:
  ZRestClient() = default;
  ~ZRestClient();
  ZRestClient(const ZRestClient&) = delete;
  ZRestClient& operator=(const ZRestClient&) = delete;

  // False with the transport's text in LastError().
  bool Connect(const ZString& host, int port, int timeoutMs);

  // Authorization: Basic; the password and every copy are wiped.
  void SetBasicAuth(const ZString& user, ZString password);
  // Authorization: Bearer; ignored for an empty token or one with a control
  // byte; the token is wiped.
  void SetBearerToken(ZString token);

  ZString GetChecked(const ZString& path);
  ZString GetCheckedClearError(const ZString& path);
  // Status 200 exactly (another 2xx fails too): the body; else "" with "HTTP %d".
  ZString GetStatus200(const ZString& path);
  bool DeleteChecked(const ZString& path);
  ZString PostJsonChecked(const ZString& path, const ZString& json);
  // On a status outside 2xx the last error also carries ": " and the body.
  ZString PostJsonCheckedDetail(const ZString& path, const ZString& json);
  ZString PostJsonCheckedClearError(const ZString& path, const ZString& json);
  ZString PutJsonChecked(const ZString& path, const ZString& json);
  ZString GetVersion() { return GetChecked(ZString("/version")); }
  // True for 200..299; otherwise false with "name: HTTP status".
  bool CheckStatus(int status, const char* name);

  // One request whatever its status: false (transport text in LastError) only
  // when no response arrived, or "OOM" when the body could not be copied.
  bool Send(const char* method, const ZString& path, const ZString& body, const char* contentType,
            ZHttpLiteResponse* response);

  const ZString& LastError() const { return lastError_; }
  // The latest request went out whole and the deadline came before its
  // response (ZHttpLite::AnswerOverdue).
  bool AnswerOverdue() const { return transport_.AnswerOverdue(); }
  void SetLastError(const ZString& text) { lastError_ = text; }
  ZHttpLite& Transport() { return transport_; }

  // "HTTP %d", with ": " and the body appended when detail is set and the
  // body is not empty.
  static ZString StatusText(int status, const ZByteArray* detail);
  static ZString BodyText(const ZHttpLiteResponse& response);

 protected:
  enum Check { kPlain, kClearError, kDetail, kExactly200 };
  ZString Checked(const char* method, const ZString& path, const ZString& body, const char* contentType,
                  Check check, bool* ok);

  ZHttpLite transport_;
  ZString lastError_;
};

}  // namespace zulvar

// ZJsonReply: a reply body read as a JSON tree, for the services that answer
// an operation they refused with a 2xx status and say so in the body (an
// "errors" array, a non-zero "code", a statement whose status is "ERR").
// The clients read their service's failure shape from it in a static
// ReplyFailure(body), which gives the server's own words ("" when the body
// reports no failure); the caller shows the body itself as it came.
//
// Typical use:
//   ZJsonReply reply(body, "\"errors\"");
//   const ZJson* errors = ZJson::Find(reply.Root(), "errors");
//   ZString text = ZJsonReply::Text(ZJson::ArrayAt(errors, 0), "message");
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Json/ZJson.h"

namespace zulvar {

class ZJsonReply {
 public:
  // Parses the body only when it holds the text mark: every failure shape
  // names its member, so a reply without the name reports no failure and
  // costs no tree (a large result set is scanned, not parsed). A body that
  // is not JSON, or holds a NUL byte, gives no tree.
  ZJsonReply(const ZString& body, const char* mark);
  ~ZJsonReply();
  ZJsonReply(const ZJsonReply&) = delete;
  ZJsonReply& operator=(const ZJsonReply&) = delete;

  // The root, or null when there is no tree. ZJson's accessors take null.
  const ZJson* Root() const { return parsed_ ? &root_ : nullptr; }

  // The string member key of an object, cut to kServerTextCap bytes; ""
  // when the cell is not an object or the member is missing or no string.
  static ZString Text(const ZJson* object, const char* key);
  // Whether the member key of an object is the string expected, byte for
  // byte.
  static bool HasText(const ZJson* object, const char* key, const char* expected);
  // The member key of an object when it is a number with an integral value
  // inside the signed 64-bit range.
  static bool Integer(const ZJson* object, const char* key, int64_t* out);

  // GraphQL's failure shape, which Dgraph's DQL and the N1QL query service
  // share: a non-empty top-level array "errors" of error objects. Gives the
  // first error's textKey text, with " (code N)" when it has a numeric
  // "code", or "the reply lists N errors" when none has a text; "" when the
  // body holds no such array.
  static ZString ErrorsArray(const ZString& body, const char* textKey);
  // The same of a parsed reply's root.
  static ZString ErrorsArray(const ZJson* root, const char* textKey);

 private:
  ZJson root_;
  bool parsed_ = false;
};

}  // namespace zulvar

#include "TKDB/Store/CredentialCheck.h"

#include <cstring>

#include "TKDB/Registry/DbRegistry.h"
#include "TKDB/Store/Redact.h"

using zulvar::ZString;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsLowerAlnumOrDash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasBlank(const ZString& s) {
  for (int i = 0; i < s.Length(); i++) {
    if (IsBlank(s.Data()[i])) return true;
  }
  return false;
}

// The part of a local engine's target that can carry a credential: a URL
// (the whole target), else the URI query after the first '?', else nothing.
bool LocalTargetHoldsCredentials(const ZString& target) {
  if (std::strstr(target.Data(), "://") != nullptr) return HoldsCredentials(target);
  const int query = target.Find('?');
  if (query < 0) return false;
  // The query is checked as a SQLite URI's, whose key=, hexkey= and
  // textkey= name the cipher key; the path before it stays out of the check.
  ZString rest("file:x?");
  rest.AppendN(target.Data() + query + 1, target.Length() - query - 1);
  const bool holds = HoldsCredentials(rest);
  rest.Wipe();
  return holds;
}

// "User:alice", the principal form of Kafka's ACLs (the type, a colon, the
// name; a Kerberos name may hold '@').
bool IsKafkaPrincipal(const ZString& user) {
  static const char kPrefix[] = "User:";
  const int n = sizeof kPrefix - 1;
  return user.Length() > n && std::strncmp(user.Data(), kPrefix, n) == 0 &&
         std::strchr(user.Data() + n, ':') == nullptr;
}

// arn:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE, with a partition and a
// service of lower-case letters, digits and '-', a region of the same or
// empty, an account of digits or empty, and a resource that is not empty
// (it may hold more colons and slashes).
bool IsAwsArn(const ZString& user) {
  const char* p = user.Data();
  if (std::strncmp(p, "arn:", 4) != 0 || HasBlank(user)) return false;
  p += 4;
  for (int field = 0; field < 4; field++) {
    const char* start = p;
    while (*p && *p != ':') {
      const bool ok = field == 3 ? IsDigit(*p) : IsLowerAlnumOrDash(*p);
      if (!ok) return false;
      p++;
    }
    if (*p != ':' || (field < 2 && p == start)) return false;
    p++;
  }
  return *p != '\0';
}

bool UserHoldsCredentials(const ZString& user) {
  if (IsKafkaPrincipal(user) || IsAwsArn(user)) return HoldsCredentials(user);
  return HoldsCredentials(user, CredentialField::kUser);
}

// An option that names where a secret is kept, not the secret: its name
// (without the leading dashes, up to '=') ends in "file" or "-stdin".
bool NamesSecretSource(const char* token, int length) {
  if (length < 2 || token[0] != '-') return false;
  int name = 0;
  while (name < length && token[name] == '-') name++;
  int end = name;
  while (end < length && token[end] != '=') end++;
  auto endsWith = [&](const char* suffix) {
    const int n = static_cast<int>(std::strlen(suffix));
    if (end - name < n) return false;
    for (int i = 0; i < n; i++) {
      char c = token[end - n + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != suffix[i]) return false;
    }
    return true;
  };
  return endsWith("file") || endsWith("-stdin");
}

// The extra field with every option that names a secret's source blanked
// out (its "=PATH" with it), checked as plain text.
bool ExtraHoldsCredentials(const ZString& extra) {
  const int n = extra.Length();
  const char* s = extra.Data();
  ZString kept;
  kept.Reserve(n + 1);  // one buffer, so no copy of the text is left unwiped
  for (int i = 0; i < n;) {
    if (IsBlank(s[i])) {
      kept.AppendChar(s[i++]);
      continue;
    }
    int end = i;
    while (end < n && !IsBlank(s[end])) end++;
    if (NamesSecretSource(s + i, end - i)) {
      for (int k = i; k < end; k++) kept.AppendChar(' ');
    } else {
      kept.AppendN(s + i, end - i);
    }
    i = end;
  }
  const bool holds = HoldsCredentials(kept);
  kept.Wipe();
  return holds;
}

}  // namespace

CredentialFault FindCredentialsInRecord(const ConnectionRecord& record) {
  if (HoldsCredentials(record.host, CredentialField::kHost)) return CredentialFault::kHost;
  if (UserHoldsCredentials(record.username)) return CredentialFault::kUser;
  const DbType* type = FindDbType(record.typeKey.Data());
  const bool pathTarget = type != nullptr && DbTypeIsLocal(*type);
  if (pathTarget ? LocalTargetHoldsCredentials(record.target) : HoldsCredentials(record.target)) {
    return CredentialFault::kTarget;
  }
  if (ExtraHoldsCredentials(record.extra)) return CredentialFault::kExtra;
  return CredentialFault::kNone;
}

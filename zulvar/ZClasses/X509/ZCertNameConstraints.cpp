#include "ZClasses/X509/ZCertNameConstraints.h"

#include <cstring>
#include <initializer_list>

#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertHostMatch.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

namespace {

// GeneralName tags: [0] otherName, [3] x400Address, [4] directoryName and
// [5] ediPartyName are constructed; the others primitive.
constexpr uint8_t kNameOther = 0xA0;
constexpr uint8_t kNameRfc822 = 0x81;
constexpr uint8_t kNameDns = 0x82;
constexpr uint8_t kNameX400 = 0xA3;
constexpr uint8_t kNameDirectory = 0xA4;
constexpr uint8_t kNameEdiParty = 0xA5;
constexpr uint8_t kNameUri = 0x86;
constexpr uint8_t kNameIp = 0x87;
constexpr uint8_t kNameRegisteredId = 0x88;

constexpr uint8_t kPermittedTag = 0xA0;
constexpr uint8_t kExcludedTag = 0xA1;

constexpr int32_t kFieldSubject = 4;

// emailAddress 1.2.840.113549.1.9.1, an attribute of a subject Name.
constexpr uint8_t kOidEmailAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
constexpr uint8_t kDerSet = 0x31;

bool KnownForm(uint8_t tag) {
  switch (tag) {
    case kNameOther: case kNameRfc822: case kNameDns: case kNameX400: case kNameDirectory:
    case kNameEdiParty: case kNameUri: case kNameIp: case kNameRegisteredId:
      return true;
    default:
      return false;
  }
}

bool Evaluated(uint8_t tag) { return tag == kNameDns || tag == kNameIp || tag == kNameRfc822; }

uint8_t Fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

bool EqualFolded(const uint8_t* a, const uint8_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// A dNSName base is a host name: no wildcard, no leading, trailing or
// doubled dot. Empty is allowed and holds every name.
bool DnsBaseValid(const uint8_t* p, int32_t n) {
  if (n == 0) return true;
  if (p[0] == '.' || p[n - 1] == '.') return false;
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] == '*' || (i > 0 && p[i] == '.' && p[i - 1] == '.')) return false;
  }
  return true;
}

// An iPAddress base is an address and a mask of its family whose one bits
// come first.
bool IpBaseValid(const uint8_t* p, int32_t n) {
  if (n != 8 && n != 32) return false;
  const uint8_t* mask = p + n / 2;
  bool zeroSeen = false;
  for (int32_t i = 0; i < n / 2; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (mask[i] >> bit) & 1;
      if (!one) zeroSeen = true;
      else if (zeroSeen) return false;
    }
  }
  return true;
}

// The base of one GeneralSubtree; minimum and maximum are refused.
bool ReadSubtree(ZDerCursor* list, ZDerElement* base) {
  ZDerElement subtree;
  if (!list->Next(kDerSequence, &subtree)) return false;
  ZDerCursor s(subtree);
  if (!s.Next(base) || !s.AtEnd() || !KnownForm(base->tag)) return false;
  if (base->tag == kNameDns && !DnsBaseValid(base->contents, base->contentLength)) return false;
  if (base->tag == kNameIp && !IpBaseValid(base->contents, base->contentLength)) return false;
  return true;
}

struct Subtrees {
  ZDerElement permitted, excluded;
  bool hasPermitted = false, hasExcluded = false;
};

bool SplitConstraints(const uint8_t* constraints, int32_t length, Subtrees* out) {
  if (!constraints || length < 2) return false;
  ZDerCursor whole(constraints, length);
  ZDerElement nc;
  if (!whole.Next(kDerSequence, &nc) || !whole.AtEnd()) return false;
  ZDerCursor c(nc);
  if (c.PeekTag() == kPermittedTag) {
    if (!c.Next(&out->permitted)) return false;
    out->hasPermitted = true;
  }
  if (c.PeekTag() == kExcludedTag) {
    if (!c.Next(&out->excluded)) return false;
    out->hasExcluded = true;
  }
  if (!c.AtEnd() || (!out->hasPermitted && !out->hasExcluded)) return false;
  for (const ZDerElement* list : {&out->permitted, &out->excluded}) {
    if (list->tag == 0) continue;
    if (list->contentLength == 0) return false;
    ZDerCursor entries(*list);
    while (!entries.AtEnd()) {
      ZDerElement base;
      if (!ReadSubtree(&entries, &base)) return false;
    }
  }
  return true;
}

// Every name a dNSName stands for lies in the base's subtree: equal to it or
// ending in "." and it with a non-empty label before. A wildcard "*.rest"
// stands for one label before rest, so it lies there when rest does.
bool DnsWithin(const uint8_t* name, int32_t n, const uint8_t* base, int32_t b) {
  if (b == 0) return true;
  if (n >= 2 && name[0] == '*' && name[1] == '.') {
    name += 2;
    n -= 2;
  }
  if (n == b) return EqualFolded(name, base, b);
  return n > b + 1 && name[n - b - 1] == '.' && EqualFolded(name + n - b, base, b);
}

// Some name the dNSName stands for lies in the base's subtree: the test
// above, or a wildcard "*.rest" whose one-label expansion is the base.
bool DnsIntersects(const uint8_t* name, int32_t n, const uint8_t* base, int32_t b) {
  if (DnsWithin(name, n, base, b)) return true;
  if (n < 2 || name[0] != '*' || name[1] != '.') return false;
  const uint8_t* rest = name + 2;
  const int32_t r = n - 2;
  if (b <= r + 1 || base[b - r - 1] != '.' || !EqualFolded(base + b - r, rest, r)) return false;
  return memchr(base, '.', static_cast<size_t>(b - r - 1)) == nullptr;
}

bool IpWithin(const uint8_t* address, int32_t n, const uint8_t* base, int32_t b) {
  if (b != 2 * n) return false;
  for (int32_t i = 0; i < n; ++i) {
    if ((address[i] & base[n + i]) != (base[i] & base[n + i])) return false;
  }
  return true;
}

// "local@host": the last '@' splits it; both sides non-empty.
int32_t MailboxAt(const uint8_t* name, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) {
    if (name[i] == '@') return (i > 0 && i < n - 1) ? i : -1;
  }
  return -1;
}

// A mailbox against an rfc822Name base: a whole mailbox (local part exact,
// host folded), a host, or ".domain" for the hosts below it.
bool EmailWithin(const uint8_t* name, int32_t n, int32_t at, const uint8_t* base, int32_t b) {
  if (b == 0) return true;
  const uint8_t* host = name + at + 1;
  const int32_t hostLength = n - at - 1;
  const void* baseAt = memchr(base, '@', static_cast<size_t>(b));
  if (baseAt) {
    const int32_t bat = static_cast<int32_t>(static_cast<const uint8_t*>(baseAt) - base);
    return bat == at && b == n && memcmp(name, base, static_cast<size_t>(at)) == 0 &&
           EqualFolded(host, base + bat + 1, hostLength);
  }
  if (base[0] == '.') return hostLength > b && EqualFolded(host + hostLength - b, base, b);
  return hostLength == b && EqualFolded(host, base, b);
}

// Bit of a GeneralName tag among the nine forms (its number, 0..8).
uint32_t FormBit(uint8_t tag) { return 1u << (tag & 0x1F); }

class NameChecker {
 public:
  // Notes once which forms the subtrees name; a form they do not name puts
  // no limit on names of that form, however those names look.
  NameChecker(const Subtrees& trees, bool critical) : m_trees(trees), m_critical(critical) {
    for (const ZDerElement* list : {&m_trees.permitted, &m_trees.excluded}) {
      if (list->tag == 0) continue;
      ZDerCursor entries(*list);
      ZDerElement base;
      while (!entries.AtEnd() && ReadSubtree(&entries, &base)) m_forms |= FormBit(base.tag);
    }
  }

  // One name of the certificate, by its GeneralName tag.
  ZCertFailure Check(uint8_t tag, const uint8_t* name, int32_t n) {
    if (!KnownForm(tag) || (m_forms & FormBit(tag)) == 0) return kCertOk;
    if (!Evaluated(tag)) return m_critical ? kCertFailNameConstraintForm : kCertOk;
    int32_t at = 0;
    if (tag == kNameIp && n != 4 && n != 16) return kCertFailMalformed;
    if (tag == kNameRfc822 && (at = MailboxAt(name, n)) < 0) return kCertFailMalformed;
    bool ofForm = false, inside = false;
    ZCertFailure failure = Walk(m_trees.hasPermitted ? &m_trees.permitted : nullptr, tag, name, n, at, false,
                                &ofForm, &inside);
    if (failure != kCertOk) return failure;
    if (ofForm && !inside) return kCertFailNameNotPermitted;
    ofForm = inside = false;
    failure = Walk(m_trees.hasExcluded ? &m_trees.excluded : nullptr, tag, name, n, at, true, &ofForm, &inside);
    if (failure != kCertOk) return failure;
    return inside ? kCertFailNameExcluded : kCertOk;
  }

 private:
  ZCertFailure Walk(const ZDerElement* list, uint8_t tag, const uint8_t* name, int32_t n, int32_t at,
                    bool excluded, bool* ofForm, bool* inside) {
    if (!list) return kCertOk;
    ZDerCursor entries(*list);
    while (!entries.AtEnd()) {
      if (++m_work > kNameConstraintWorkLimit) return kCertFailNameConstraintsTooLarge;
      ZDerElement base;
      if (!ReadSubtree(&entries, &base)) return kCertFailNameConstraintsMalformed;
      if (base.tag != tag) continue;
      *ofForm = true;
      bool match = false;
      if (tag == kNameDns) {
        match = excluded ? DnsIntersects(name, n, base.contents, base.contentLength)
                         : DnsWithin(name, n, base.contents, base.contentLength);
      } else if (tag == kNameIp) {
        match = IpWithin(name, n, base.contents, base.contentLength);
      } else {
        match = EmailWithin(name, n, at, base.contents, base.contentLength);
      }
      if (match) {
        *inside = true;
        return kCertOk;
      }
    }
    return kCertOk;
  }

  const Subtrees& m_trees;
  bool m_critical;
  uint32_t m_forms = 0;
  int64_t m_work = 0;
};

// The subject's emailAddress attributes, and whether the subject holds any
// attribute at all (a directoryName instance).
ZCertFailure CheckSubject(const uint8_t* cert, int32_t length, NameChecker* checker) {
  const uint8_t* subject;
  int32_t subjectLength;
  uint8_t tag;
  if (!CertGetTbsField(cert, length, kFieldSubject, &subject, &subjectLength, &tag) || tag != kDerSequence)
    return kCertFailMalformed;
  ZDerElement name;
  if (!DerReadHeader(subject, subjectLength, &name)) return kCertFailMalformed;
  if (name.contentLength > 0) {
    const ZCertFailure dir = checker->Check(kNameDirectory, name.start, name.totalLength);
    if (dir != kCertOk) return dir;
  }
  ZDerCursor rdns(name);
  while (!rdns.AtEnd()) {
    ZDerElement rdn;
    if (!rdns.Next(kDerSet, &rdn)) return kCertFailMalformed;
    ZDerCursor attributes(rdn);
    while (!attributes.AtEnd()) {
      ZDerElement attribute, type, value;
      if (!attributes.Next(kDerSequence, &attribute)) return kCertFailMalformed;
      ZDerCursor a(attribute);
      if (!a.Next(kDerOid, &type) || !a.Next(&value) || !a.AtEnd()) return kCertFailMalformed;
      if (!OidIs(type, kOidEmailAddress)) continue;
      // An emailAddress is an IA5String; another string type is taken by
      // its bytes all the same, so it cannot slip past a constraint.
      const ZCertFailure f = checker->Check(kNameRfc822, value.contents, value.contentLength);
      if (f != kCertOk) return f;
    }
  }
  return kCertOk;
}

}  // namespace

int CertGetNameConstraints(const uint8_t* cert, int32_t length, ZDerElement* out, bool* critical) {
  if (!out || !critical) return -1;
  ZCertExtensionWalk walk;
  const int begun = walk.Begin(cert, length);
  if (begun <= 0) return begun;
  int found = 0;
  ZCertExtension ext;
  int step;
  while ((step = walk.Next(&ext)) == 1) {
    if (!OidIs(ext.oid, kOidNameConstraints)) continue;
    if (found) return -1;
    ZDerCursor v(ext.value);
    ZDerElement seq;
    if (!v.Next(kDerSequence, &seq) || !v.AtEnd()) return -1;
    *out = seq;
    *critical = ext.critical;
    found = 1;
  }
  return step < 0 ? -1 : found;
}

bool NameConstraintsWellFormed(const uint8_t* constraints, int32_t length) {
  Subtrees trees;
  return SplitConstraints(constraints, length, &trees);
}

ZCertFailure CertCheckNameConstraints(const uint8_t* constraints, int32_t constraintsLength, bool critical,
                                      const uint8_t* cert, int32_t certLength) {
  Subtrees trees;
  if (!SplitConstraints(constraints, constraintsLength, &trees)) return kCertFailNameConstraintsMalformed;
  NameChecker checker(trees, critical);
  const ZCertFailure subject = CheckSubject(cert, certLength, &checker);
  if (subject != kCertOk) return subject;
  const uint8_t* names;
  int32_t namesLength;
  if (!CertGetSubjectAltNames(cert, certLength, &names, &namesLength)) return kCertOk;
  ZDerCursor c(names, namesLength);
  for (int32_t seen = 0; !c.AtEnd(); ++seen) {
    if (seen >= kSubjectAltNameEntryLimit) return kCertFailNameConstraintsTooLarge;
    ZDerElement e;
    if (!c.Next(&e)) return kCertFailMalformed;
    const uint8_t* name = Evaluated(e.tag) ? e.contents : e.start;
    const int32_t n = Evaluated(e.tag) ? e.contentLength : e.totalLength;
    const ZCertFailure f = checker.Check(e.tag, name, n);
    if (f != kCertOk) return f;
  }
  return kCertOk;
}

}  // namespace zulvar

// Name constraints of a CA certificate (the nameConstraints extension) and
// the test of a certificate below it against them.
//
// NameConstraints ::= SEQUENCE {
//   permittedSubtrees [0] GeneralSubtrees OPTIONAL,   -- tag A0
//   excludedSubtrees  [1] GeneralSubtrees OPTIONAL }  -- tag A1
// GeneralSubtrees ::= SEQUENCE SIZE (1..MAX) OF GeneralSubtree
// GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0] DEFAULT 0,
//                               maximum [1] OPTIONAL }
//
// Refused as malformed: neither list present, an empty list, anything after
// the two lists, a minimum or maximum (the profile forbids both), a
// GeneralName tag outside the nine forms, an iPAddress base that is not an
// address and a contiguous mask of the same family (8 or 32 bytes), and a
// dNSName base holding '*', a leading or trailing '.' or an empty label.
//
// Forms evaluated: dNSName (the name or any name ending in "." and it; an
// empty base holds every name), iPAddress (address under the mask) and
// rfc822Name ("user@host" one mailbox, "host" every mailbox there,
// ".domain" every mailbox of a host below it). Names taken from a
// certificate: its subjectAltName dNSName, iPAddress and rfc822Name entries
// and the emailAddress attributes of its subject. The common name is never
// a name here: the client never matches a host against it. Each name must be
// inside one permitted subtree of its form when the list has any of that
// form, and inside no excluded subtree of its form.
//
// Forms not evaluated (otherName, x400Address, directoryName, ediPartyName,
// URI, registeredID): when the extension is critical and a certificate
// carries a name of such a form that a subtree constrains (the subject is a
// directoryName whenever it is not empty), the certificate is refused; when
// the extension is not critical they are ignored.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertFailure.h"
#include "ZClasses/X509/ZDer.h"

namespace zulvar {

// Names times subtrees compared for one certificate at most; beyond it the
// check refuses rather than spend unbounded work on a peer's lists.
constexpr int64_t kNameConstraintWorkLimit = int64_t(1) << 20;

// The nameConstraints extension of a certificate: 1 found (out = the
// NameConstraints SEQUENCE element, whole; critical set), 0 none, -1 the
// extension list is malformed or holds two of them.
int CertGetNameConstraints(const uint8_t* cert, int32_t length, ZDerElement* out, bool* critical);

// The whole NameConstraints element is well formed (rules above).
bool NameConstraintsWellFormed(const uint8_t* constraints, int32_t length);

// Checks the names of cert against the constraints (a whole NameConstraints
// element). kCertOk, or the failure: not permitted, excluded, an unevaluated
// critical form, malformed constraints or names, or too much work.
ZCertFailure CertCheckNameConstraints(const uint8_t* constraints, int32_t constraintsLength, bool critical,
                                      const uint8_t* cert, int32_t certLength);

}  // namespace zulvar

// How a service's 2xx answer says that the request failed. GraphQL's way,
// which Dgraph (DQL, mutations and schema changes alike), Weaviate's GraphQL
// endpoint and the N1QL query service share, is a top-level array "errors"
// of error objects; others give a status or code number.
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Json/ZJson.h"

namespace zulvar {

// Whether the root object holds a non-empty "errors" array, and why: the
// textKey text of the first error that has one (as ServerText), or "the
// reply lists N errors" when none has.
bool ErrorListFailed(const ZJson* root, const char* textKey, ZString* why);

// name + " " + the number, for a refusal that gives a code and no words; the
// name alone for a number outside the 32-bit range (it names nothing a
// person could look up) or a cell that is no number.
ZString CodeText(const char* name, const ZJson* number);

}  // namespace zulvar

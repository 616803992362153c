// JsonEscaped: a text as the body of a JSON string (no surrounding quotes).
//
// The settings document writes its names and values with it. Over the whole
// length (embedded NUL bytes included): '"' and '\' get a backslash in front;
// line feed, carriage return and tab become \n, \r and \t; every other byte
// below 0x20 becomes \u and four lower-case hex digits; all other bytes are
// copied unchanged. This form differs on purpose from the JSON writer's
// (upper-case hex, \b and \f) and the dictionary's: each is kept exactly.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

ZString JsonEscaped(const ZString& text);

}  // namespace zulvar

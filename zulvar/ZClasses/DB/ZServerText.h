// What a server says about a failure, made fit for a client's last-error
// text: the server decides how long its message is, the text shown is not.
// Messages are cut to kServerTextCap bytes at a character boundary, so a cut
// never leaves half a UTF-8 sequence behind (bytes that are not UTF-8 are cut
// at the cap as they are; the display rules show them in hex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr int kServerTextCap = 1024;

// The first kServerTextCap bytes of the text, stepped back over the
// continuation bytes of a sequence the cap would split.
ZString ServerText(const char* bytes, size_t length);
inline ZString ServerText(const ZString& text) { return ServerText(text.Data(), static_cast<size_t>(text.Length())); }

// text + " (code N)": the service's own error number beside its words.
ZString WithServerCode(const ZString& text, int64_t code);

}  // namespace zulvar

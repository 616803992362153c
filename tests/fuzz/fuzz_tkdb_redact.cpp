// Fuzzes the redaction of stored and shown texts: any bytes, no memory
// error, in one pass or two, as a statement and as each connection field;
// the values a pass found masked where a server would echo them in another
// text; and the masking of a connection's own secret (the first byte says
// how many of the following bytes are the secret), after which the secret
// never stands whole in the text (inside a longer word it is another word),
// but for a secret of four letters or more where it stands as a name: next
// to a '.', quoted before '@', or after a word and a blank. (A second pass may
// mask more than the first: once a value is masked, a later rule can see a
// keyword and a value next to each other that were apart before. It never
// shows less, so that is left as it is.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TKDB/Store/Redact.h"

namespace {
bool WordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Where a word may stand as a name: next to a '.', quoted before '@', or
// after a word and a blank (quoted or not).
bool NameLike(std::string_view text, size_t i, size_t k) {
  if ((i > 0 && text[i - 1] == '.') || (i + k < text.size() && text[i + k] == '.')) return true;
  const bool quoted = i > 0 && (text[i - 1] == '\'' || text[i - 1] == '"' || text[i - 1] == '`');
  if (quoted && i + k + 1 < text.size() && text[i + k] == text[i - 1] && text[i + k + 1] == '@') return true;
  const size_t p = quoted ? i - 1 : i;
  return p >= 2 && text[p - 1] == ' ' && Letter(text[p - 2]);
}
// The secret stands in the text whole: not joined to a word byte on a side
// where the secret itself begins or ends with one (ASCII case ignored); a
// word of four letters or more may stand so as a name.
bool StandsWhole(std::string_view text, std::string_view secret) {
  bool letters = secret.size() >= 4;
  for (char c : secret) letters = letters && Letter(c);
  for (size_t i = 0; i + secret.size() <= text.size(); i++) {
    size_t k = 0;
    while (k < secret.size() && Lower(text[i + k]) == Lower(secret[k])) k++;
    if (k < secret.size()) continue;
    const bool before = i > 0 && WordByte(text[i - 1]) && WordByte(secret.front());
    const bool after = i + k < text.size() && WordByte(text[i + k]) && WordByte(secret.back());
    if (!before && !after && !(letters && NameLike(text, i, k))) return true;
  }
  return false;
}
// The text holds needle, ASCII case ignored.
bool Holds(std::string_view text, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= text.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && Lower(text[i + k]) == Lower(needle[k])) k++;
    if (k == needle.size()) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  zulvar::ZString text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  zulvar::ZString once = RedactStatement(text);
  zulvar::ZString twice = RedactStatement(once);
  (void)twice;
  for (CredentialField f : {CredentialField::kText, CredentialField::kHost, CredentialField::kUser}) {
    (void)HoldsCredentials(text, f);
  }
  if (size > 1) {
    const size_t k = data[0] % size;
    zulvar::ZString secret(reinterpret_cast<const char*>(data + 1), static_cast<int>(k));
    zulvar::ZString rest(reinterpret_cast<const char*>(data + 1 + k), static_cast<int>(size - 1 - k));
    zulvar::ZString masked = MaskSecretText(rest, secret);
    // The mask is "***": a secret holding '*' may form again next to it, any
    // other secret is gone from the result.
    const std::string_view sv(secret.Data(), static_cast<size_t>(secret.Length()));
    const std::string_view out(masked.Data(), static_cast<size_t>(masked.Length()));
    if (k > 0 && sv.find('*') == std::string_view::npos && StandsWhole(out, sv)) __builtin_trap();
    // Every value the rules masked in the statement is masked where a
    // server quotes it back whole ("near '<value>' at line 1"), in any case,
    // unless the stored statement shows the same bytes itself (a name).
    RedactedExecution texts;
    RedactExecution(text, zulvar::ZString("ERR"), rest, secret, 4096, &texts);
    // The kept head: the cap, room for the secret, "***" for each secret byte at most.
    if (texts.statement.Length() > 3 * (4096 + secret.Length() + 8)) __builtin_trap();
    const std::string_view stored(texts.statement.Data(), static_cast<size_t>(texts.statement.Length()));
    for (int i = 0; i < texts.values.Count(); i++) {
      if (texts.values.NameAt(i)) continue;
      const zulvar::ZString& value = texts.values.At(i);
      const std::string v(value.Data(), static_cast<size_t>(value.Length()));
      if (v.find_first_of("*'") != std::string::npos || Holds(stored, "'" + v)) continue;
      const std::string echo = "near '" + v + "' at line 1";
      zulvar::ZString shown = RedactServerText(zulvar::ZString(echo.data(), static_cast<int>(echo.size())),
                                               zulvar::ZString(), &texts.values);
      // Between the quotes, not in the words around them: a value may stand
      // inside "near" or "line" ("ine ") and is no echo there.
      if (std::string_view(shown.Data(), static_cast<size_t>(shown.Length())).find("'" + v + "'") !=
          std::string_view::npos) {
        __builtin_trap();
      }
    }
  }
  return 0;
}

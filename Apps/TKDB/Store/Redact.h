// Redaction of stored and shown texts: every executed statement is kept in
// the history, with the status and summary of its result, and the history is
// stored as plain JSON. Before that, the values of the secrets a statement
// commonly carries are replaced by "***"; the forms known are listed, one
// line each, in the one rule table of RedactRules.cpp. Every other byte
// stays as it was: a name built from a secret word (auth.users, token:1,
// `access_token`), a comment or a literal in words ("password reset"), a
// value that is none (a placeholder, a projection's flag, a subquery). One
// left-to-right pass over bytes per text, linear in its length; no query
// language is parsed.
//
// A server's own texts (status, summary, error output) are not read with the
// statement's forms: "(using password: YES)" or "username-password pair" is
// what the server said. They are masked where they echo a secret of the
// request: the connection's password, and the values the statement's pass
// masked, which a server often quotes back ("syntax error at or near
// \"Sup3rSecret\"", "near 'Sup3rSecret' at line 1", a role name folded to
// lower case). So those values are collected (RedactedValues), never in
// result rows or raw output, and never a value too short to be a secret on
// its own.
#pragma once

#include "ZClasses/Core/ZString.h"

// The values one or more redaction passes masked, as written and in the
// shapes a server echoes them (without quotes and escapes, the part before
// an operator byte, the inside of a function call), each with the escaped
// forms a JSON or URL body writes it in (\" \\ \/, \u00e9 or, for a body
// whose bytes were read as Latin-1, \u00c3\u00a9; %C3%A9). An entry is kept
// as the search reads a text: a \u00XX escape of a printable ASCII byte as
// that byte (a server's JSON may escape any byte). Wiped when destroyed.
//
// Where an echo counts depends on the value's length: 4 bytes or more where
// it stands whole (not inside a longer word), 6 or more also joined to the
// letters before it (an option's: -PSECRET, -pS3cretPw, token:...) with its
// end standing whole, 8 or more wherever it occurs. A shorter value would
// take the words of a server's text for echoes ("secret" in "secretary").
//
// A value that is a word (ASCII letters only, four or more: root, postgres) is
// also a name a statement or a server may write for its own sake (a user, a
// column, postgres_fdw): it counts where it stands whole and not as a name
// (qualified, wordpress.wp_options; a user@host account; quoted after the
// word naming what it is, column "password"), and joined only after -p.
//
// A server quoting the statement quotes each value where it stood: after
// the same bytes (-proot after -p, ...BY 'pw after the clause), so each
// masked place is kept with the statement's bytes before it, and there
// its value is masked however short, and a piece of it where the server's
// quote is cut inside it. A word the stored statement shows as a name is
// kept where a server quotes it after the same bytes (-u root).
//
// The table keeps kMaxValues values (each with its forms and places) of
// kMaxTotalBytes in all; past that it is Overflowed and a text it masks
// loses every token that could be an echo (no value of the statement is
// then left in clear). The same where searching a text for each value it
// may hold would read it too often.
class RedactedValues {
 public:
  static constexpr int kMaxValues = 1024;
  static constexpr int kMaxTotalBytes = 256 * 1024;
  // Shorter values are not echo-masked: 'a' or '1' would mask every "a" and
  // "1" of a server's text and stand for no secret on their own.
  static constexpr int kMinEchoLength = 4;
  static constexpr int kMinJoinedEndLength = 6;
  static constexpr int kMinJoinedLength = 8;
  // The bytes of a value kept for matching: a longer value is matched by its
  // first kMaxEchoBytes, and where those stand whole the echo is masked for
  // the value's full length and to the end of its token, so that no part of
  // a long value stays in clear.
  static constexpr int kMaxEchoBytes = 1024;
  // A masked place: the statement's bytes before the value (the token's own
  // leading bytes, -p; or those of its line, up to kMaxPlaceContext) and
  // the value's first kMaxPlaceValueBytes.
  static constexpr int kMaxPlaceContext = 12;
  static constexpr int kMaxPlaceValueBytes = 64;
  // A name the stored statement shows: its line's kMaxNameContext bytes
  // before it (2 at least), at most kMaxNames of them.
  static constexpr int kMaxNameContext = 8;
  static constexpr int kMaxNames = 256;
  RedactedValues() = default;
  ~RedactedValues() { Clear(); }
  RedactedValues(const RedactedValues&) = delete;
  RedactedValues& operator=(const RedactedValues&) = delete;

  // Adds a value and its escaped forms (a short one, or one already held, is
  // not added); a value longer than kMaxEchoBytes keeps its head and its
  // length.
  // formsWord: the value is the very word its form began with (SET password
  // = 'password'), whose other occurrences in the statement are that word
  // and stay (MaskWholeIn); a server's echo of it is masked (MaskIn). Added
  // again as a value of its own, it is masked everywhere.
  void Add(const char* text, int length, bool formsWord = false);
  void Add(const zulvar::ZString& text) { Add(text.Data(), text.Length()); }
  // The value text[start, end) masked at its place in text (the statement).
  void AddPlace(const char* text, int length, int start, int end);
  // The words the stored statement shows as names (the values that are
  // words, and the connection's secret when it is one, standing whole).
  void AddNames(const zulvar::ZString& statement, const zulvar::ZString& secret);
  // Each entry: a value, one of its escaped forms, a place or a name.
  int Count() const { return count_; }
  const zulvar::ZString& At(int i) const { return entries_[i].bytes; }
  // Entry i is a name the statement shows, kept where a server quotes it.
  bool NameAt(int i) const { return entries_[i].name; }
  bool Overflowed() const { return overflowed_; }
  void Clear();
  // The text with every echo of a value masked, ignoring ASCII case: a value
  // where it counts (see above); or its first bytes (at least
  // kMinEchoLength) where a server cut its excerpt ("...", a closing quote)
  // or its lexer stopped at an operator byte of the value ("Sup3r" of
  // Sup3r-Secret). Longer values win; linear in the text for each value
  // whose first bytes occur in it.
  zulvar::ZString MaskIn(const zulvar::ZString& text) const;
  // The same without the cut heads and places: for a text that holds the
  // values as written (the statement itself), where a head is no echo and
  // a word is masked only joined after -p (elsewhere it is a name there).
  zulvar::ZString MaskWholeIn(const zulvar::ZString& text) const;
  // MaskIn with the connection's secret, a word, as one more value (whole,
  // never by its head).
  zulvar::ZString MaskInWithSecret(const zulvar::ZString& text, const zulvar::ZString& secret) const;

 private:
  // kStatement: MaskWholeIn; kEcho: MaskIn.
  enum class Mode { kStatement, kEcho };
  struct Entry {
    zulvar::ZString bytes;
    int full = 0;    // the entry's length before the cut to kMaxEchoBytes
    int policy = 0;  // the length of the value it was made from (where it counts)
    bool form = false;  // an escaped form: matched whole, never by its head
    bool formsWord = false;  // see Add
    bool word = false;       // ASCII letters only: also a name (see above)
    int context = 0;         // a place or a name: bytes[0, context) stand before it
    bool name = false;       // a name the statement shows
  };
  // Whether the entry is new, or no longer its form's word.
  bool AddEntry(const Entry& e, const char* text, int length);
  void AddForms(const char* text, int length, bool formsWord);
  // With secret, that word is one more value, matched whole.
  zulvar::ZString Mask(const zulvar::ZString& text, Mode mode, const zulvar::ZString* secret) const;
  Entry* entries_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
  int values_ = 0;  // entries that are values as written (what kMaxValues counts)
  int places_ = 0;
  int names_ = 0;
  int totalBytes_ = 0;
  bool overflowed_ = false;
};

// The redacted copy of a statement; an empty statement comes back unchanged.
// With found, every value masked is added to it.
zulvar::ZString RedactStatement(const zulvar::ZString& statement, RedactedValues* found = nullptr);

// Every occurrence of the secret, ignoring ASCII case, replaced by "***"
// where it stands whole: not joined to a word byte on a side where the
// secret itself begins or ends with one (the secret "a" is masked in "a" and
// 'a', not in "name"). A server's text may quote the password in a form no
// rule knows, so any whole occurrence counts. A secret of 6 bytes or more is
// also masked joined to the letters before it (mysqldump -pS3cretPw), of 8
// or more wherever it occurs, and from 4 bytes on in the escaped forms a
// JSON or URL body writes it in (as RedactedValues). A secret that is a word
// of four letters or more (postgres, root) is masked as such a value of
// RedactedValues: not where it stands as a name. An empty secret changes
// nothing.
zulvar::ZString MaskSecretText(const zulvar::ZString& text, const zulvar::ZString& secret);

// The texts of one execution as the page is shown them and the history
// keeps them.
struct RedactedExecution {
  zulvar::ZString statement;  // the rules and the secret, cut near statementCap
  zulvar::ZString status;     // the secret and the statement's values where echoed
  zulvar::ZString summary;    // the secret and the statement's values where echoed
  RedactedValues values;      // what the statement's pass masked, for RedactServerText
};

// A text a server composed (a status, a summary, a failed execution's error
// output): the connection's own secret and the echoes of the values masked,
// the rest as the server said it. Result rows and a successful raw output
// never come here.
zulvar::ZString RedactServerText(const zulvar::ZString& text, const zulvar::ZString& secret,
                                 RedactedValues* values);

// One pass of the rules over the statement, which collects the values for
// the echo masking and builds no more than about statementCap bytes of
// output (a huge statement costs one scan); then the connection's own secret
// masked in all three texts, and the echoes in the status and the summary
// (RedactServerText). In the statement a secret that is a word is masked
// where the rules mask a value (and joined after -p): elsewhere it stands
// as a name (ALTER USER postgres WITH PASSWORD '***', postgres_fdw). The caller cuts the statement on a character boundary.
void RedactExecution(const zulvar::ZString& statement, const zulvar::ZString& status,
                     const zulvar::ZString& summary, const zulvar::ZString& secret, int statementCap,
                     RedactedExecution* out);

// Which of a connection's text fields is checked: a user name or a host
// also holds credentials as user:password (user), user:password@host or
// :password@host (host), user/password@service (user).
enum class CredentialField { kText, kHost, kUser };

// Whether a connection's text field holds credentials: any form of the rule
// table, including those written in fields only (redis-cli's -a pw, mysql's
// -ppw, a PEM private key). The forms' precision holds here too: a host,
// topic or prefix named after a secret word (auth-db, password.internal,
// prefix=auth:) holds none.
bool HoldsCredentials(const zulvar::ZString& text, CredentialField field = CredentialField::kText);

struct RedactToken {
  bool found = false;
  int start = 0;  // first byte of the token (the opening quote for a quoted one)
  int end = 0;    // one past its last byte
  char quote = 0; // the quote character, 0 for a bare token
};

// Skips blanks from pos and reads one value token before end: a quoted value
// (backslash escapes, doubled quotes; runs to the end when unterminated) or a
// bare value up to a blank, ')', ',' or ';'. Not found at the end or for an
// empty bare token.
RedactToken NextRedactToken(const char* text, int end, int pos);

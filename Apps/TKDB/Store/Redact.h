// Redaction of stored and shown texts: every executed statement is kept in
// the history, with the status and summary of its result, and the history is
// stored as plain JSON. Before that, the values of the secrets such texts
// commonly carry are replaced by "***" wherever they stand; the forms known
// are listed, one line each, in the rule table of Redact.cpp. Every other
// byte stays as it was. One left-to-right pass over bytes; no query language
// is parsed.
//
// A server's answer often quotes the statement back ("syntax error at or near
// \"Sup3rSecret\"", "near 'Sup3rSecret' at line 1", a role name folded to
// lower case), in words no rule knows. So the values a pass masked are
// collected (RedactedValues) and masked again, ignoring ASCII case, wherever
// they stand in every other text of the same execution.
#pragma once

#include "ZClasses/Core/ZString.h"

// The values one or more redaction passes masked, as written and, for a
// quoted value, also without its quotes and escapes. Wiped when destroyed.
// Values beyond the table's room are dropped (the statement that carried
// them is masked all the same).
class RedactedValues {
 public:
  static constexpr int kMaxValues = 32;
  RedactedValues() = default;
  ~RedactedValues() { Clear(); }
  RedactedValues(const RedactedValues&) = delete;
  RedactedValues& operator=(const RedactedValues&) = delete;

  // Adds a value (an empty one, or one already held, is not added).
  void Add(const char* text, int length);
  void Add(const zulvar::ZString& text) { Add(text.Data(), text.Length()); }
  int Count() const { return count_; }
  const zulvar::ZString& At(int i) const { return values_[i]; }
  void Clear();
  // The text with every value masked, longest first, ignoring ASCII case.
  zulvar::ZString MaskIn(const zulvar::ZString& text) const;

 private:
  zulvar::ZString values_[kMaxValues];
  int count_ = 0;
};

// The redacted copy of a statement; an empty statement comes back unchanged.
// With found, every value masked is added to it.
zulvar::ZString RedactStatement(const zulvar::ZString& statement, RedactedValues* found = nullptr);

// Adds to found every value the rules would mask in the text.
void CollectRedactedValues(const zulvar::ZString& text, RedactedValues* found);

// Every occurrence of the secret, ignoring ASCII case, replaced by "***",
// whatever stands around it (a server's error text may quote the password in
// a form no rule knows). An empty secret changes nothing.
zulvar::ZString MaskSecretText(const zulvar::ZString& text, const zulvar::ZString& secret);

// What the store keeps, and the page is shown, of a text that came from an
// execution: the connection's own secret and the values the statement's
// redaction found masked, then the rules of RedactStatement.
zulvar::ZString RedactStoredText(const zulvar::ZString& text, const zulvar::ZString& secret,
                                 const RedactedValues* statementValues = nullptr);

// Whether a connection's text field holds credentials: a password, a token,
// a key, a URL's user:password@, an Authorization header, curl's -u
// user:password; in the host field also user:password@host written without
// a scheme (elsewhere that shape may be a file name).
bool HoldsCredentials(const zulvar::ZString& text, bool hostField = false);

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

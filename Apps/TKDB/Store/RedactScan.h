// The scan the redaction rules share (Redact.cpp drives it, RedactRules.cpp
// holds the rules): byte classes, keyword matching, value tokens and the
// output being built. Internal to the redaction.
#pragma once

#include "TKDB/Store/Redact.h"

namespace redact {

inline bool IsWordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline int SkipBlanks(const char* s, int n, int pos) {
  while (pos < n && IsBlank(s[pos])) pos++;
  return pos;
}

inline int KeywordLen(const char* kw) {
  int n = 0;
  while (kw[n]) n++;
  return n;
}

// The keyword stands at pos: equal ignoring ASCII case, at a word start, and
// not followed by a word byte. endCounts: the end of the text counts as a
// non-word byte after the keyword.
bool KeywordAt(const char* s, int n, int pos, const char* kw, bool endCounts = true);

// Where a rule may apply (bits of RedactRule::where and Output::where).
enum : unsigned {
  kInTexts = 1,   // statements, server texts and connection fields
  kInFields = 2,  // connection fields only (tool options written without the tool)
  kInHost = 4,    // the host field, from its first byte
  kInUser = 8,    // the user-name field, from its first byte
};

// A value a rule masks later, when the scan reaches it: the argument rules
// name it while the bytes before it still pass through the other rules (a
// URL among the arguments is masked on its own).
struct PendingMask {
  int start;
  int end;
  char quote;
  int formAt;  // where the rule that named it was tried
};

// What the scan stands in: code, or prose (a literal, a comment). In prose
// a keyword followed by a bare word is a sentence, not a form: there a value
// is a literal, or follows a key's '=' or ':' (a commented-out statement, a
// connection string or a tool line inside a literal still masks).
enum class Prose : unsigned char { kCode, kLiteral, kLineComment, kBlockComment };

// Follows literals ('...', "...", `...`, with backslash escapes) and
// comments ("-- " and "# " to the line's end, /* ... */) over the bytes the
// scan has passed, when a rule asks (most positions never do). Each byte is
// read once: linear in the text.
struct ProseTracker {
  Prose state = Prose::kCode;
  char quote = 0;
  int literalEnd = -1;  // in a literal: its closing quote
  int trackedTo = 0;  // bytes before this have been read
  int closeAt = -1;   // the first "*/" after the last open asked about (n: none)
  void AdvanceTo(const char* s, int n, int pos);
  bool Closes(const char* s, int n, int from);
  // From here on a quote (', ", `) has no closing one.
  int unclosedFrom[3] = {0x7fffffff, 0x7fffffff, 0x7fffffff};
  int LiteralClose(const char* s, int n, int open, char q);  // its closing quote, or -1
};

// The end of a run of bytes of one class (a bare token, a name) found once
// for every position inside it: many rules read the run from each of its
// pieces ("-p-p-p...", "[[[...", a hyphen-joined token), which read anew
// would cost the run's length at every piece. Valid for one text.
struct RunMemo {
  int from = -1;
  int to = -1;            // the first byte out of the run, or the limit read to
  bool complete = false;  // to is a byte out of the run, not a limit
  // The first position at or after pos, and before limit, whose byte is not
  // in the run (in(c) false), or limit. Each byte is read once for all the
  // queries that fall in one run.
  template <typename In>
  int End(const char* s, int pos, int limit, In in) {
    int e = pos;
    if (from <= pos && pos <= to) {
      if (complete || limit <= to) return to < limit ? to : limit;
      e = to;  // the run goes on past what was read: read on
    } else {
      from = pos;
    }
    while (e < limit && in(static_cast<unsigned char>(s[e]))) e++;
    to = e;
    complete = e < limit;
    return e;
  }
};

// The memos of one scan that its stateless helpers (NextRedactToken) use:
// set by the scan for its text, cleared after it.
struct ScanMemo {
  const char* text = nullptr;
  RunMemo bare;   // a bare value token's bytes
  RunMemo brace;  // bytes that are no '}' (an unclosed braced value)
};
ScanMemo* ActiveScanMemo(const char* s);

// The text being built, the values masked so far and the spans still to mask.
struct Output {
  zulvar::ZString text;
  RedactedValues* found = nullptr;
  unsigned where = kInTexts;
  // Room for every value one command's rule may name (a store's MSET or
  // HSET reads kMaxCommandTokens tokens: 32 pairs), and a few more.
  static constexpr int kMaxPending = 40;
  PendingMask pending[kMaxPending];
  int pendingCount = 0;
  // Memos that keep the scan linear: the end of the command and of the
  // URL run that the last probe found, valid for every position before them.
  int commandFrom = -1, commandEnd = -1;
  int runFrom = -1, runEnd = -1, runLastAt = -1;
  // The SQLite URI filename whose parameters were read last.
  int uriFrom = -1, uriEnd = -1;
  // The tokens the last tool line's rows read (the tool's first row, or -2
  // for rclone's own reader; where its name stood; one past the last token):
  // the same tool named again among them is an argument of that line, whose
  // options were read.
  int toolRow = -1, toolFrom = -1, toolTo = -1;
  // A tool line with more tokens than one read takes: where its rows read
  // on (-1: none), to its command's end.
  static constexpr int kMaxToolRows = 16;
  struct ToolResume {
    int at = -1;
    int end = 0;
    int lineRow = -1;  // the toolRow its line set
    int rowCount = 0;
    int rows[kMaxToolRows];
    bool inSubcommand[kMaxToolRows];
  };
  ToolResume toolResume;
  // A T-SQL variable that stands where a secret's value goes (PASSWORD =
  // @p): the value assigned to it later (sp_executesql's @p = N'pw') is one.
  int secretVarFrom = -1, secretVarLength = 0;
  // The run of name bytes (letters, digits, '_', '-') a key was read from.
  RunMemo nameRun;
  // The text's first byte that is no blank (a field's rules start there
  // only), found once: -1 until asked.
  int firstNonBlank = -1;
  // Where each word a command's rule looks for (a tool's option or
  // subcommand) occurs next, so that a text of a tool's name repeated does
  // not read the tokens after each of them for an option none holds.
  struct Occurrence {
    const char* word = nullptr;
    bool ignoreCase = false;
    int from = -1;
    int at = -1;      // its first occurrence at or after from, or -1
    int readTo = -1;  // with at -1: none starts before this
  };
  static constexpr int kMaxOccurrences = 48;
  Occurrence occurrences[kMaxOccurrences];
  int occurrenceCount = 0;
  // The whole text and the position the rules are tried at, for the
  // tracker, which catches up with that position when asked.
  const char* source = nullptr;
  int sourceLength = 0;
  int at = 0;
  mutable ProseTracker prose;
};

// What the rules' position stands in.
inline Prose ProseAt(const Output& out) {
  out.prose.AdvanceTo(out.source, out.sourceLength, out.at);
  return out.prose.state;
}
inline bool InProse(const Output& out) { return ProseAt(out) != Prose::kCode; }
inline bool InComment(const Output& out) {
  const Prose p = ProseAt(out);
  return p == Prose::kLineComment || p == Prose::kBlockComment;
}

// A command starts at pos: in code, with only spaces or tabs between it and
// the text's start, a line end or a ';'.
bool AtCommandStart(const char* s, int pos, const Output& out);
// The same, or after a shell's &&, ||, & or |: a command of a shell line
// (cd /srv && set PGPASSWORD=pw).
bool AtShellCommandStart(const char* s, int pos, const Output& out);
// The same as AtCommandStart, without ';': the start of a line (a setting of a configuration
// file, requirepass pw).
bool AtLineStart(const char* s, int pos, const Output& out);
// The bytes from end on continue a name rather than follow a keyword: a '.',
// '-', '/' or ':' with a byte other than a blank after it (auth.users,
// auth-db, /auth/config, token:1), or a backquote (`access_token`).
bool ContinuesName(const char* s, int n, int end);

// Whether word occurs whole in s[from, end) (exactly, or ignoring ASCII
// case), at any byte: a necessary condition of a token equal to it or
// starting with it there. Each word's search from the positions a scan asks
// about, which come in text order, reads the text about once.
bool MayHold(Output& out, const char* s, int from, int end, const char* word, bool ignoreCase);

// The first byte of the text that is no blank, or the text's length: read
// once per text (a field of blanks would otherwise cost a scan from its
// start at every byte).
int FieldStart(Output& out);

// The end of the command that holds pos: a line end or ';'.
int CommandEnd(const char* s, int n, int pos, Output& out);

void RecordValue(Output& out, const char* s, int start, int end, char quote);
// Appends "***" in place of s[start, end) and records what it hid.
void MaskSpan(Output& out, const char* s, int start, int end);
// Appends the mask of a value token: "***" for a bare value, the same quote
// around "***" for a quoted one (closed even when the text had no closing quote).
void AppendMask(Output& out, const char* s, const RedactToken& t);
// Where a bare value from start ends: end, or in a literal the literal's
// closing quote, which stays so the text still parses ('mysql -pPw1').
int BareValueEnd(const Output& out, const char* s, int start, int end);
// Copies s[pos, t.start), masks the token (a bare one to BareValueEnd) and
// returns where the mask ends.
int MaskToken(const char* s, int pos, const RedactToken& t, Output& out);
// Names the token as a value to mask when the scan reaches it (a bare one
// to BareValueEnd from the position the rules are tried at).
void MaskLater(Output& out, const RedactToken& t);

// A value after a secret's key: a token, or a PostgreSQL dollar-quoted
// string ($$...$$, $tag$...$tag$) or an ODBC braced value ({...}, "}}" for a
// '}'), either of which may hold blanks (a bare token, quote 0, whole).
RedactToken NextValueToken(const char* s, int n, int pos);

// Reads on the tokens of the tool line that out.toolResume names.
void ResumeToolLine(const char* s, Output& out);

struct RedactRule {
  const char* form;  // what it masks, as it is written
  int (*apply)(const char* s, int n, int pos, Output& out);
  unsigned where;
  // The bytes it can start on, lower case (a letter stands for both
  // cases); null for any byte. The scan tries a rule only there.
  const char* starts;
};
extern const RedactRule kRedactRules[];
extern const int kRedactRuleCount;

}  // namespace redact

#include "TKDB/Store/Redact.h"

#include <cstdint>

#include "TKDB/Store/RedactScan.h"
#include "TKDB/Text/AppText.h"

using zulvar::ZString;

namespace redact {

bool KeywordAt(const char* s, int n, int pos, const char* kw, bool endCounts) {
  if (pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1]))) return false;
  int i = 0;
  for (; kw[i]; i++) {
    if (pos + i >= n || Lower(s[pos + i]) != kw[i]) return false;
  }
  if (pos + i == n) return endCounts;
  return !IsWordByte(static_cast<unsigned char>(s[pos + i]));
}

// The first "*/" at or after from is found once: the opens asked about come
// in text order, each after the close found for the one before, so the
// searches cover the text once.
bool ProseTracker::Closes(const char* s, int n, int from) {
  if (closeAt < from) {
    closeAt = from;
    while (closeAt + 1 < n && !(s[closeAt] == '*' && s[closeAt + 1] == '/')) closeAt++;
    if (closeAt + 1 >= n) closeAt = n;  // none: no later open closes either
  }
  return closeAt < n;
}

// A quote without its closing one is a stray byte (don't, 5'), not a
// literal that would make the rest of the text prose. Once a quote has no
// close after some position, none after it has: remembered. A literal that
// ends before the position asked about is passed at once, so each byte is
// read about once.
int ProseTracker::LiteralClose(const char* s, int n, int open, char q) {
  const int k = q == '\'' ? 0 : q == '"' ? 1 : 2;
  if (open >= unclosedFrom[k]) return -1;
  for (int i = open + 1; i < n; i++) {
    if (s[i] == '\\') i++;
    else if (s[i] == q) return i;
  }
  unclosedFrom[k] = open;
  return -1;
}

void ProseTracker::AdvanceTo(const char* s, int n, int pos) {
  int i = trackedTo;
  while (i < pos) {
    // Most bytes change nothing: passed in a tight loop.
    if (state == Prose::kLiteral) {
      while (i < pos && s[i] != quote && s[i] != '\\') i++;
    } else if (state == Prose::kCode) {
      static const struct Opens {
        bool at[256] = {};
        Opens() {
          for (const char* c = "'\"`-#/"; *c; c++) at[static_cast<unsigned char>(*c)] = true;
        }
      } opens;
      while (i < pos && !opens.at[static_cast<unsigned char>(s[i])]) i++;
    }
    if (i >= pos) break;
    const char c = s[i];
    // A comment opens where a word could start: "--" and "#" followed by a
    // blank ("--x" is a shell's option, "#hash" an ACL rule or a URL's
    // fragment), "/*" when a "*/" closes it (session/*, */* and KEYS /* are
    // patterns, which read as comments would hide the lines after them).
    const bool afterBreak = i == 0 || IsBlank(s[i - 1]) || s[i - 1] == ';' || s[i - 1] == '(' || s[i - 1] == ')';
    const auto blankAt = [&](int k) { return k >= n || IsBlank(s[k]); };
    switch (state) {
      case Prose::kCode:
        if (c == '\'' || c == '"' || c == '`') {
          const int close = LiteralClose(s, n, i, c);
          if (close >= 0 && close < pos) {
            i = close;  // the whole literal lies behind: passed at once
          } else if (close >= 0) {
            state = Prose::kLiteral;
            quote = c;
            literalEnd = close;
          }
        } else if (afterBreak && c == '-' && i + 1 < n && s[i + 1] == '-' && blankAt(i + 2)) {
          state = Prose::kLineComment;
          i++;
        } else if (afterBreak && c == '#' && blankAt(i + 1)) {
          state = Prose::kLineComment;
        } else if (afterBreak && c == '/' && i + 1 < n && s[i + 1] == '*' && Closes(s, n, i + 2)) {
          state = Prose::kBlockComment;
          i++;
        }
        i++;
        break;
      case Prose::kLiteral:
        if (c == '\\') {
          i += 2;
          continue;
        }
        if (c == quote) state = Prose::kCode;  // a doubled quote closes and opens again
        i++;
        break;
      case Prose::kLineComment:
        if (c == '\n' || c == '\r') state = Prose::kCode;
        i++;
        break;
      case Prose::kBlockComment:
        if (c == '*' && i + 1 < n && s[i + 1] == '/') {
          state = Prose::kCode;
          i++;
        }
        i++;
        break;
    }
  }
  trackedTo = i;
}

namespace {
// Back from pos over spaces and tabs: the byte there, or -1 at the start.
int ByteBefore(const char* s, int pos) {
  int p = pos - 1;
  while (p >= 0 && (s[p] == ' ' || s[p] == '\t')) p--;
  return p;
}
}  // namespace

bool AtCommandStart(const char* s, int pos, const Output& out) {
  const int p = ByteBefore(s, pos);
  return (p < 0 || s[p] == '\n' || s[p] == '\r' || s[p] == ';') && !InProse(out);
}

bool AtShellCommandStart(const char* s, int pos, const Output& out) {
  const int p = ByteBefore(s, pos);
  return (p < 0 || s[p] == '\n' || s[p] == '\r' || s[p] == ';' || s[p] == '&' || s[p] == '|') && !InProse(out);
}

bool AtLineStart(const char* s, int pos, const Output& out) {
  const int p = ByteBefore(s, pos);
  return (p < 0 || s[p] == '\n' || s[p] == '\r') && !InProse(out);
}

bool ContinuesName(const char* s, int n, int end) {
  if (end >= n) return false;
  const char c = s[end];
  if (c == '`') return true;
  if (c != '.' && c != '-' && c != '/' && c != ':') return false;
  if (end + 1 >= n || IsBlank(s[end + 1])) return false;
  // key:'value' is a key and its literal (an object written without blanks).
  return !(c == ':' && (s[end + 1] == '\'' || s[end + 1] == '"'));
}

bool MayHold(Output& out, const char* s, int from, int end, const char* word, bool ignoreCase) {
  const int k = KeywordLen(word);
  if (k == 0 || end - from < k) return k == 0;
  Output::Occurrence* o = nullptr;
  for (int i = 0; i < out.occurrenceCount && !o; i++) {
    Output::Occurrence& c = out.occurrences[i];
    if (c.ignoreCase != ignoreCase) continue;
    int j = 0;
    while (j <= k && c.word[j] == word[j]) j++;
    if (j > k) o = &c;
  }
  Output::Occurrence spare;  // a full table: searched without memo
  if (!o) o = out.occurrenceCount < Output::kMaxOccurrences ? &out.occurrences[out.occurrenceCount++] : &spare;
  const auto equal = [&](char a, char b) { return ignoreCase ? Lower(a) == b : a == b; };
  if (o->word && o->from <= from) {
    if (o->at >= from) return o->at + k <= end;  // the first one at or after from
    if (o->at < 0 && end - k < o->readTo) return false;
  }
  int i = from;
  if (o->word && o->from <= from && o->at < 0 && o->readTo > from) i = o->readTo;
  const int last = end - k;  // the last start an occurrence fits before end
  for (; i <= last; i++) {
    int j = 0;
    while (j < k && equal(s[i + j], word[j])) j++;
    if (j == k) break;
  }
  o->word = word;
  o->ignoreCase = ignoreCase;
  o->from = from;
  o->at = i <= last ? i : -1;
  o->readTo = i <= last ? i : last + 1;
  return i <= last;
}

int FieldStart(Output& out) {
  if (out.firstNonBlank < 0) out.firstNonBlank = SkipBlanks(out.source, out.sourceLength, 0);
  return out.firstNonBlank;
}

int CommandEnd(const char* s, int n, int pos, Output& out) {
  if (out.commandFrom <= pos && pos < out.commandEnd) return out.commandEnd;
  int e = pos;
  while (e < n && s[e] != '\n' && s[e] != '\r' && s[e] != ';') e++;
  out.commandFrom = pos;
  out.commandEnd = e;
  return e;
}

// Records a masked value as written and in the shapes a server reads it:
// a quoted one without its quotes, doubled quotes and backslash escapes; a
// dollar-quoted or braced one without its delimiters.
// Whether the value is the very word its form began with (SET password =
// 'password', token: token): the rule was tried at that word, before the value.
bool IsFormsWord(const Output& out, const char* s, const char* v, int length, int start) {
  int w = out.at;
  if (w >= start) return false;
  if (w + 2 < start && s[w] == ':' && s[w + 1] == '/' && s[w + 2] == '/') {
    // A URL's rule is tried at its "://": the form's word is the scheme
    // (postgres://postgres:postgres@h/postgres).
    constexpr int kMaxScheme = 32;
    int b = w;
    while (b > 0 && w - b < kMaxScheme && IsWordByte(static_cast<unsigned char>(s[b - 1]))) b--;
    if (w - b != length) return false;
    for (int i = 0; i < length; i++) {
      if (Lower(s[b + i]) != Lower(v[i])) return false;
    }
    return b == 0 || !IsWordByte(static_cast<unsigned char>(s[b - 1]));
  }
  if (!IsWordByte(static_cast<unsigned char>(s[w]))) w++;
  if (start - w < length) return false;
  for (int i = 0; i < length; i++) {
    if (Lower(s[w + i]) != Lower(v[i])) return false;
  }
  return !IsWordByte(static_cast<unsigned char>(s[w + length]));
}

void RecordValue(Output& out, const char* s, int start, int end, char quote) {
  if (!out.found || end <= start) return;
  out.found->Add(s + start, end - start, IsFormsWord(out, s, s + start, end - start, start));
  // Where it stands, as written: a server quoting the statement quotes it there.
  if (s == out.source) out.found->AddPlace(s, out.sourceLength, start, end);
  if (!quote) {
    if (s[start] == '{' && end - start >= 2 && s[end - 1] == '}') {
      out.found->Add(s + start + 1, end - start - 2);
    } else if (s[start] == '$') {
      int tag = start + 1;
      while (tag < end && s[tag] != '$') tag++;
      const int open = tag + 1 - start;
      if (tag < end && end - start >= 2 * open) out.found->Add(s + start + open, end - start - 2 * open);
    }
    return;
  }
  ZString plain;
  for (int i = start; i < end; i++) {
    if (s[i] == '\\' && i + 1 < end) i++;
    else if (s[i] == quote && i + 1 < end && s[i + 1] == quote) i++;
    plain.AppendChar(s[i]);
  }
  out.found->Add(plain.Data(), plain.Length(), IsFormsWord(out, s, plain.Data(), plain.Length(), start));
  plain.Wipe();
}

void MaskSpan(Output& out, const char* s, int start, int end) {
  out.text.AppendCStr("***");
  RecordValue(out, s, start, end, 0);
}

void AppendMask(Output& out, const char* s, const RedactToken& t) {
  if (!t.quote) {
    MaskSpan(out, s, t.start, t.end);
    return;
  }
  const bool closed = t.end - t.start >= 2 && s[t.end - 1] == t.quote;
  out.text.AppendChar(t.quote);
  out.text.AppendCStr("***");
  out.text.AppendChar(t.quote);
  RecordValue(out, s, t.start + 1, closed ? t.end - 1 : t.end, t.quote);
}

int BareValueEnd(const Output& out, const char* s, int start, int end) {
  // A value after the literal's close (a quoted key's value) is not in it.
  if (ProseAt(out) != Prose::kLiteral || start > out.prose.literalEnd) return end;
  const char q = out.prose.quote;
  for (int i = start; i < end; i++) {
    if (s[i] == '\\' || (s[i] == q && i + 1 < end && s[i + 1] == q)) {
      i++;  // an escaped or doubled quote stays inside
    } else if (s[i] == q) {
      return i > start ? i : end;
    }
  }
  return end;
}

int MaskToken(const char* s, int pos, const RedactToken& t, Output& out) {
  RedactToken v = t;
  if (!v.quote) v.end = BareValueEnd(out, s, v.start, v.end);
  out.text.AppendN(s + pos, v.start - pos);
  AppendMask(out, s, v);
  return v.end;
}

void MaskLater(Output& out, const RedactToken& t) {
  const int end = t.quote || !out.source ? t.end : BareValueEnd(out, out.source, t.start, t.end);
  if (out.pendingCount < Output::kMaxPending) {
    out.pending[out.pendingCount++] = {t.start, end, t.quote, out.at};
    return;
  }
  // A full table never leaves a value in clear: the value joins the span
  // named last, which is then masked whole from its start to the value's
  // end (the bytes between them too).
  PendingMask* last = &out.pending[0];
  for (int i = 1; i < out.pendingCount; i++) {
    if (out.pending[i].start > last->start) last = &out.pending[i];
  }
  if (t.start < last->start) last->start = t.start;
  if (end > last->end) last->end = end;
  last->quote = 0;
}

// A dollar quote's tag is an identifier (PostgreSQL keeps 63 bytes of one).
constexpr int kMaxDollarTag = 64;

namespace {
thread_local ScanMemo* activeScanMemo = nullptr;
}  // namespace

ScanMemo* ActiveScanMemo(const char* s) {
  return activeScanMemo && activeScanMemo->text == s ? activeScanMemo : nullptr;
}

// A literal inside a literal, its quotes doubled (T-SQL's dynamic SQL:
// EXEC('CREATE LOGIN l WITH PASSWORD = ''pw'''), or any form quoted inside a
// literal: 'PRAGMA key = ''k'''), or doubled again one level deeper
// (''''pw'''' in dynamic SQL built by dynamic SQL): the inner one, from the
// last quote of its opening run to the first of its closing run, which is
// as long at least. An empty literal ('' followed by a blank or a
// delimiter) is no such thing. Read a bounded way and only to the next
// doubled quote, where the next such opening would start: repeated
// openings stay linear.
bool InnerLiteralAt(const char* s, int n, int p, RedactToken* t) {
  if (!(p + 2 < n && (s[p] == '\'' || s[p] == '"') && s[p + 1] == s[p])) return false;
  const char q = s[p];
  constexpr int kMaxDepthQuotes = 8;
  int run = 2;
  while (run < kMaxDepthQuotes && p + run < n && s[p + run] == q) run++;
  if (run % 2 != 0 || p + run >= n) return false;
  const char c = s[p + run];
  if (c == q || IsBlank(c) || c == ',' || c == ')' || c == ';') return false;
  constexpr int kMaxInnerLiteral = 1024;
  int i = p + run;
  while (i + 1 < n && i - p < kMaxInnerLiteral && s[i] != '\n' && !(s[i] == q && s[i + 1] == q)) i++;
  if (!(i + 1 < n && s[i] == q)) return false;
  int close = 0;
  while (close < run && i + close < n && s[i + close] == q) close++;
  if (close < run) return false;
  t->found = true;
  t->start = p + run - 1;
  t->end = i + 1;
  t->quote = q;
  return true;
}

RedactToken NextValueToken(const char* s, int n, int pos) {
  const int p = SkipBlanks(s, n, pos);
  RedactToken t;
  if (p < n && s[p] == '{') {
    ScanMemo* memo = ActiveScanMemo(s);
    int i = p + 1;
    while (i < n && !(s[i] == '}' && !(i + 1 < n && s[i + 1] == '}'))) {
      if (s[i] == '}') {
        i += 2;
      } else if (memo) {
        i = memo->brace.End(s, i, n, [](unsigned char c) { return c != '}'; });
      } else {
        i++;
      }
    }
    t.found = true;
    t.start = p;
    t.end = i < n ? i + 1 : n;
    return t;
  }
  if (p < n && s[p] == '$') {
    int tag = p + 1;
    while (tag < n && tag - p <= kMaxDollarTag && IsWordByte(static_cast<unsigned char>(s[tag]))) tag++;
    if (tag < n && s[tag] == '$') {
      const int k = tag + 1 - p;  // the delimiter's length
      int i = tag + 1;
      for (; i + k <= n; i++) {
        int j = 0;
        while (j < k && s[i + j] == s[p + j]) j++;
        if (j == k) break;
      }
      t.found = true;
      t.start = p;
      t.end = i + k <= n ? i + k : n;
      return t;
    }
  }
  return NextRedactToken(s, n, p);
}

}  // namespace redact

using namespace redact;

namespace {

// A rule's look-ahead: no rule reads further than this past its position,
// so a text costs at most this much per byte (an unterminated quote or a
// line without end no longer makes the scan quadratic). A secret longer
// than this is masked up to here.
constexpr int kRuleWindow = 64 * 1024;

// A value an argument rule named for masking starts here: masks it.
int ApplyPending(const char* s, int pos, Output& out) {
  for (int i = 0; i < out.pendingCount; i++) {
    if (out.pending[i].start != pos) continue;
    RedactToken t;
    t.found = true;
    t.start = out.pending[i].start;
    t.end = out.pending[i].end;
    t.quote = out.pending[i].quote;
    // Recorded as the rule that named it saw it (its form's word there).
    const int at = out.at;
    out.at = out.pending[i].formAt;
    out.pending[i] = out.pending[--out.pendingCount];
    AppendMask(out, s, t);
    out.at = at;
    return t.end;
  }
  return -1;
}

// Forgets spans the scan has passed (a rule consumed their start).
void DropPassedPending(int pos, Output& out) {
  for (int i = 0; i < out.pendingCount;) {
    if (out.pending[i].start < pos) out.pending[i] = out.pending[--out.pendingCount];
    else i++;
  }
}

// For each byte, the rules (bits in table order) that can start on it.
struct RuleStarts {
  uint64_t mask[256] = {};
  RuleStarts() {
    for (int r = 0; r < kRedactRuleCount; r++) {
      const uint64_t bit = uint64_t{1} << r;
      const char* st = kRedactRules[r].starts;
      if (!st) {
        for (uint64_t& m : mask) m |= bit;
        continue;
      }
      for (; *st; st++) {
        const unsigned char c = static_cast<unsigned char>(*st);
        mask[c] |= bit;
        if (c >= 'a' && c <= 'z') mask[c - 32] |= bit;
      }
    }
  }
};

// The one pass: at each position the rules in table order. With outputCap
// (>= 0) the output stops growing past that many bytes; the scan goes on
// only when values are being collected.
ZString Scan(const ZString& text, RedactedValues* found, unsigned where, int outputCap = -1) {
  const char* s = text.Data();
  const int n = text.Length();
  if (n == 0) return text;
  Output out;
  out.found = found;
  out.where = where;
  out.source = s;
  out.sourceLength = n;
  // The memos live as long as this scan of this text.
  ScanMemo memo;
  memo.text = s;
  ScanMemo* const outer = activeScanMemo;
  activeScanMemo = &memo;
  ZString kept;
  bool capped = false;
  int pos = 0;
  static const RuleStarts starts;
  uint64_t allowed = 0;  // the rules that may apply in this kind of text
  for (int r = 0; r < kRedactRuleCount; r++) {
    if (kRedactRules[r].where & where) allowed |= uint64_t{1} << r;
  }
  while (pos < n) {
    // Inside a word no rule starts (each begins at a word start or on a
    // byte that is not a word byte): the rest of the word is copied at once.
    if (out.pendingCount == 0 && pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1])) &&
        IsWordByte(static_cast<unsigned char>(s[pos]))) {
      int e = pos + 1;
      while (e < n && IsWordByte(static_cast<unsigned char>(s[e]))) e++;
      if (!capped) out.text.AppendN(s + pos, e - pos);
      pos = e;
    } else {
      const int w = n - pos > kRuleWindow ? pos + kRuleWindow : n;
      out.at = pos;
      if (out.toolResume.at >= 0 && pos >= out.toolResume.at) ResumeToolLine(s, out);
      int next = ApplyPending(s, pos, out);
      for (uint64_t m = allowed & starts.mask[static_cast<unsigned char>(s[pos])]; next < 0 && m; m &= m - 1) {
        next = kRedactRules[__builtin_ctzll(m)].apply(s, w, pos, out);
      }
      if (next > pos) {
        pos = next;
        DropPassedPending(pos, out);
      } else {
        out.text.AppendChar(s[pos]);
        pos++;
      }
    }
    if (outputCap >= 0 && !capped && out.text.Length() > outputCap) {
      kept = ZString(out.text.Data(), outputCap);
      capped = true;
      if (!found) break;
    }
    // Past the cap the output is only scratch: dropped now and then.
    if (capped && out.text.Length() > kRuleWindow) out.text.Clear();
  }
  activeScanMemo = outer;
  return capped ? kept : out.text;
}

bool IsWordAt(const char* s, int n, int i) { return i >= 0 && i < n && IsWordByte(static_cast<unsigned char>(s[i])); }

// A word standing whole at s[i, i + m) as a name rather than a value: a
// part of a qualified name (wordpress.wp_options, t.password, shop.*), a
// user@host account ('shop'@'%'), or after the word that says what it names,
// quoted or not (column "password", for user 'root'@..., database shop).
bool NameShape(const char* s, int n, int i, int m) {
  const int end = i + m;
  if (i >= 2 && s[i - 1] == '.' && IsWordAt(s, n, i - 2)) return true;
  if (end + 1 < n && s[end] == '.' && (IsWordAt(s, n, end + 1) || s[end + 1] == '*')) return true;
  const bool quoted = i > 0 && (s[i - 1] == '\'' || s[i - 1] == '"' || s[i - 1] == '`');
  if (quoted && end + 1 < n && s[end] == s[i - 1] && s[end + 1] == '@') return true;
  const int p = quoted ? i - 1 : i;
  if (p < 2 || s[p - 1] != ' ') return false;
  constexpr int kLongestKind = 10;
  const int w = p - 1;
  int b = w;
  while (b > 0 && w - b <= kLongestKind && ((s[b - 1] >= 'a' && s[b - 1] <= 'z') || (s[b - 1] >= 'A' && s[b - 1] <= 'Z'))) b--;
  if (b == w || w - b > kLongestKind || IsWordAt(s, n, b - 1)) return false;
  static const char* const kKinds[] = {"user",   "role",     "database", "schema",    "table",   "relation",
                                       "column", "extension", "function", "type",      "index",   "view",
                                       "sequence", "account", "owner",    "db"};
  for (const char* kind : kKinds) {
    int k = 0;
    while (kind[k] && b + k < w && Lower(s[b + k]) == kind[k]) k++;
    if (!kind[k] && b + k == w) return true;
  }
  return false;
}

// The text is all ASCII letters: a word that may be a name as well.
bool IsLettersOnly(const char* s, int n) {
  if (n <= 0) return false;
  for (int i = 0; i < n; i++) {
    if (!((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) return false;
  }
  return true;
}

// A secret that is a word of four letters or more (root, postgres): one
// also names things. A shorter one is masked wherever it stands whole.
bool IsWordSecret(const ZString& secret) {
  return secret.Length() >= RedactedValues::kMinEchoLength && IsLettersOnly(secret.Data(), secret.Length());
}

// Right after -p (an attached password option): -proot, not -uroot.
bool AfterDashP(const char* s, int i) {
  if (i < 2 || Lower(s[i - 1]) != 'p' || s[i - 2] != '-') return false;
  return i < 3 || !(IsWordByte(static_cast<unsigned char>(s[i - 3])) || s[i - 3] == '-');
}

// Case-insensitive search for one secret (Knuth-Morris-Pratt: linear
// whatever the texts; a long secret of one repeated byte against a long
// error text of the same byte would make the plain search quadratic). Only
// occurrences standing whole are masked; one joined to a word goes on as a
// partial match, so an overlapping occurrence that does stand whole is found.
// keepNames: a word is kept where it stands as a name (NameShape).
ZString MaskAll(const ZString& text, const char* w, int k, bool keepNames) {
  const int n = text.Length();
  if (k == 0 || n < k) return text;
  const char* s = text.Data();
  // border[i]: the length of the longest proper border of w[0..i].
  int* border = new int[k];
  border[0] = 0;
  for (int i = 1, len = 0; i < k; i++) {
    while (len > 0 && Lower(w[i]) != Lower(w[len])) len = border[len - 1];
    if (Lower(w[i]) == Lower(w[len])) len++;
    border[i] = len;
  }
  ZString out;
  int copied = 0;  // text before this is in out
  for (int i = 0, matched = 0; i < n; i++) {
    while (matched > 0 && Lower(s[i]) != Lower(w[matched])) matched = border[matched - 1];
    if (Lower(s[i]) == Lower(w[matched])) matched++;
    if (matched == k) {
      const int start = i - k + 1;
      const bool joinedBefore = IsWordAt(s, n, start - 1) && IsWordByte(static_cast<unsigned char>(w[0]));
      const bool joinedAfter = IsWordAt(s, n, i + 1) && IsWordByte(static_cast<unsigned char>(w[k - 1]));
      if (joinedBefore || joinedAfter || (keepNames && NameShape(s, n, start, k))) {
        matched = border[k - 1];
        continue;
      }
      out.AppendN(s + copied, start - copied);
      out.AppendCStr("***");
      copied = i + 1;
      matched = 0;  // occurrences do not overlap: the next starts after this one
    }
  }
  out.AppendN(s + copied, n - copied);
  delete[] border;
  return out;
}

// A server cut its excerpt of the statement here ("...").
// (ClickHouse cuts the statement it quotes at a length and goes on with
// ". Expected one of: ...").
bool CutAt(const char* s, int n, int i) {
  if (i + 2 < n && s[i] == '.' && s[i + 1] == '.' && s[i + 2] == '.') return true;
  static const char kExpected[] = ". Expected";
  int k = 0;
  while (kExpected[k] && i + k < n && s[i + k] == kExpected[k]) k++;
  return !kExpected[k];
}

// Returns z with z[k] for k in [0, n): the length of the longest common
// prefix, ignoring ASCII case, of v[0, m) and s[k, n) (Z-algorithm over v, a
// separator and s, in zz of m + 1 + n entries: linear in m + n).
const int* CommonPrefixes(const char* v, int m, const char* s, int n, int* zz) {
  const int total = m + 1 + n;
  auto at = [&](int k) -> int {
    if (k < m) return static_cast<unsigned char>(Lower(v[k]));
    if (k == m) return -1;
    return static_cast<unsigned char>(Lower(s[k - m - 1]));
  };
  zz[0] = total;
  for (int k = 1, l = 0, r = 0; k < total; k++) {
    int len = 0;
    if (k < r) len = zz[k - l] < r - k ? zz[k - l] : r - k;
    while (k + len < total && at(len) == at(k + len)) len++;
    zz[k] = len;
    if (k + len > r) {
      l = k;
      r = k + len;
    }
  }
  return zz + m + 1;
}

// The echo of a value cut to its head, whose head stands at i: the value's
// full length, and on to the end of the token the echo stands in (a value
// the rules cut at their window is longer than what they saw), so no tail of
// it is left in clear.
int CutValueEchoLength(const char* s, int n, int i, int full) {
  int end = full < n - i ? i + full : n;
  while (end < n && !IsBlank(s[end]) && s[end] != '"' && s[end] != '\'' && s[end] != '`') end++;
  return end - i;
}

// A secret's bytes as a JSON writer escapes them: '"' and '\\' always, '/'
// with slash (some writers do), control bytes as \n or \u00XX, and bytes
// from 0x80 kept (utf8), as the \uXXXX of their character (codePoints;
// bytes that are no UTF-8 one by one), or each byte as \u00XX (latin1: a
// body whose bytes were read as Latin-1 before it was written as JSON).
enum class NonAscii { kKeep, kCodePoints, kLatin1 };
void AppendJsonForm(ZString* out, const char* s, int n, bool slash, NonAscii nonAscii) {
  static const char kHex[] = "0123456789abcdef";
  auto u = [&](unsigned v) {
    const char e[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    out->AppendN(e, 6);
  };
  for (int i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || (slash && c == '/')) {
      out->AppendChar('\\');
      out->AppendChar(static_cast<char>(c));
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out->AppendChar('\\');
      out->AppendChar(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
    } else if (c < 0x20 || (c >= 0x80 && nonAscii == NonAscii::kLatin1)) {
      u(c);
    } else if (c < 0x80 || nonAscii == NonAscii::kKeep) {
      out->AppendChar(static_cast<char>(c));
    } else {
      // One UTF-8 character: its code point (a pair of surrogates past U+FFFF).
      const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      unsigned cp = len == 1 ? c : c & (0x7F >> len);
      bool valid = len > 1 && i + len <= n;
      for (int k = 1; valid && k < len; k++) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        valid = (d & 0xC0) == 0x80;
        cp = (cp << 6) | (d & 0x3F);
      }
      if (!valid) {
        u(c);
        continue;
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        u(0xD800 + (cp >> 10));
        u(0xDC00 + (cp & 0x3FF));
      } else {
        u(cp);
      }
      i += len - 1;
    }
  }
}

// The bytes as a URL's query or form body writes them: all but the
// unreserved ones (letters, digits, "-._~") as %XX.
void AppendUrlForm(ZString* out, const char* s, int n) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsWordByte(c) && c != '_') {
      out->AppendChar(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out->AppendChar(static_cast<char>(c));
    } else {
      const char e[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out->AppendN(e, 3);
    }
  }
}

// A lower-case hash of the four bytes at s, for the filter of which values
// a text may hold.
constexpr int kQuadBits = 16;
inline unsigned QuadHash(const char* s) {
  unsigned h = 0;
  for (int k = 0; k < 4; k++) h = h * 0x9E3779B1u + static_cast<unsigned char>(Lower(s[k]));
  return (h >> 7) & ((1u << kQuadBits) - 1);
}

// The bytes the search for echoes may read in one text, over all values.
constexpr int64_t kMaxMaskWork = int64_t{64} << 20;

// Where a table of values overflowed: the tokens of the text that could be
// one (4 bytes or more between blanks, quotes and delimiters) are masked.
bool TokenDelimiter(char c) {
  return IsBlank(c) || c == '\'' || c == '"' || c == '`' || c == '(' || c == ')' || c == ',' || c == ';';
}

// The text with each \uXXXX escape of a printable ASCII byte read as that
// byte (other escapes, a doubled backslash among them, kept as written);
// returns, for each byte of *decoded and one past its end, where it began
// in the text, or null (and *decoded untouched) when the text has none.
int* DecodeAsciiEscapes(const char* s, int n, ZString* decoded) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  auto asciiAt = [&](int i) {
    if (!(i + 5 < n && s[i] == '\\' && s[i + 1] == 'u' && s[i + 2] == '0' && s[i + 3] == '0')) return -1;
    const int a = hex(s[i + 4]), b = hex(s[i + 5]);
    const int c = a < 0 || b < 0 ? -1 : a * 16 + b;
    return c >= 0x20 && c < 0x7f ? c : -1;
  };
  bool any = false;
  for (int i = 0; i < n && !any; i++) {
    if (s[i] != '\\') continue;
    any = asciiAt(i) >= 0;
    i++;  // an escaped byte: a doubled backslash is no escape's start
  }
  if (!any) return nullptr;
  int* from = new int[n + 1];
  int j = 0;
  for (int i = 0; i < n;) {
    const int c = s[i] == '\\' ? asciiAt(i) : -1;
    from[j++] = i;
    if (c >= 0) {
      decoded->AppendChar(static_cast<char>(c));
      i += 6;
    } else if (s[i] == '\\' && i + 1 < n) {
      // The pair stays as written (\" \\ \/ \u00e4): one decoded unit each byte.
      decoded->AppendChar(s[i]);
      from[j++] = i + 1;
      decoded->AppendChar(s[i + 1]);
      i += 2;
    } else {
      decoded->AppendChar(s[i]);
      i++;
    }
  }
  from[j] = n;
  return from;
}

// The bytes as the search reads a text (DecodeAsciiEscapes): an entry made
// of a value or its forms is kept so, or a server's JSON that writes a byte
// as \u00XX (an overlong sequence's code point among them) would not match.
ZString Readable(const char* s, int n) {
  ZString decoded;
  int* from = DecodeAsciiEscapes(s, n, &decoded);
  if (!from) return ZString(s, n);
  delete[] from;
  return decoded;
}

// The entries of a table in the order the search tries them: longest
// first, so that a value holding a shorter one is masked whole.
void OrderByLength(const int* lengths, int count, int longest, int* order) {
  int* start = new int[longest + 2]();
  for (int i = 0; i < count; i++) start[longest - lengths[i] + 1]++;
  for (int l = 1; l <= longest + 1; l++) start[l] += start[l - 1];
  for (int i = 0; i < count; i++) order[start[longest - lengths[i]]++] = i;
  delete[] start;
}

}  // namespace

bool RedactedValues::AddEntry(const Entry& kind, const char* text, int length) {
  const int full = kind.full > length ? kind.full : length;
  if (length > kMaxEchoBytes) length = kMaxEchoBytes;
  const bool value = !kind.form && kind.context == 0 && !kind.name;
  for (int i = 0; i < count_; i++) {
    Entry& e = entries_[i];
    if (e.bytes.Length() != length || e.context != kind.context || e.name != kind.name) continue;
    int k = 0;
    while (k < length && e.bytes.Data()[k] == text[k]) k++;
    if (k == length) {
      if (full > e.full) e.full = full;  // the same head: the longest value counts
      if (kind.policy > e.policy) e.policy = kind.policy;
      e.form = e.form && kind.form;
      const bool cleared = e.formsWord && !kind.formsWord;
      e.formsWord = e.formsWord && kind.formsWord;  // masked elsewhere as a value of its own
      return cleared;
    }
  }
  // Each value counts once, with its forms; places and names have counts of their own.
  const bool bounded = kind.context == 0 && !kind.name;
  if ((value && values_ == kMaxValues) || (bounded && totalBytes_ + length > kMaxTotalBytes)) {
    overflowed_ = true;
    return false;
  }
  if (count_ == capacity_) {
    const int grown = capacity_ == 0 ? 8 : capacity_ * 2;
    Entry* more = new Entry[grown];
    for (int i = 0; i < count_; i++) {
      more[i].bytes.Swap(entries_[i].bytes);
      more[i].full = entries_[i].full;
      more[i].policy = entries_[i].policy;
      more[i].form = entries_[i].form;
      more[i].formsWord = entries_[i].formsWord;
      more[i].word = entries_[i].word;
      more[i].context = entries_[i].context;
      more[i].name = entries_[i].name;
    }
    delete[] entries_;
    entries_ = more;
    capacity_ = grown;
  }
  Entry& e = entries_[count_++];
  e.bytes = ZString(text, length);
  e.full = full;
  e.policy = kind.policy;
  e.form = kind.form;
  e.formsWord = kind.formsWord;
  e.word = kind.word;
  e.context = kind.context;
  e.name = kind.name;
  if (bounded) totalBytes_ += length;
  if (value) values_++;
  return true;
}

// The forms are built from the kept head (a longer value's forms are heads
// as well, masked to the end of their token like the value's).
void RedactedValues::AddForms(const char* text, int length, bool formsWord) {
  if (length > kMaxEchoBytes) length = kMaxEchoBytes;
  bool escaped = false, nonAscii = false, slash = false;
  for (int i = 0; i < length; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    escaped = escaped || c == '"' || c == '\\' || c < 0x20;
    nonAscii = nonAscii || c >= 0x80;
    slash = slash || c == '/';
  }
  ZString form;
  auto add = [&]() {
    ZString readable = Readable(form.Data(), form.Length());
    Entry kind;
    kind.policy = length;
    kind.form = true;
    kind.formsWord = formsWord;
    if (readable.Length() >= kMinEchoLength) AddEntry(kind, readable.Data(), readable.Length());
    readable.Wipe();
    form.Wipe();
    form = ZString();
  };
  if (escaped || slash) {
    AppendJsonForm(&form, text, length, true, NonAscii::kKeep);
    add();
  }
  if (escaped && slash) {
    AppendJsonForm(&form, text, length, false, NonAscii::kKeep);
    add();
  }
  if (nonAscii) {
    AppendJsonForm(&form, text, length, false, NonAscii::kCodePoints);
    add();
    AppendJsonForm(&form, text, length, false, NonAscii::kLatin1);
    add();
  }
  bool reserved = false;
  for (int i = 0; i < length && !reserved; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    reserved = !(IsWordByte(c) || c == '-' || c == '.' || c == '~');
  }
  if (reserved) {
    AppendUrlForm(&form, text, length);
    add();
  }
}

void RedactedValues::Add(const char* text, int length, bool formsWord) {
  if (length < kMinEchoLength) return;
  Entry kind;
  kind.policy = length;
  kind.formsWord = formsWord;
  kind.word = IsLettersOnly(text, length);
  ZString readable = Readable(text, length);
  bool added = false;
  if (readable.Length() == length) {
    added = AddEntry(kind, text, length);
  } else if (readable.Length() < kMinEchoLength) {
    added = true;  // escapes of a value too short to be one on its own: its forms only
  } else {
    // Held as written and as the search reads it: a text holding the value
    // as typed decodes to the readable one as well.
    kind.full = readable.Length();
    added = AddEntry(kind, readable.Data(), readable.Length());
  }
  readable.Wipe();
  if (added) AddForms(text, length, formsWord);
}

void RedactedValues::AddPlace(const char* text, int length, int start, int end) {
  if (start <= 0 || end <= start || end > length) return;
  // The token's own bytes before the value (-p of -proot, --password= of
  // --password=pw), or else its line's: a quoted value after its clause.
  const auto breaks = [](char c) { return IsBlank(c) || c == '\'' || c == '"' || c == '`'; };
  int c = start;
  while (c > 0 && start - c < kMaxPlaceContext && !breaks(text[c - 1])) c--;
  if (start - c < 2) {
    c = start;
    while (c > 0 && start - c < kMaxPlaceContext && text[c - 1] != '\n' && text[c - 1] != '\r') c--;
    if (start - c < 2) return;
  }
  const int valueBytes = end - start < kMaxPlaceValueBytes ? end - start : kMaxPlaceValueBytes;
  ZString context = Readable(text + c, start - c);
  ZString value = Readable(text + start, valueBytes);
  Entry kind;
  kind.form = true;
  kind.context = context.Length();
  kind.policy = end - start;
  kind.full = context.Length() + value.Length() + (end - start - valueBytes);
  ZString bytes = context;
  bytes.Append(value);
  if (bytes.Length() >= kMinEchoLength) {
    if (places_ == kMaxValues) {
      overflowed_ = true;
    } else if (AddEntry(kind, bytes.Data(), bytes.Length())) {
      places_++;
    }
  }
  context.Wipe();
  value.Wipe();
  bytes.Wipe();
}

void RedactedValues::AddNames(const ZString& statement, const ZString& secret) {
  const char* s = statement.Data();
  const int n = statement.Length();
  if (n == 0 || overflowed_) return;
  // The words: values that are words whole (not cut), and the secret.
  int wordCount = 0, longest = 0;
  for (int i = 0; i < count_; i++) {
    const Entry& e = entries_[i];
    if (e.word && !e.form && e.context == 0 && !e.name && e.full == e.bytes.Length() &&
        e.full <= kMaxPlaceValueBytes) {
      wordCount++;
      if (e.full > longest) longest = e.full;
    }
  }
  const bool secretWord = secret.Length() >= kMinEchoLength && secret.Length() <= kMaxPlaceValueBytes &&
                          IsLettersOnly(secret.Data(), secret.Length());
  if (secretWord) {
    wordCount++;
    if (secret.Length() > longest) longest = secret.Length();
  }
  // Each word costs a read of the statement: past the bound no name is kept
  // (a server's echo is then masked as before).
  if (wordCount == 0 || int64_t{wordCount} * (n + longest) > kMaxMaskWork) return;
  ZString* words = new ZString[wordCount];
  int w = 0;
  for (int i = 0; i < count_; i++) {
    const Entry& e = entries_[i];
    if (e.word && !e.form && e.context == 0 && !e.name && e.full == e.bytes.Length() &&
        e.full <= kMaxPlaceValueBytes) {
      words[w++] = e.bytes;
    }
  }
  if (secretWord) words[w++] = secret;
  int* zz = new int[longest + 1 + n];
  for (int k = 0; k < wordCount && names_ < kMaxNames; k++) {
    const char* v = words[k].Data();
    const int m = words[k].Length();
    const int* z = CommonPrefixes(v, m, s, n, zz);
    for (int i = 0; i + m <= n && names_ < kMaxNames; i++) {
      if (z[i] < m || IsWordAt(s, n, i - 1) || IsWordAt(s, n, i + m)) continue;
      int c = i;
      while (c > 0 && i - c < kMaxNameContext && s[c - 1] != '\n' && s[c - 1] != '\r') c--;
      if (i - c < 2) continue;
      Entry kind;
      kind.form = true;
      kind.word = true;
      kind.name = true;
      kind.context = i - c;
      kind.policy = m;
      if (AddEntry(kind, s + c, i + m - c)) names_++;
    }
  }
  for (int k = 0; k < wordCount; k++) words[k].Wipe();
  delete[] words;
  delete[] zz;
}

void RedactedValues::Clear() {
  for (int i = 0; i < count_; i++) entries_[i].bytes.Wipe();
  delete[] entries_;
  entries_ = nullptr;
  capacity_ = 0;
  count_ = 0;
  values_ = 0;
  places_ = 0;
  names_ = 0;
  totalBytes_ = 0;
  overflowed_ = false;
}

ZString RedactedValues::MaskIn(const ZString& text) const { return Mask(text, Mode::kEcho, nullptr); }
ZString RedactedValues::MaskWholeIn(const ZString& text) const { return Mask(text, Mode::kStatement, nullptr); }
ZString RedactedValues::MaskInWithSecret(const ZString& text, const ZString& secret) const {
  return Mask(text, Mode::kEcho, &secret);
}

ZString RedactedValues::Mask(const ZString& text, Mode mode, const ZString* secret) const {
  const bool heads = mode == Mode::kEcho;
  // The connection's secret as one more value: whole, never by its head.
  Entry own;
  const bool withOwn = secret && secret->Length() >= kMinEchoLength;
  if (withOwn) {
    own.bytes = Readable(secret->Data(), secret->Length() < kMaxEchoBytes ? secret->Length() : kMaxEchoBytes);
    own.full = secret->Length() - (secret->Length() < kMaxEchoBytes ? secret->Length() : kMaxEchoBytes) +
               own.bytes.Length();
    own.policy = secret->Length();
    own.form = true;
    own.word = IsLettersOnly(secret->Data(), secret->Length());
  }
  const int total = count_ + (withOwn ? 1 : 0);
  auto entry = [&](int i) -> const Entry& { return i < count_ ? entries_[i] : own; };
  // In the statement itself a value that is its form's own word stands for
  // that word wherever it occurs (its masked place aside): a column, the
  // keyword of the form. Places and names are those of a server's quote.
  auto skipped = [&](const Entry& e) { return !heads && (e.formsWord || e.context > 0 || e.name); };
  const int rawLength = text.Length();
  if ((total == 0 && !overflowed_) || rawLength == 0) {
    own.bytes.Wipe();
    return text;
  }
  // A JSON writer may escape any byte as \uXXXX, ASCII letters too
  // (\u0070\u0077 for "pw"): the values are looked for in the text with
  // those escapes read as their bytes, and a masked byte hides its escape.
  ZString decoded;
  int* from = DecodeAsciiEscapes(text.Data(), rawLength, &decoded);
  const char* s = from ? decoded.Data() : text.Data();
  const int n = from ? decoded.Length() : rawLength;
  int* order = new int[total + 1];
  int* lengths = new int[total + 1];
  int longest = 0;
  for (int i = 0; i < total; i++) {
    lengths[i] = entry(i).bytes.Length();
    if (lengths[i] > longest) longest = lengths[i];
  }
  OrderByLength(lengths, total, longest, order);
  delete[] lengths;
  // Which four-byte heads the text holds: a value whose head it lacks can
  // match nowhere (each match is kMinEchoLength bytes or more), so the
  // search costs the text's length only for the values it may hold.
  static_assert(kMinEchoLength == 4, "the filter hashes four bytes");
  unsigned char* quads = new unsigned char[(1u << kQuadBits) / 8]();
  for (int i = 0; i + 4 <= n; i++) {
    const unsigned h = QuadHash(s + i);
    quads[h >> 3] = static_cast<unsigned char>(quads[h >> 3] | (1u << (h & 7)));
  }
  auto mayHold = [&](const Entry& e) {
    const unsigned h = QuadHash(e.bytes.Data());
    return (quads[h >> 3] & (1u << (h & 7))) != 0;
  };
  // Each value the text may hold costs a read of the text: past a bound
  // (many values sharing their first bytes with a long text) the text is
  // masked as an overflowed table masks it, which leaves no echo either.
  bool suspectTokens = overflowed_;
  int64_t work = 0;
  for (int i = 0; i < total && !suspectTokens; i++) {
    if (mayHold(entry(i)) && !skipped(entry(i))) work += n + entry(i).bytes.Length();
    suspectTokens = work > kMaxMaskWork;
  }
  // mark[i]: 0 kept, 1 the first byte of a masked span, 2 inside one,
  // kNameMark a name the statement shows at the same place (kept).
  constexpr unsigned char kNameMark = 3;
  unsigned char* mark = new unsigned char[n]();
  int* zz = new int[longest + 1 + n];
  for (int o = 0; o < total && !suspectTokens; o++) {
    const Entry& e = entry(order[o]);
    const char* v = e.bytes.Data();
    const int m = e.bytes.Length();
    if (!mayHold(e) || skipped(e)) continue;
    const int full = e.full;
    const int* z = CommonPrefixes(v, m, s, n, zz);
    const int ctx = e.context;
    if (e.name) {
      // The bytes before it and the word whole: the statement's name there.
      for (int i = 0; i + m <= n; i++) {
        if (z[i] < m || IsWordAt(s, n, i + m)) continue;
        bool free = true;
        for (int k = i + ctx; k < i + m && free; k++) free = mark[k] == 0;
        if (!free) continue;
        for (int k = i + ctx; k < i + m; k++) mark[k] = kNameMark;
        i += m - 1;
      }
      continue;
    }
    if (ctx > 0) {
      // A place: after the statement's bytes before it, the value however
      // short, or the piece of it that stands where the server cut its quote.
      const int vm = m - ctx;
      for (int i = 0; i < n; i++) {
        const int l = z[i];
        if (l <= ctx || l < kMinEchoLength || (mark[i + ctx] && mark[i + ctx] != kNameMark)) continue;
        const int at = i + ctx;
        const int vl = l - ctx;
        int len = 0;
        if (vl == vm) {
          len = full > m ? CutValueEchoLength(s, n, at, full - ctx) : vm;
        } else if (vl >= kMinEchoLength || !IsWordAt(s, n, at + vl)) {
          len = vl;
        } else {
          continue;
        }
        int freeLen = 0;  // a longer value's mask hides the rest
        while (freeLen < len && (mark[at + freeLen] == 0 || mark[at + freeLen] == kNameMark)) freeLen++;
        mark[at] = 1;
        for (int k = at + 1; k < at + freeLen; k++) mark[k] = 2;
        i = at + freeLen - 1;
      }
      continue;
    }
    const bool whole = full == m;  // a cut value has no end of its own
    const bool joinStart = e.policy >= kMinJoinedEndLength;  // -pSECRET
    const bool joinAnywhere = e.policy >= kMinJoinedLength;
    // A name keeps a word from being masked there; a longer value that
    // holds the word is masked over it.
    const auto taken = [&](int k) { return mark[k] != 0 && (e.word || mark[k] != kNameMark); };
    for (int i = 0; i < n; i++) {
      const int l = z[i];
      if (l < kMinEchoLength || taken(i)) continue;
      // Joined to a word before it: the value itself, never a head of it
      // (the "echo" of Echo-Value in 'zecho' is the user's name).
      const bool joinedBefore = IsWordAt(s, n, i - 1) && IsWordByte(static_cast<unsigned char>(v[0]));
      int len = 0;
      if (e.word) {
        // A word: a value where it stands whole and not as a name, or
        // joined after -p; a piece of a longer word is another name.
        const bool afterP = joinedBefore && AfterDashP(s, i);
        if (joinedBefore && !afterP) continue;
        if (l == m) {
          if (whole && IsWordAt(s, n, i + m)) continue;
          if (!afterP && (mode == Mode::kStatement || NameShape(s, n, i, m))) continue;
          len = whole ? m : CutValueEchoLength(s, n, i, full);
        } else if (heads && !e.form && !afterP && CutAt(s, n, i + l)) {
          len = l;
        } else {
          continue;
        }
      } else {
        if (joinedBefore && (!joinStart || l < m)) continue;
        if (l == m && !whole) {
          len = CutValueEchoLength(s, n, i, full);
        } else if (l == m && (joinAnywhere || !IsWordAt(s, n, i + m) || !IsWordByte(static_cast<unsigned char>(v[m - 1])))) {
          len = m;
        } else if (heads && !e.form && l < m && !IsWordAt(s, n, i + l) &&
                   (!IsWordByte(static_cast<unsigned char>(v[l])) || CutAt(s, n, i + l))) {
          len = l;  // the server's lexer stopped at an operator byte, or its excerpt ends here
        }
      }
      if (len == 0) continue;
      // The tail of a cut value's echo stops where a longer value's mask
      // begins (which hides the rest); any other value is masked whole or not.
      int freeLen = 0;
      while (freeLen < len && !taken(i + freeLen)) freeLen++;
      if (freeLen < len && (whole || freeLen < m)) continue;
      len = freeLen;
      mark[i] = 1;
      for (int k = i + 1; k < i + len; k++) mark[k] = 2;
      i += len - 1;
    }
    // The value typed again and again back to back (pw12pwpw12pw): a copy
    // right before a masked span now ends where the mask stands, so it is
    // masked too, from the last copy back to the first.
    if (joinStart && whole && !e.word) {
      for (int i = n - 1; i >= m; i--) {
        const int j = i - m;
        if (mark[i] != 1 || z[j] < m) continue;
        // Read back from the mask: a span before it stops the read (linear).
        bool free = true;
        for (int k = i - 1; k >= j && free; k--) free = !taken(k);
        if (!free) continue;
        mark[j] = 1;
        for (int k = j + 1; k < i; k++) mark[k] = 2;
      }
    }
  }
  own.bytes.Wipe();
  if (suspectTokens) {
    // More values than the table holds, or than a search may cost: every
    // token that could be one.
    for (int i = 0; i < n;) {
      if (TokenDelimiter(s[i]) || mark[i]) {
        i++;
        continue;
      }
      int e = i;
      while (e < n && !TokenDelimiter(s[e]) && !mark[e]) e++;
      if (e - i >= kMinEchoLength) {
        mark[i] = 1;
        for (int k = i + 1; k < e; k++) mark[k] = 2;
      }
      i = e;
    }
  }
  for (int i = 0; i < n; i++) {
    if (mark[i] == kNameMark) mark[i] = 0;
  }
  unsigned char* rawMark = mark;
  if (from) {
    rawMark = new unsigned char[rawLength]();
    for (int j = 0; j < n; j++) {
      if (mark[j] == 0) continue;
      rawMark[from[j]] = mark[j];
      for (int k = from[j] + 1; k < from[j + 1]; k++) rawMark[k] = 2;
    }
    decoded.Wipe();
  }
  const char* r = text.Data();
  ZString out;
  int copied = 0;
  for (int i = 0; i < rawLength; i++) {
    if (rawMark[i] == 0) continue;
    out.AppendN(r + copied, i - copied);
    if (rawMark[i] == 1) out.AppendCStr("***");
    copied = i + 1;
  }
  out.AppendN(r + copied, rawLength - copied);
  if (rawMark != mark) delete[] rawMark;
  delete[] from;
  delete[] order;
  delete[] quads;
  delete[] mark;
  delete[] zz;
  return out;
}

RedactToken NextRedactToken(const char* s, int end, int pos) {
  RedactToken t;
  pos = SkipBlanks(s, end, pos);
  if (pos >= end) return t;
  char c = s[pos];
  if (InnerLiteralAt(s, end, pos, &t)) return t;
  if (c == '\'' || c == '"') {
    int i = pos + 1;
    while (i < end) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == c) {
        if (i + 1 < end && s[i + 1] == c) {  // doubled quote stands for itself
          i += 2;
          continue;
        }
        i++;
        break;
      }
      i++;
    }
    if (i > end) i = end;
    t.found = true;
    t.start = pos;
    t.end = i;
    t.quote = c;
    return t;
  }
  const auto inBare = [](unsigned char b) {
    return !IsBlank(static_cast<char>(b)) && b != ')' && b != ',' && b != ';' && b != '}' && b != ']' && b != '&';
  };
  int i = pos;
  if (ScanMemo* memo = ActiveScanMemo(s)) {
    i = memo->bare.End(s, pos, end, inBare);
  } else {
    while (i < end && inBare(static_cast<unsigned char>(s[i]))) i++;
  }
  if (i == pos) return t;
  t.found = true;
  t.start = pos;
  t.end = i;
  return t;
}

ZString RedactStatement(const ZString& statement, RedactedValues* found) { return Scan(statement, found, kInTexts); }

ZString MaskSecretText(const ZString& text, const ZString& secret) {
  const bool word = IsWordSecret(secret);
  ZString whole = MaskAll(text, secret.Data(), secret.Length(), word);
  if (secret.Length() < RedactedValues::kMinEchoLength) return whole;
  // Joined and escaped: the secret as a value of its own, never by its head
  // (a head of the password is a word of the text).
  RedactedValues forms;
  if (word) return forms.MaskInWithSecret(whole, secret);
  forms.Add(secret);
  return forms.MaskWholeIn(whole);
}

namespace {
// The connection's secret in the statement: a word is masked where the
// rules masked a value, and joined after -p; elsewhere it is a name there.
ZString MaskSecretInStatement(const ZString& text, const ZString& secret) {
  if (!IsWordSecret(secret)) return MaskSecretText(text, secret);
  RedactedValues forms;
  forms.Add(secret);
  return forms.MaskWholeIn(text);
}
}  // namespace

ZString RedactServerText(const ZString& text, const ZString& secret, RedactedValues* values) {
  // A word secret is searched with the values, so that a name the statement
  // shows stays where a server quotes it.
  if (IsWordSecret(secret)) {
    return values->MaskInWithSecret(text, secret);
  }
  return values->MaskIn(MaskSecretText(text, secret));
}

void RedactExecution(const ZString& statement, const ZString& status, const ZString& summary, const ZString& secret,
                     int statementCap, RedactedExecution* out) {
  RedactedValues& found = out->values;
  // Room past the cap for the secret masked after the cut.
  const int cap = statementCap < 0 ? -1 : statementCap + secret.Length() + 8;
  ZString st = Scan(statement, &found, kInTexts, cap);
  // A value masked where a rule knows it is masked wherever else the
  // statement holds it (joined to an option, in a JSON or URL body), but
  // for a word where it stands as a name.
  out->statement = MaskSecretInStatement(found.MaskWholeIn(st), secret);
  // What the stored statement shows as a name, a server quoting it shows too.
  found.AddNames(out->statement, secret);
  out->status = RedactServerText(status, secret, &found);
  out->summary = RedactServerText(summary, secret, &found);
}

bool HoldsCredentials(const ZString& text, CredentialField field) {
  unsigned where = kInTexts | kInFields;
  if (field == CredentialField::kHost) where |= kInHost;
  if (field == CredentialField::kUser) where |= kInUser;
  ZString redacted = Scan(text, nullptr, where);
  const bool differs = !StringEquals(redacted, text);
  redacted.Wipe();
  return differs;
}

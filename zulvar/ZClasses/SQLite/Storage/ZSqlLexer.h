// The one character-level reader of SQL text in the engine.
//
// Three readers walk SQL text: the statement layer (its token array is built
// from these tokens), the lenient reader of stored CREATE texts, and the
// full grammar check of a text before it is stored. They need different
// rules (the statement layer knows no comments and few operators; the
// stored-text reader must never fail; the grammar check follows sqlite3's
// tokens and names what is wrong), so the lexer has one mode for each, and
// the rules of every mode live here and nowhere else.
//
// It lives with the file engine because the engine reads schema texts and
// must link without the statement layer; the statement layer lexes through
// it.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

enum class ZSqlLexMode : int8_t {
  // The statement layer's: blanks are space, tab, CR and LF; no comments
  // ("--" is two "-" operators); words are ASCII letters, digits and "_"
  // after a letter or "_"; ".." and `..` names take a doubled quote for
  // one, [..] ends at its first "]"; '..' strings take '' for one quote;
  // decimal numbers only (no hexadecimal, an "e" is an exponent only before
  // a digit); operators ( ) * + , - . / ; % < <= <> > >= = == != . Anything
  // else, and an unclosed quote, is kSqlLexBad (no reason text).
  kStatement,
  // Reading stored texts, never failing: words are runs of ASCII letters,
  // digits, "_" and bytes >= 0x80 (digits may lead); quoted sections of
  // any of the four quotes take doubled quotes for one (not inside [..])
  // and an unclosed one runs to the end; "--" and "/* */" comments (an
  // unclosed one to the end) are kSqlLexComment; every other byte is a
  // one-byte kSqlLexOp.
  kSchema,
  // sqlite3's tokens, for the grammar check: blanks include FF (not VT);
  // comments as in kSchema; words start with a letter, "_" or a byte >=
  // 0x80 and go on with digits and "$" too; doubled quotes inside "..",
  // `..` and '..' stand for one; x'..' blobs; hexadecimal and decimal
  // numbers; the operators of sqlite3 with || << <= <> >= >> == != -> as
  // one token. kSqlLexBad carries the reason.
  kGrammar,
};

enum ZSqlLexKind : int8_t {
  kSqlLexEnd = 0,   // nothing but blanks left
  kSqlLexWord,      // a bare word
  kSqlLexName,      // "..", `..` or [..]
  kSqlLexString,    // '..'
  kSqlLexBlob,      // x'..' (kGrammar)
  kSqlLexNumber,    // kStatement, kGrammar
  kSqlLexOp,        // an operator (kSchema: any other single byte)
  kSqlLexComment,   // "--" to the end of the line, "/* */" (kSchema, kGrammar)
  kSqlLexBad,       // a byte or a sequence the mode does not read
};

struct ZSqlLexToken {
  ZSqlLexKind kind = kSqlLexEnd;
  // [start, end) in bytes of the text, quotes and comment marks included.
  // At the end both are the text's length; for kSqlLexBad, start is where
  // the unreadable token begins.
  int32_t start = 0;
  int32_t end = 0;
  // kSqlLexNumber: spelled with a "." or an exponent (the caller decides
  // what a whole number too large for 64 bits becomes).
  bool fraction = false;
  // kSqlLexBad in kGrammar: what is wrong ("a malformed number", ...).
  const char* error = nullptr;
};

// The token at or after `at` in s[0, n): blanks skipped, comments returned.
// `at` must lie in [0, n].
void SqlLex(const char* s, int32_t n, int32_t at, ZSqlLexMode mode, ZSqlLexToken* t);

// The same with comments skipped as blanks.
void SqlLexNext(const char* s, int32_t n, int32_t at, ZSqlLexMode mode, ZSqlLexToken* t);

// The text of a name, string or word token: its quotes removed and doubled
// quotes undone (but inside [..]). An unclosed kSchema quote loses only its
// opening character.
ZString SqlLexText(const char* s, const ZSqlLexToken& t, ZSqlLexMode mode);

// A copy of the text with every comment (read as kSchema reads them)
// turned into spaces of the same length, so offsets into the copy are
// offsets into the text. False, *out untouched, when there is no comment
// (or the copy cannot be made).
bool SqlBlankComments(const char* s, ZString* out);

}  // namespace zulvar

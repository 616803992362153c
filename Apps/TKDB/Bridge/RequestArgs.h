// The arguments of one bridge request: the text of the request's "a" object,
// parsed once when the handler starts and read member by member. Arguments
// carry secrets, so the parsed tree's string values (and keys) are wiped
// before it is freed.
#pragma once

#include <cstdint>

#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Core/ZString.h"

class RequestArgs {
 public:
  // A text that is not a JSON object reads as an object without members.
  explicit RequestArgs(const char* args);
  ~RequestArgs();
  RequestArgs(const RequestArgs&) = delete;
  RequestArgs& operator=(const RequestArgs&) = delete;

  // The text of the first member with exactly this key when it is a string,
  // else "".
  zulvar::ZString String(const char* name) const;
  // True or false for the JSON literals, else the default.
  bool Bool(const char* name, bool defaultValue) const;
  // A member that must be a whole number from lo to hi: kAbsent when it is
  // missing or a JSON null (*out untouched), kValid with *out set, kInvalid
  // for anything else (a string, a fraction, a value out of range), which
  // callers refuse rather than read as some other number.
  enum class Whole { kAbsent, kValid, kInvalid };
  Whole WholeNumber(const char* name, int64_t lo, int64_t hi, int64_t* out) const;
  // Whether the member exists and is a string or a JSON null.
  bool IsText(const char* name) const;
  // Of two member names, the first that is present (a string or null) wins.
  zulvar::ZString Either(const char* first, const char* second) const;
  // Why a non-empty argument text is not a JSON object (a text the page can
  // show), or null when it is one. A null or empty text counts as no
  // arguments, which is an object.
  const char* Fault() const;

 private:
  const zulvar::ZJson* Find(const char* name) const;

  zulvar::ZJson root_;
  bool ok_ = false;
  bool hasText_ = false;
  int parseError_ = 0;  // ZJson::Parse's result
};

// Whether an argument object holds text no string can carry: a raw control
// byte inside a string, a \u0000 (the store and the engines read texts up
// to their first NUL, so the text would be kept whole and shown cut), or a
// \u escape of a surrogate that is not half of a pair. The strict parser
// refuses the raw byte and the lone surrogate, so read as "no members" such a
// text would empty every argument; it accepts the \u0000 and decodes a NUL.
// Of the texts it accepts, exactly those whose tree holds a NUL in a string
// or a key count here. Either way the request is refused instead. *name gets the key of the
// first top-level member that holds it (printable ASCII, others as '?', at
// most 64 bytes; "?" when the key itself cannot be shown).
bool FindUnreadableArgument(const char* args, zulvar::ZString* name);

// Overwrites every string value (and key) of a parsed tree with zeros.
void WipeJsonStrings(zulvar::ZJson* tree);

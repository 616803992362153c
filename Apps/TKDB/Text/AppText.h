// The application's text helpers, shared by the store, the engines and the
// bridge methods: the rules that make any bytes safe to show (valid UTF-8 is
// cut at a character boundary within a byte cap, anything else is shown as
// hex), joining texts, numbers as text, and byte-exact comparison.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

bool IsValidUtf8(const char* bytes, uint32_t length);
// Display form of arbitrary bytes (cap 0: no cap for valid UTF-8).
void SafeDisplayText(zulvar::ZString* out, const char* bytes, uint32_t length, uint32_t cap, bool* truncated);
void StringDisplayText(zulvar::ZString* out, const zulvar::ZString& text, uint32_t cap, bool* truncated);
// The JSON string body of StringDisplayText: ready to put between quotes.
void JsonDisplayText(zulvar::ZString* out, const zulvar::ZString& text, uint32_t cap, bool* truncated);

// The text with each maximal ill-formed UTF-8 stretch replaced by U+FFFD
// (NUL bytes kept); a valid text comes back as it is. What is stored and
// what replies carry is valid UTF-8, so the file and the page always read
// valid JSON.
zulvar::ZString ValidUtf8Text(const zulvar::ZString& text);

void ConcatStrings(zulvar::ZString* out, const zulvar::ZString& a, const zulvar::ZString& b);
void ConcatStringText(zulvar::ZString* out, const zulvar::ZString& a, const char* b);
void ConcatTextString(zulvar::ZString* out, const char* a, const zulvar::ZString& b);
// a + b + c as a new text; a null a counts as "".
zulvar::ZString ConcatText(const char* a, const zulvar::ZString& b, const char* c = "");

zulvar::ZString IntToString(int32_t value);
zulvar::ZString Int64ToString(int64_t value);

// Same length and same bytes (NUL bytes included).
bool StringEquals(const zulvar::ZString& a, const zulvar::ZString& b);

// Whether a text holds a NUL byte. The local engines take names and paths
// as NUL-terminated text, so such a text would reach them cut short and name
// another file, table or statement than the one shown; it is refused.
bool HoldsNulByte(const zulvar::ZString& text);

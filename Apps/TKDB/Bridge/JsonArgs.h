// Request arguments and reply texts of the application's bridge methods.
// Handlers receive the raw text of the request's "a" object and answer with
// JSON texts built by appending. Arguments carry secrets, so every reader
// wipes the string values of the parsed tree before freeing it.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Json/ZJson.h"

// The text of the first member with exactly this key when it is a string,
// else "" (also when the argument text is not a JSON object).
zulvar::ZString JsonArgString(const char* args, const char* name);
// True or false for the JSON literals, else the default.
bool JsonArgBool(const char* args, const char* name, bool defaultValue);
// A number member truncated toward zero (saturating), else the default.
int64_t JsonArgInt(const char* args, const char* name, int64_t defaultValue);
// Whether the member exists and is a string or a JSON null.
bool JsonArgIsText(const char* args, const char* name);

// Overwrites every string value (and key) of a parsed tree with zeros.
void WipeJsonStrings(zulvar::ZJson* tree);

// The body of a JSON string (no quotes): \t \n \r \" \\ escaped, other bytes
// below 0x20 as \u00xx, everything else copied. "" for null, empty, or a
// result above 0x3FFFFFFF bytes.
zulvar::ZString JsonEscapeCStr(const char* text);

zulvar::ZString IntToString(int32_t value);
zulvar::ZString Int64ToString(int64_t value);

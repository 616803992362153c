// The encoding of the text a PostgreSQL server sends. The client asks for
// client_encoding UTF8 at startup, so the server converts between the
// database's encoding and UTF-8 both ways; a statement may still change
// client_encoding (SET client_encoding, set_config), after which the server
// sends every text in that encoding and announces it with ParameterStatus.
// This client reads two of those encodings itself (the Latin ones a user is
// likeliest to pick); any other is refused by the caller, never shown as
// UTF-8 of other characters.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

enum class PgTextEncoding : uint8_t {
  kUtf8,     // UTF-8; or SQL_ASCII on a UTF8 or SQL_ASCII database: the
             // stored bytes unconverted, as with the startup's encoding
  kLatin1,   // ISO 8859-1: each byte is the code point of the same value
  kWin1252,  // Windows-1252: ISO 8859-1 but for 0x80..0x9F
  kOther,    // any encoding this client does not read
};

// The encoding texts arrive in when the server's client_encoding and
// server_encoding are as named (the server's canonical names, matched
// without regard to case). With SQL_ASCII as client_encoding the server does
// not convert, so the database's encoding is what arrives.
PgTextEncoding PgTextEncodingOf(const ZString& clientEncoding, const ZString& serverEncoding);

// True when every byte is below 0x80: such text reads the same in every
// encoding a PostgreSQL server offers to clients.
bool PgIsAsciiText(const char* bytes, int length);

// True when the bytes are well-formed UTF-8.
bool PgIsUtf8Text(const char* bytes, int length);

// The UTF-8 form of text in the given encoding, in *out. kUtf8 copies. False
// (out untouched) for kOther with a byte from 0x80 on, and for the five
// bytes Windows-1252 leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D), which
// a server converting to WIN1252 never sends.
bool PgTextToUtf8(PgTextEncoding encoding, const char* bytes, int length, ZString* out);

}  // namespace zulvar

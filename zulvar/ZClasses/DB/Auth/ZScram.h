// Client side of SCRAM-SHA-256 (RFC 5802 with the hash of RFC 7677) as free
// steps on texts, so each protocol carries the messages in its own envelope
// (PostgreSQL SASL messages, MongoDB saslStart/saslContinue). Channel binding
// is never used: the gs2 header is "n,,".
//
// Calling order: draw a nonce, ScramClientFirstBare, send "n,," + bare,
// receive server-first, ScramParseServerFirst, check the server nonce starts
// with the client nonce, ScramClientFinal, send it, receive server-final, then
// compare its "v=" value with the expected signature (or ScramVerifyServerFinal).
//
// Every step that takes a password consumes it: the caller's text is wiped,
// so a caller that needs it twice passes a copy each time. Keys, proofs and
// signatures are zeroed before their buffers are released. No step reports a
// text; failure is an empty text, false or an empty array.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Iteration counts outside this range are refused by every step: fewer is too
// weak to be worth the name, more lets a server stall the client for minutes.
constexpr uint32_t kScramMinIterations = 4096;
constexpr uint32_t kScramMaxIterations = 1000000;
constexpr int kScramKeyBytes = 32;

// "n=" + user (',' as =2C, '=' as =3D) + ",r=" + nonce.
ZString ScramClientFirstBare(const ZString& user, const ZString& nonce);

// Reads r, s and i of a server-first-message. False on an empty attribute, an
// attribute without '=', a missing r/s/i, an iteration count out of range or a
// salt that does not decode to at least one byte.
bool ScramParseServerFirst(const ZString& serverFirst, ZString* nonce, ZByteArray* salt, uint32_t* iterations);

// The client-final-message "c=...,r=...,p=..."; empty on refusal. When
// expectedSignature is given it receives base64(ServerSignature). The
// password is wiped.
ZString ScramClientFinal(ZString* password, const ZString& clientFirstBare, const ZString& serverFirst,
                         const ZString& serverNonce, const ZByteArray& salt, uint32_t iterations,
                         const ZString& gs2Header, ZString* expectedSignature);
ZString ScramBuildClientFinal(ZString* password, const ZString& clientFirstBare, const ZString& serverFirst,
                              const ZString& serverNonce, const ZByteArray& salt, uint32_t iterations,
                              const ZString& gs2Header);

// Whether serverFinal carries the signature these inputs expect ("v=" value up
// to the first ',' compared in constant time). An "e=" reply verifies false.
bool ScramVerifyServerFinal(const ZString& serverFinal, ZString* password, const ZString& clientFirstBare,
                            const ZString& serverFirst, const ZString& serverNonce, const ZByteArray& salt,
                            uint32_t iterations, const ZString& gs2Header);

// The value of "v=" up to the first ',' or the end; false when the text is
// not longer than two characters or does not begin "v=".
bool ScramServerFinalVerifier(const ZString& serverFinal, ZString* verifier);

// Base64 of n bytes into *out (and returned); empty for null or n <= 0. The
// temporary copy of the bytes is wiped (nonces and proofs pass through here).
ZString Base64EncodeBytes(ZString* out, const uint8_t* bytes, int n);
// Standard base64 with padding; whitespace ignored. Invalid text gives the
// empty array, indistinguishable from a valid empty result.
ZByteArray Base64DecodeString(const ZString& text);

}  // namespace zulvar

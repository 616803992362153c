// SCRAM-SHA-256 client steps. The exchange in RFC 5802 terms:
//   client-first-bare    n=<saslname>,r=<client nonce>
//   server-first         r=<server nonce>,s=<base64 salt>,i=<iterations>
//   client-final         c=<base64 gs2 header>,r=<server nonce>,p=<base64 proof>
//   server-final         v=<base64 server signature>[,...]
// SaltedPassword = PBKDF2-HMAC-SHA-256(password, salt, i)
// ClientKey = HMAC(SaltedPassword, "Client Key"), StoredKey = SHA-256(ClientKey)
// AuthMessage = client-first-bare "," server-first "," client-final-without-proof
// ClientProof = ClientKey XOR HMAC(StoredKey, AuthMessage)
// ServerSignature = HMAC(HMAC(SaltedPassword, "Server Key"), AuthMessage)
#include "ZClasses/DB/Auth/ZScram.h"

#include "ZClasses/Core/ZBase64.h"
#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZHmac.h"
#include "ZClasses/Crypto/ZPbkdf2.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// Wipe runs first, while the text is still there to overwrite. A null pointer or a null string is
// left alone, so callers can pass an optional password straight through.
void WipeText(ZString* text) {
  if (text && !text->IsNull()) {
    text->Wipe();
    text->Clear();
  }
}

// The decimal number at the start of s; characters after the digits are
// ignored and values beyond 32 bits saturate.
uint32_t LeadingDecimal(const ZString& s) {
  // The 64-bit accumulator cannot overflow, because the limit is tested after each digit.
  // "4294967296" reaches 429496729 * 10 + 6, one past the limit, and returns 4294967295. Text with
  // no leading digit gives 0.
  uint64_t v = 0;
  for (int i = 0; i < s.Length(); ++i) {
    char c = s.At(i);
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// Both bounds are inclusive. The server picks the count and PBKDF2 work grows in step with it, so
// the upper bound caps the time one login can take.
bool IterationsAllowed(uint32_t iterations) {
  return iterations >= kScramMinIterations && iterations <= kScramMaxIterations;
}

}  // namespace

ZString ScramClientFirstBare(const ZString& user, const ZString& nonce) {
  ZString out("n=");
  // A comma would end the attribute and an equals sign starts an escape, so both are escaped in
  // the name. One pass keeps the added "=" from being escaped again: user "a,b=c" gives
  // "n=a=2Cb=3Dc".
  for (int i = 0; i < user.Length(); ++i) {
    char c = user.Data()[i];
    if (c == ',') {
      out.AppendCStr("=2C");
    } else if (c == '=') {
      out.AppendCStr("=3D");
    } else {
      out.AppendChar(c);
    }
  }
  out.AppendCStr(",r=");
  out.Append(nonce);
  return out;
}

bool ScramParseServerFirst(const ZString& serverFirst, ZString* nonce, ZByteArray* salt, uint32_t* iterations) {
  const char* p = serverFirst.Data();
  int n = serverFirst.Length();
  ZString r, s, it;
  int pos = 0;
  if (n == 0) return false;
  // The bound is inclusive so that a trailing comma yields one last empty attribute, which is
  // refused. In "r=ab,s=QQ==,i=4096" the attributes span 0 to 4, 5 to 11 and 12 to 18; only the
  // second character must be "=", so the salt keeps its padding.
  while (pos <= n) {
    int end = pos;
    while (end < n && p[end] != ',') ++end;
    // Each attribute is "<letter>=<value>"; an empty one or one without '='
    // means the message is not what the server should send.
    if (end - pos < 2 || p[pos + 1] != '=') return false;
    ZString value(p + pos + 2, end - pos - 2);
    if (p[pos] == 'r') r = value;
    else if (p[pos] == 's') s = value;
    else if (p[pos] == 'i') it = value;
    if (end >= n) break;
    pos = end + 1;
  }
  if (r.IsEmpty() || s.IsEmpty() || it.IsEmpty()) return false;
  uint32_t count = LeadingDecimal(it);
  if (!IterationsAllowed(count)) return false;
  // A failed decode comes back as an empty array, so the size test covers malformed and empty
  // salts alike.
  ZByteArray decoded = Base64DecodeString(s);
  if (decoded.Size() < 1) return false;
  // Outputs are written only once every check has passed, so a refusal leaves the caller's values
  // as they were. Null outputs are skipped.
  if (nonce) *nonce = r;
  if (salt) *salt = decoded;
  if (iterations) *iterations = count;
  return true;
}

// Returns an empty string on failure and wipes the caller's password on every path, so a second
// derivation needs its own copy. serverFirst must be the message exactly as received, since both
// sides compute their HMACs over the same text.
ZString ScramClientFinal(ZString* password, const ZString& clientFirstBare, const ZString& serverFirst,
                         const ZString& serverNonce, const ZByteArray& salt, uint32_t iterations,
                         const ZString& gs2Header, ZString* expectedSignature) {
  ZString result;
  if (!IterationsAllowed(iterations) || salt.Size() < 1) {
    WipeText(password);
    return result;
  }
  uint8_t salted[kScramKeyBytes];
  uint8_t clientKey[kScramKeyBytes];
  uint8_t storedKey[kScramKeyBytes];
  uint8_t clientSignature[kScramKeyBytes];
  uint8_t proof[kScramKeyBytes];
  uint8_t serverKey[kScramKeyBytes];
  uint8_t serverSignature[kScramKeyBytes];
  // pw points into the password's own buffer and must not be used after the WipeText below. A null
  // password is derived as an empty one.
  const char* pw = password ? password->Data() : "";
  int pwLength = password ? password->Length() : 0;
  bool derived = Pbkdf2HmacSha256(pw, pwLength, salt.Data(), salt.Size(), static_cast<int>(iterations), salted,
                                  kScramKeyBytes);
  WipeText(password);
  if (derived) {
    static const char kClientKey[] = "Client Key";
    static const char kServerKey[] = "Server Key";
    // The - 1 drops the terminating zero: the label is 10 bytes, not the 11 of the array.
    HmacSha256(salted, kScramKeyBytes, kClientKey, sizeof kClientKey - 1, clientKey);
    Sha256(clientKey, kScramKeyBytes, storedKey);

    // The default header says no channel binding and encodes to "biws", so the message then starts
    // with "c=biws".
    ZString header = gs2Header.IsEmpty() ? ZString("n,,") : gs2Header;
    ZString headerText;
    Base64EncodeBytes(&headerText, reinterpret_cast<const uint8_t*>(header.Data()), header.Length());
    ZString withoutProof("c=");
    withoutProof.Append(headerText);
    withoutProof.AppendCStr(",r=");
    withoutProof.Append(serverNonce);

    ZString authMessage(clientFirstBare);
    authMessage.AppendChar(',');
    authMessage.Append(serverFirst);
    authMessage.AppendChar(',');
    authMessage.Append(withoutProof);

    HmacSha256(storedKey, kScramKeyBytes, authMessage.Data(), authMessage.Length(), clientSignature);
    // The server, holding only the stored key, undoes this XOR with its own signature and hashes
    // the result to check it.
    for (int i = 0; i < kScramKeyBytes; ++i) proof[i] = clientKey[i] ^ clientSignature[i];
    if (expectedSignature) {
      HmacSha256(salted, kScramKeyBytes, kServerKey, sizeof kServerKey - 1, serverKey);
      HmacSha256(serverKey, kScramKeyBytes, authMessage.Data(), authMessage.Length(), serverSignature);
      Base64EncodeBytes(expectedSignature, serverSignature, kScramKeyBytes);
    }
    ZString proofText;
    Base64EncodeBytes(&proofText, proof, kScramKeyBytes);
    // An empty proof means the encoding failed; result then stays empty, which callers read as
    // failure.
    if (!proofText.IsEmpty() && !withoutProof.IsEmpty()) {
      result = withoutProof;
      result.AppendCStr(",p=");
      result.Append(proofText);
    }
    WipeText(&proofText);
    WipeText(&authMessage);
  }
  // Reached whether or not the derivation succeeded, so no key material stays on the stack.
  SecureZero(salted, sizeof salted);
  SecureZero(clientKey, sizeof clientKey);
  SecureZero(storedKey, sizeof storedKey);
  SecureZero(clientSignature, sizeof clientSignature);
  SecureZero(proof, sizeof proof);
  SecureZero(serverKey, sizeof serverKey);
  SecureZero(serverSignature, sizeof serverSignature);
  return result;
}

ZString ScramBuildClientFinal(ZString* password, const ZString& clientFirstBare, const ZString& serverFirst,
                              const ZString& serverNonce, const ZByteArray& salt, uint32_t iterations,
                              const ZString& gs2Header) {
  return ScramClientFinal(password, clientFirstBare, serverFirst, serverNonce, salt, iterations, gs2Header,
                          nullptr);
}

// Takes the text between "v=" and the first comma or the end: "v=abc,x" gives "abc". Any other
// start, such as an error attribute, returns false and leaves verifier untouched.
bool ScramServerFinalVerifier(const ZString& serverFinal, ZString* verifier) {
  if (serverFinal.Length() <= 2 || serverFinal.At(0) != 'v' || serverFinal.At(1) != '=') return false;
  int end = 2;
  while (end < serverFinal.Length() && serverFinal.At(end) != ',') ++end;
  *verifier = ZString(serverFinal.Data() + 2, end - 2);
  return true;
}

bool ScramVerifyServerFinal(const ZString& serverFinal, ZString* password, const ZString& clientFirstBare,
                            const ZString& serverFirst, const ZString& serverNonce, const ZByteArray& salt,
                            uint32_t iterations, const ZString& gs2Header) {
  ZString verifier;
  // The cheap checks come before the costly derivation. This exit wipes the password itself
  // because ScramClientFinal, which otherwise does so, is not reached.
  if (!IterationsAllowed(iterations) || salt.Size() < 1 || !ScramServerFinalVerifier(serverFinal, &verifier)) {
    WipeText(password);
    return false;
  }
  ZString expected;
  ZString final = ScramClientFinal(password, clientFirstBare, serverFirst, serverNonce, salt, iterations,
                                   gs2Header, &expected);
  // A server message of "v=,x" gives an empty verifier, which would equal the empty expected text
  // left by a failed derivation; the test on final rules that out. Lengths are compared first
  // because the comparison covers expected.Length() bytes of both.
  bool same = !final.IsEmpty() && verifier.Length() == expected.Length() &&
              ConstantTimeEqual(verifier.Data(), expected.Data(), expected.Length());
  WipeText(&final);
  WipeText(&expected);
  WipeText(&verifier);
  return same;
}

ZString Base64EncodeBytes(ZString* out, const uint8_t* bytes, int n) {
  ZString text;
  if (bytes && n > 0) {
    // The copy may hold a proof or signature, so it is wiped after encoding. A copy of the wrong
    // size leaves the text empty.
    ZByteArray copy(bytes, n);
    if (copy.Size() == n) text = Base64Encode(copy);
    copy.Wipe();
  }
  if (out) *out = text;
  return text;
}

ZByteArray Base64DecodeString(const ZString& text) {
  ZByteArray out;
  if (text.IsEmpty()) return out;
  // A fresh array is returned so that nothing a failed decode left in out reaches the caller.
  if (!Base64Decode(&out, text)) return ZByteArray();
  return out;
}

}  // namespace zulvar

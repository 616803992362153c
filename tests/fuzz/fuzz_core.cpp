// Runtime core on arbitrary bytes: base64 decoding, UTF-8 / UTF-16
// conversion and the command-line splitter must never crash, and each keeps
// its round-trip property.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Core/ZBase64.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZCommandLine.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Core/ZWString.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  ZString text(reinterpret_cast<const char*>(data), static_cast<int>(size));

  // Base64: whatever decodes re-encodes to a text that decodes the same.
  ZByteArray bytes;
  if (Base64Decode(&bytes, text)) {
    if (bytes.Size() != Base64DecodedLength(text.Data())) std::abort();
    ZString again = Base64Encode(bytes);
    ZByteArray back;
    if (!Base64Decode(&back, again) || back.Size() != bytes.Size() ||
        std::memcmp(back.Data(), bytes.Data(), static_cast<size_t>(bytes.Size())) != 0)
      std::abort();
  }
  ZString enc = Base64EncodeBytes(data, static_cast<int>(size));
  ZByteArray dec;
  if (size > 0 && (!Base64Decode(&dec, enc) || dec.Size() != static_cast<int>(size) ||
                   std::memcmp(dec.Data(), data, size) != 0))
    std::abort();

  // UTF-8 -> UTF-16 -> UTF-8 gives well-formed UTF-8 that survives another
  // round unchanged.
  ZWString wide;
  text.ToUtf16(&wide);
  ZString narrow = wide.ToUtf8();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(narrow.Data());
  unsigned left = static_cast<unsigned>(narrow.Length());
  while (left > 0) {
    int n = Utf8SequenceLength(p, left);
    if (n <= 0) std::abort();
    p += n;
    left -= static_cast<unsigned>(n);
  }
  ZWString wide2;
  narrow.ToUtf16(&wide2);
  if (wide2.Length() != wide.Length() || wide2.Compare(wide.Data()) != 0) std::abort();

  // UTF-16 from raw bytes (odd lengths and lone surrogates included).
  std::vector<char16_t> units(size / 2 + 1, 0);
  std::memcpy(units.data(), data, size / 2 * 2);
  ZString fromUnits;
  Utf16ToUtf8(&fromUnits, units.data(), static_cast<unsigned>(size));

  // The splitter: counting and filling agree.
  int64_t total = 0;
  int argc = SplitCommandLine(text.Data(), nullptr, nullptr, &total);
  std::vector<char*> argv(static_cast<size_t>(argc) + 1);
  std::vector<char> buf(static_cast<size_t>(total));
  int64_t total2 = 0;
  if (SplitCommandLine(text.Data(), argv.data(), buf.data(), &total2) != argc || total2 != total) std::abort();
  return 0;
}

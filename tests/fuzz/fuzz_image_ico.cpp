// Fuzz target for ZIcoFile: any input parses or fails cleanly; a parsed one
// gives each entry's bytes inside the file, decodes each entry to nothing or
// to whole RGBA pixels, and serialises to exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Image/ZIcoFile.h"
#include "fuzz_image_checks.h"

using namespace zulvar;

namespace {

// Entries decoded per input: a directory of 256 entries that all point at
// the same large image would otherwise decode it 256 times.
constexpr int kMaxDecodedEntries = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kFuzzMaxInput) return 0;
  ZIcoFile f;
  const bool ok = FuzzParse(f, data, size);
  if (ok) {
    const ZByteArray out = f.Serialize();
    if (static_cast<size_t>(out.Size()) != size || std::memcmp(out.Data(), data, size) != 0) std::abort();
    for (int i = 0; i < f.ImageCount(); i++) {
      IcoEntry e;
      if (!f.GetEntry(i, &e) || e.width < 1 || e.width > 256 || e.height < 1 || e.height > 256) std::abort();
      const ZByteArray bytes = f.GetEntryData(i);
      if (bytes.Size() != 0 && static_cast<uint32_t>(bytes.Size()) != e.bytes) std::abort();
      if (i < kMaxDecodedEntries && f.DecodeEntry(i).Size() % 4 != 0) std::abort();
    }
    IcoEntry e;
    if (f.GetEntry(f.ImageCount(), &e)) std::abort();
  }
  FuzzDescribeAndReparse(f, ok);
  return 0;
}

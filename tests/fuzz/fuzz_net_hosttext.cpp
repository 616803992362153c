// Fuzzes the host-name texts: ParseIPv6 against the system's inet_pton (texts
// without a zone and without leading zeros in a dotted tail, where the two
// are meant to agree), and IdnaToAscii for memory safety and an ASCII-only
// result.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZClasses/Net/ZHostName.h"
#include "ZClasses/Net/ZIPv6Text.h"

namespace {

// The system parser refuses "01" in a dotted part; ours accepts it.
bool HasDottedLeadingZero(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    bool start = i == 0 || s[i - 1] == '.' || s[i - 1] == ':';
    if (start && s[i] == '0' && s[i + 1] >= '0' && s[i + 1] <= '9') {
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j < s.size() && s[j] == '.') return true;
      if (i > 0 && s[i - 1] == '.') return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string s(reinterpret_cast<const char*>(data), size);
  s = s.c_str();  // up to the first zero byte, as the callers see it
  zulvar::ZByteArray ours = zulvar::ParseIPv6(s.c_str());
  if (ours.Size() != 0 && ours.Size() != 16) abort();
  if (s.find('%') == std::string::npos && !HasDottedLeadingZero(s)) {
    unsigned char sys[16];
    bool want = inet_pton(AF_INET6, s.c_str(), sys) == 1;
    if (want != (ours.Size() == 16)) abort();
    if (want && std::memcmp(sys, ours.Data(), 16) != 0) abort();
  }
  zulvar::ZString ascii = zulvar::IdnaToAscii(s.c_str());
  for (int i = 0; i < ascii.Length(); ++i) {
    if (static_cast<uint8_t>(ascii.Data()[i]) >= 0x80) abort();
  }
  return 0;
}

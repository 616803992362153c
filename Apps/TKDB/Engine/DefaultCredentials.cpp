#include "TKDB/Engine/DefaultCredentials.h"

namespace {
// The setting's value: TDengine's factory password.
constexpr char kTdengineDefaultPassword[] = "plumvine";
}  // namespace

zulvar::ZString TdengineDefaultPassword() {
  return zulvar::ZString(kTdengineDefaultPassword, static_cast<int>(sizeof kTdengineDefaultPassword - 1));
}

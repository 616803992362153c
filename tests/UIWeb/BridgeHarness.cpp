#include "BridgeHarness.h"

#include <gtest/gtest.h>

namespace ztest {

std::string DecodeDeliveryScript(const std::string& script) {
  static const std::string kPrefix = "window.__zulvarRecv(JSON.parse(\"";
  static const std::string kSuffix = "\"))";
  if (script.compare(0, kPrefix.size(), kPrefix) != 0 || script.size() < kPrefix.size() + kSuffix.size() ||
      script.compare(script.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return "";
  }
  std::string body = script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
  std::string out;
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'u': out += static_cast<char>(std::stoi(body.substr(i + 1, 4), nullptr, 16)); i += 4; break;
      default: out += e;
    }
  }
  return out;
}

BridgeHarness::BridgeHarness() {
  zulvar::ZHeadlessWebEngine::Install();
  shell_ = new zulvar::ZWebView();
  EXPECT_TRUE(shell_->Create(reinterpret_cast<zulvar::ZUIWindow*>(&window_)));
  engine_ = zulvar::ZHeadlessWebEngine::Current();
  engine_->SetScriptObserver(OnScript, this);
}

BridgeHarness::~BridgeHarness() { delete shell_; }

void BridgeHarness::OnScript(const char* script, void* user) {
  static_cast<BridgeHarness*>(user)->answers_.push_back(DecodeDeliveryScript(script));
}

void BridgeHarness::Post(const std::string& message) { engine_->PostMessageFromPage(message.c_str()); }

void BridgeHarness::Pump(int ms) { engine_->Pump(ms); }

}  // namespace ztest

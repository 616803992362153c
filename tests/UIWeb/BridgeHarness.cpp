/*
 * Drives a web shell with no real browser: Post feeds a message in through the headless engine,
 * and scripts the engine observes return through OnScript, decoded into answers_.
 */
#include "BridgeHarness.h"

#include <gtest/gtest.h>

namespace ztest {

BridgeHarness::BridgeHarness() {
  zulvar::ZHeadlessWebEngine::Install();
  shell_ = new zulvar::ZWebView();
  EXPECT_TRUE(shell_->Create(reinterpret_cast<zulvar::ZUIWindow*>(&window_)));
  engine_ = zulvar::ZHeadlessWebEngine::Current();
  // The engine keeps this raw pointer, so the harness must stay at one address.
  engine_->SetScriptObserver(OnScript, this);
}

BridgeHarness::~BridgeHarness() { delete shell_; }

void BridgeHarness::OnScript(const char* script, void* user) {
  static_cast<BridgeHarness*>(user)->answers_.push_back(DecodeDeliveryScript(script));
}

void BridgeHarness::Post(const std::string& message) { engine_->PostMessageFromPage(message.c_str()); }

void BridgeHarness::Pump(int ms) { engine_->Pump(ms); }

}  // namespace ztest

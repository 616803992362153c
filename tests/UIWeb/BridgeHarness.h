// A web shell on the headless engine, collecting the answers the page would
// receive (decoded from the delivery scripts).
#pragma once

#include <string>
#include <vector>

#include "ZulvarUI/UIWeb/ZHeadlessWebEngine.h"
#include "ZulvarUI/UIWeb/ZWebView.h"
#include "support/ZDeliveryScript.h"

namespace ztest {

class BridgeHarness {
 public:
  BridgeHarness();
  ~BridgeHarness();

  zulvar::ZWebView& shell() { return *shell_; }
  zulvar::ZHeadlessWebEngine* engine() { return engine_; }
  // Sends a request text as the page would.
  void Post(const std::string& message);
  // Runs what other threads posted to the UI thread, waiting up to ms.
  void Pump(int ms);
  // Answers received so far, in order.
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  static void OnScript(const char* script, void* user);

  zulvar::ZWebView* shell_;
  zulvar::ZHeadlessWebEngine* engine_ = nullptr;
  std::vector<std::string> answers_;
  int window_ = 0;  // stands in for the native window
};

}  // namespace ztest

// x509-limbo, the published chain-validation suite: every SERVER case runs
// through VerifyChainWithAnchor with each trusted certificate as anchor,
// the peer certificate followed by the untrusted intermediates in the file's
// order. Where our answer differs from limbo's, the case is pinned below
// with the reason; anything else that differs is a fault.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZCertStore.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

// Cases where we answer otherwise than limbo expects, by design.
const std::map<std::string, const char*> kPinned = {
#include "limbo_pinned.inc"
};

// Cases limbo expects to succeed that the single-anchor driver refuses (the
// chain reaches a trusted root before its end) and the store accepts.
const std::set<std::string> kStoreRescues = {
#include "limbo_store.inc"
};

}  // namespace

TEST(CertLimbo, ServerCasesMatchOrArePinned) {
  const std::string file = VectorsDir() + "/x509-limbo/limbo.json";
  ASSERT_TRUE(ztest::FileExists(file)) << file;
  std::string out;
  ASSERT_EQ(ztest::RunPython(ztest::TestScript("X509/limbo_cases.py"), {file}, &out), 0) << out.substr(0, 400);
  std::istringstream lines(out);
  std::string line;
  int cases = 0, agree = 0, pinnedSeen = 0, storeRescues = 0;
  std::map<std::string, bool> seen;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string id, expected, time, host, n;
    w >> id >> expected >> time >> host >> n;
    std::vector<Bytes> trusted(std::stoi(n));
    for (auto& t : trusted) {
      std::string h;
      w >> h;
      t = Unhex(h);
    }
    w >> n;
    std::vector<Bytes> untrusted(std::stoi(n));
    for (auto& u : untrusted) {
      std::string h;
      w >> h;
      u = Unhex(h);
    }
    std::string peerHex;
    w >> peerHex;
    std::vector<Bytes> chain{Unhex(peerHex)};
    chain.insert(chain.end(), untrusted.begin(), untrusted.end());
    std::vector<const uint8_t*> ptrs;
    std::vector<int32_t> lens;
    for (const auto& c : chain) {
      ptrs.push_back(c.data());
      lens.push_back(int32_t(c.size()));
    }
    if (host == "-") host.clear();
    bool ok = false;
    ZCertFailure firstWhy = kCertOk;
    ZCertStore store;
    for (const auto& t : trusted) {
      ZCertPublicKey anchor;
      memset(&anchor, 0, sizeof anchor);
      if (!ParseCertPublicKey(t.data(), int32_t(t.size()), &anchor)) continue;
      store.Add(&anchor);
      ZCertFailure why = kCertOk;
      if (VerifyChainWithAnchor(ptrs.data(), lens.data(), int32_t(chain.size()), &anchor,
                                reinterpret_cast<const uint8_t*>(host.data()), int32_t(host.size()),
                                reinterpret_cast<const uint8_t*>(time.data()), &why))
        ok = true;
      else if (firstWhy == kCertOk)
        firstWhy = why;
    }
    // The store also accepts a chain that reaches an anchor before its last
    // certificate; it must never accept less than the single-anchor driver.
    const bool viaStore = store.VerifyChain(ptrs.data(), lens.data(), int32_t(chain.size()),
                                            reinterpret_cast<const uint8_t*>(host.data()), int32_t(host.size()),
                                            reinterpret_cast<const uint8_t*>(time.data()));
    store.Free();
    if (ok) {
      EXPECT_TRUE(viaStore) << id;
    }
    if (viaStore != ok) {
      ++storeRescues;
      EXPECT_TRUE(kStoreRescues.count(id)) << id << ": the store accepts a leading part of the chain";
    }
    ++cases;
    const bool want = expected == "SUCCESS";
    auto pin = kPinned.find(id);
    if (pin != kPinned.end()) {
      ++pinnedSeen;
      EXPECT_NE(ok, want) << id << " is pinned (" << pin->second << ") but now agrees with limbo";
    } else if (ok == want) {
      ++agree;
    } else {
      ADD_FAILURE() << id << ": ours " << (ok ? "accepts" : "refuses") << ", limbo expects " << expected
                    << (ok ? "" : std::string(" (") + CertFailureText(firstWhy) + ")");
    }
  }
  printf("x509-limbo: %d SERVER cases, %d agree, %d pinned differences; the store accepts %d more\n", cases, agree,
         pinnedSeen, storeRescues);
  EXPECT_EQ(storeRescues, int(kStoreRescues.size()));
  EXPECT_EQ(cases, 197);
  EXPECT_EQ(pinnedSeen, int(kPinned.size()));
}

// Runs requests through `zdev bridge --sequential` with a private home
// folder (the store and secrets live under it) and returns one answer line
// per request, each awaited before the next is sent. The bridge tests of
// each engine family share it.
#pragma once

#include <string>
#include <vector>

namespace ztest {

std::vector<std::string> RunBridge(const std::string& home, const std::vector<std::string>& requests);

}  // namespace ztest

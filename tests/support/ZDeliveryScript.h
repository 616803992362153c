// The answer text inside a delivery script, the way the web shell hands an
// answer to the page: window.__zulvarRecv(JSON.parse("...")) with the text
// escaped (\t \n \r \" \\ and \uXXXX for control bytes).
#pragma once

#include <string>

namespace ztest {

// The answer text carried by a delivery script, or "" when it is not one.
inline std::string DecodeDeliveryScript(const std::string& script) {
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

}  // namespace ztest

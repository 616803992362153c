// The four pseudo-header fields of an HTTP/2 request, for the tests and the
// fuzz target that submit requests to the connection engine directly.
#pragma once

#include <string>
#include <vector>

#include "ZClasses/Http/ZHttp2Header.h"

namespace httptest {

inline std::vector<zulvar::ZHttp2Header> Http2RequestFields(const char* method, const char* scheme,
                                                            const std::string& authority, const char* path) {
  std::vector<zulvar::ZHttp2Header> f(4);
  f[0].name = ":method";
  f[0].value = method;
  f[1].name = ":scheme";
  f[1].value = scheme;
  f[2].name = ":authority";
  f[2].value = authority.c_str();
  f[3].name = ":path";
  f[3].value = path;
  return f;
}

}  // namespace httptest

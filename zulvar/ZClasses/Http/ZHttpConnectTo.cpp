// The connect-to override table: lines "host\tport\tconnect host\tconnect
// port" that send a request's connection elsewhere while the request keeps
// its own Host. An empty host or port 0 matches any; an empty connect host or
// connect port 0 keeps the requested one.
#include <cstring>

#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpResponseHead.h"

namespace zulvar {

bool ZHttpClient::LookupConnectTo(const char* host, uint16_t port, ZString* outHost, uint16_t* outPort) const {
  if (!host) return false;
  const char* p = options.connectTo.Data();
  int length = options.connectTo.Length();
  int pos = 0;
  while (pos < length) {
    int end = pos;
    while (end < length && p[end] != '\n') end++;
    // Up to four TAB-separated fields of this line.
    int starts[4], ends[4], fields = 0, f = pos;
    while (fields < 4) {
      int e = f;
      while (e < end && p[e] != '\t') e++;
      starts[fields] = f;
      ends[fields] = e;
      fields++;
      if (e >= end) break;
      f = e + 1;
    }
    pos = end + 1;
    if (fields < 4) continue;
    auto number = [&](int i) {
      long v = 0;
      for (int k = starts[i]; k < ends[i]; k++) {
        if (p[k] < '0' || p[k] > '9' || v > 65535) return 0L;
        v = v * 10 + (p[k] - '0');
      }
      return v > 65535 ? 0L : v;
    };
    int hostLength = ends[0] - starts[0];
    bool hostMatch = hostLength == 0 || (hostLength == static_cast<int>(std::strlen(host)) &&
                                         HasHeaderPrefix(p + starts[0], hostLength, host));
    long linePort = number(1);
    if (!hostMatch || (linePort != 0 && linePort != port)) continue;
    *outHost = ends[2] > starts[2] ? ZString(p + starts[2], ends[2] - starts[2]) : ZString(host);
    long toPort = number(3);
    *outPort = toPort != 0 ? static_cast<uint16_t>(toPort) : port;
    return true;
  }
  return false;
}

}  // namespace zulvar

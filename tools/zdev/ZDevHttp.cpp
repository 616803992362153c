// zdev http [--max-body N] [--output FILE] METHOD URL [BODY]: one request
// through ZHttpLite, as the HTTP-based database clients send them. URL is
// http://HOST[:PORT][/PATH] (HOST a name, an IPv4 literal or a bracketed IPv6
// literal). Prints the status code, the response headers one per line, an
// empty line and the body as received (chunked bodies joined). --max-body
// sets the client's cap on the bytes received for the response (default
// 16 MiB); --output streams the body into FILE as it arrives (so a body needs
// no memory of its size) and prints only status and headers. Exit 0 on a
// response of any status; 1 with the error text on standard error when there
// is none.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Net/ZHostName.h"
#include "ZClasses/Net/ZHttpLite.h"

using namespace zulvar;

namespace {

constexpr int kTimeoutMs = 5000;

struct Url {
  ZString host;
  uint16_t port = 80;
  ZString path;
};

bool ParseUrl(const char* text, Url* out) {
  const char* prefix = "http://";
  if (std::strncmp(text, prefix, std::strlen(prefix)) != 0) return false;
  const char* p = text + std::strlen(prefix);
  const char* hostEnd;
  const char* after;
  if (*p == '[') {
    hostEnd = std::strchr(p, ']');
    if (!hostEnd) return false;
    ++hostEnd;  // the brackets stay: ZTcpClient reads them as an IPv6 literal
    after = hostEnd;
  } else {
    hostEnd = p;
    while (*hostEnd && *hostEnd != ':' && *hostEnd != '/') ++hostEnd;
    after = hostEnd;
  }
  if (hostEnd == p) return false;
  out->host = ZString(p, static_cast<int>(hostEnd - p));
  if (*after == ':') {
    char* end = nullptr;
    long port = std::strtol(after + 1, &end, 10);
    if (end == after + 1 || port <= 0 || port > 65535 || (*end && *end != '/')) return false;
    out->port = static_cast<uint16_t>(port);
    after = end;
  }
  out->path = *after ? ZString(after) : ZString("/");
  return *after == 0 || *after == '/';
}

bool WriteToFile(void* context, const uint8_t* data, uint32_t len) {
  return std::fwrite(data, 1, len, static_cast<std::FILE*>(context)) == len;
}

bool ParseCount(const char* text, uint64_t* out) {
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (*end || v == 0 || v == ~0ULL) return false;
  *out = v;
  return true;
}

int Fail(const char* text) {
  std::fprintf(stderr, "zdev http: %s\n", text);
  return 1;
}

}  // namespace

int ZDevHttp(int argc, char** argv) {
  uint64_t maxBody = 0;
  const char* output = nullptr;
  int a = 1;
  bool usage = false;
  while (a < argc && std::strncmp(argv[a], "--", 2) == 0) {
    if (std::strcmp(argv[a], "--max-body") == 0 && a + 1 < argc) {
      if (!ParseCount(argv[a + 1], &maxBody)) return Fail("--max-body needs a byte count above 0");
    } else if (std::strcmp(argv[a], "--output") == 0 && a + 1 < argc) {
      output = argv[a + 1];
    } else {
      usage = true;
      break;
    }
    a += 2;
  }
  int rest = argc - a;
  if (usage || rest < 2 || rest > 3) {
    std::fputs("usage: zdev http [--max-body N] [--output FILE] METHOD URL [BODY]\n", stderr);
    return 2;
  }
  argv += a - 1;
  argc = rest + 1;
  Url url;
  if (!ParseUrl(argv[2], &url)) return Fail("URL must be http://HOST[:PORT][/PATH]");
  ZString host = url.host.At(0) == '[' ? url.host : HostToAscii(url.host);
  if (host.IsEmpty()) return Fail("invalid host");
  ZHttpLite http;
  if (maxBody) http.SetMaxResponseBytes(maxBody);
  std::FILE* file = nullptr;
  if (output) {
    file = std::fopen(output, "wb");
    if (!file) return Fail("cannot open the output file");
    http.SetBodySink(&WriteToFile, file);
  }
  if (!http.Connect(host, url.port, kTimeoutMs)) {
    if (file) std::fclose(file);
    return Fail(http.LastError().Data());
  }
  ZHttpLiteResponse r;
  ZByteArray body;
  if (argc == 4) body = ZByteArray(argv[3], static_cast<int>(std::strlen(argv[3])));
  const char* method = argv[1];
  bool ok = std::strcmp(method, "HEAD") == 0 ? http.Head(url.path, &r)
                                             : http.Request(method, url.path, body, nullptr, &r);
  bool closed = !file || std::fclose(file) == 0;
  if (!ok) return Fail(http.LastError().Data());
  if (!closed) return Fail("write failed");
  std::printf("%d\n", r.status);
  // Header lines end in CR LF on the wire; one per output line here.
  const char* h = r.headers.Data();
  int n = r.headers.Length();
  for (int i = 0; i < n; ++i) {
    if (h[i] == '\r' && i + 1 < n && h[i + 1] == '\n') continue;
    std::fputc(h[i], stdout);
  }
  std::fputc('\n', stdout);
  if (r.body.Size() > 0) std::fwrite(r.body.Data(), 1, static_cast<size_t>(r.body.Size()), stdout);
  std::fflush(stdout);
  return 0;
}

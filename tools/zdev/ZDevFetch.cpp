// zdev fetch [--method M] [--data TEXT] [--header LINE]... [--keep-alive] [--http2 | --http2-only]
// [--decode] [--max-body N] [--anchor FILE]... [--insecure] [--pin TEXT]
// [--require-status] [--client-cert FILE --client-key FILE] [--output FILE] URL: one request through
// ZHttpClient on a private event loop, in a coroutine, as the asynchronous
// stack runs it. Prints "HTTP/<version> <status>", the header lines as
// received (one per output line), an empty line and the body. --output
// streams the body into FILE as it arrives instead (memory stays small
// whatever its size; the client's body limit does not apply); without it a
// body over the client's limit (--max-body, else 64 MiB) fails. --decode
// undoes the content codings within that same limit, also with --output
// (the body is then held and decoded in memory, and the file gets the
// decoded body once it is whole); a coding it cannot undo is "error 61",
// never the coded body printed or stored as if decoded. Exit 0 on a
// response of any status; 1 with "error N: reason" (the transfer error
// number and the client's reason) on standard error when there is none; 2
// for a usage error. GET unless --method says
// otherwise, POST when --data is given without --method. For https:
// --anchor adds a trust anchor (PEM or DER, up to 8; one that cannot be read
// or anchors nothing is "error 77" naming the file), --insecure skips
// verification, --pin sets the public-key pins, --require-status asks for a
// good stapled certificate status; a verification failure is "error 60".
// --client-cert (PEM certificates, leaf first, or DER) with --client-key
// (a PEM private key: RSA, P-256, P-384 or Ed25519) authenticates the
// client; either one alone, or a file that does not read, is a usage error.
// --http2 offers HTTP/2 by ALPN and uses it when the server picks it (the
// version line then reads "HTTP/2"); --http2-only speaks HTTP/2 on every TLS
// connection without asking.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ZClasses/Async/ZPrivateLoop.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpClientKey.h"
#include "ZClasses/Http/ZHttpTrustAnchor.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"

using namespace zulvar;

namespace {

constexpr uint32_t kTimeoutMs = 30000;
constexpr uint32_t kStackBytes = 262144;

struct Fetch {
  const char* method = nullptr;
  const char* data = nullptr;
  const char* url = nullptr;
  bool keepAlive = false;
  int http2Mode = 0;
  bool decode = false;
  int64_t maxBody = 0;
  const char* headers[64];
  int headerCount = 0;
  ZByteArray anchors[8];
  int anchorCount = 0;
  bool insecure = false;
  const char* pin = nullptr;
  bool requireStatus = false;
  ZByteArray clientChain;
  ZTlsClientKey clientKey = {};
  bool hasClientCertificate = false;
  std::FILE* output = nullptr;  // --output: the body goes here
  bool writeFailed = false;
  // Results.
  bool ok = false;
  int error = 0;
  ZString errorText;
  bool badHeader = false;
  ZHttpResponse response;
};

bool WriteBody(const uint8_t* bytes, int length, void* user) {
  auto* f = static_cast<Fetch*>(user);
  if (std::fwrite(bytes, 1, static_cast<size_t>(length), f->output) == static_cast<size_t>(length)) return true;
  f->writeFailed = true;
  return false;
}

void RunFetch(ZEventLoop* loop, void* arg) {
  auto* f = static_cast<Fetch*>(arg);
  std::unique_ptr<ZHttpClient> client(new ZHttpClient(loop));
  client->options.keepAlive = f->keepAlive ? 1 : 0;
  client->options.http2Mode = f->http2Mode;
  client->options.decodeContent = f->decode ? 1 : 0;
  client->options.maxBodyBytes = f->maxBody;
  for (int i = 0; i < f->anchorCount; i++) client->options.trustAnchors[i] = f->anchors[i];
  client->options.trustAnchorCount = f->anchorCount;
  client->options.skipVerify = f->insecure ? 1 : 0;
  if (f->pin) client->options.pinnedPublicKeys = ZString(f->pin);
  client->options.requireCertStatus = f->requireStatus ? 1 : 0;
  if (f->hasClientCertificate) {
    client->SetClientCertificate(f->clientChain.Data(), f->clientChain.Size(), f->clientKey);
    f->clientKey.Wipe();
  }
  for (int i = 0; i < f->headerCount; i++) {
    if (!client->AddHeader(f->headers[i])) f->badHeader = true;
  }
  // The codings are undone only for a body held in memory, so --decode
  // keeps the body (within the limit) and writes it once decoded.
  if (f->output && !f->decode) {
    client->options.onData = WriteBody;
    client->options.callbackUser = f;
  }
  if (!f->badHeader) {
    const char* method = f->method ? f->method : (f->data ? "POST" : "GET");
    int length = f->data ? static_cast<int>(std::strlen(f->data)) : 0;
    f->ok = client->Perform(method, f->url, f->data, length, nullptr, nullptr, -1, nullptr, &f->response, kTimeoutMs);
    f->error = client->Results().lastError;
    f->errorText = client->Results().lastErrorText;
    if (f->ok && f->output && f->decode) {
      // The decoded body, held in memory within the limit, goes to the file.
      ZByteArray& body = f->response.body;
      if (body.Size() > 0 && !WriteBody(body.Data(), body.Size(), f)) f->writeFailed = true;
      body = ZByteArray();
    }
  }
}

int Usage() {
  std::fputs("usage: zdev fetch [--method M] [--data TEXT] [--header LINE]... [--keep-alive] [--http2 | --http2-only] "
             "[--decode] [--max-body N] [--anchor FILE]... [--insecure] [--pin TEXT] [--require-status] "
             "[--client-cert FILE --client-key FILE] [--output FILE] URL\n",
             stderr);
  return 2;
}

// The whole file; false when it cannot be read, is empty or holds more than
// 1 MiB (then what was read is wiped: the file may be a private key).
bool ReadSmallFile(const char* path, ZByteArray* out) {
  constexpr int kMax = 1 << 20;
  ZByteArray bytes = ReadWholeFile(path);
  if (bytes.Size() == 0 || bytes.Size() > kMax) {
    bytes.Wipe();
    return false;
  }
  out->Swap(bytes);
  return true;
}

}  // namespace

int ZDevFetch(int argc, char** argv) {
  Fetch f;
  const char* certPath = nullptr;
  const char* keyPath = nullptr;
  const char* outputPath = nullptr;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    bool hasValue = i + 1 < argc;
    if (std::strcmp(a, "--method") == 0 && hasValue) {
      f.method = argv[++i];
    } else if (std::strcmp(a, "--data") == 0 && hasValue) {
      f.data = argv[++i];
    } else if (std::strcmp(a, "--header") == 0 && hasValue) {
      if (f.headerCount == 64) return Usage();
      f.headers[f.headerCount++] = argv[++i];
    } else if (std::strcmp(a, "--keep-alive") == 0) {
      f.keepAlive = true;
    } else if (std::strcmp(a, "--decode") == 0) {
      f.decode = true;
    } else if (std::strcmp(a, "--max-body") == 0 && hasValue) {
      char* end = nullptr;
      long long n = std::strtoll(argv[++i], &end, 10);
      if (!end || *end || n < 0) return Usage();
      f.maxBody = n;
    } else if (std::strcmp(a, "--anchor") == 0 && hasValue) {
      if (f.anchorCount == 8) return Usage();
      const char* path = argv[++i];
      // Refused before any connection, as the client would refuse it: an
      // anchor that anchors nothing must not leave trust to the system.
      ZString why("cannot be read (missing, empty or over 1 MiB)");
      if (!ReadSmallFile(path, &f.anchors[f.anchorCount]) ||
          !CheckTrustAnchor(f.anchors[f.anchorCount].Data(), f.anchors[f.anchorCount].Size(), &why)) {
        std::fprintf(stderr, "error %d: trust anchor %s: %s\n", kHttpErrorBadTrustAnchor, path, why.Data());
        return 1;
      }
      f.anchorCount++;
    } else if (std::strcmp(a, "--insecure") == 0) {
      f.insecure = true;
    } else if (std::strcmp(a, "--http2") == 0) {
      f.http2Mode = 1;
    } else if (std::strcmp(a, "--http2-only") == 0) {
      f.http2Mode = 2;
    } else if (std::strcmp(a, "--pin") == 0 && hasValue) {
      f.pin = argv[++i];
    } else if (std::strcmp(a, "--require-status") == 0) {
      f.requireStatus = true;
    } else if (std::strcmp(a, "--client-cert") == 0 && hasValue) {
      certPath = argv[++i];
    } else if (std::strcmp(a, "--client-key") == 0 && hasValue) {
      keyPath = argv[++i];
    } else if (std::strcmp(a, "--output") == 0 && hasValue) {
      outputPath = argv[++i];
    } else if (a[0] == '-' || f.url) {
      return Usage();
    } else {
      f.url = a;
    }
  }
  if (!f.url || (certPath == nullptr) != (keyPath == nullptr)) return Usage();
  if (certPath) {
    ZByteArray text;
    if (!ReadSmallFile(certPath, &text) || !ReadCertificateChain(text.Data(), text.Size(), &f.clientChain)) {
      std::fprintf(stderr, "zdev fetch: no certificate in %s\n", certPath);
      return 2;
    }
    bool keyRead = ReadSmallFile(keyPath, &text) && ReadClientKeyPem(text.Data(), text.Size(), &f.clientKey);
    text.Wipe();
    if (!keyRead) {
      std::fprintf(stderr, "zdev fetch: no usable private key in %s\n", keyPath);
      return 2;
    }
    f.hasClientCertificate = true;
  }
  if (outputPath) {
    f.output = std::fopen(outputPath, "wb");
    if (!f.output) {
      f.clientKey.Wipe();
      std::fprintf(stderr, "zdev fetch: cannot open %s\n", outputPath);
      return 2;
    }
  }
  bool ran = ZRunOnPrivateLoop(RunFetch, &f, kStackBytes);
  f.clientKey.Wipe();
  bool closed = !f.output || std::fclose(f.output) == 0;
  if (!ran) {
    std::fputs("zdev fetch: out of memory\n", stderr);
    return 1;
  }
  if (f.badHeader) {
    std::fputs("zdev fetch: a header line holds control bytes\n", stderr);
    return 2;
  }
  if (f.writeFailed || !closed) {
    std::fprintf(stderr, "zdev fetch: writing %s failed\n", outputPath);
    return 1;
  }
  if (!f.ok) {
    if (f.errorText.IsEmpty()) {
      std::fprintf(stderr, "error %d\n", f.error);
    } else {
      std::fprintf(stderr, "error %d: %s\n", f.error, f.errorText.Data());
    }
    return 1;
  }
  const ZHttpResponse& r = f.response;
  std::printf("HTTP/%s %d\n", r.httpVersion.Data(), r.status);
  const char* h = r.rawHeaders.Data();
  int n = r.rawHeaders.Length();
  for (int i = 0; i < n; ++i) {
    if (h[i] == '\r' && i + 1 < n && h[i + 1] == '\n') continue;
    std::fputc(h[i], stdout);
  }
  if (n > 0) std::fputc('\n', stdout);
  std::fputc('\n', stdout);
  if (!f.output && r.body.Size() > 0) std::fwrite(r.body.Data(), 1, static_cast<size_t>(r.body.Size()), stdout);
  std::fflush(stdout);
  return 0;
}

// Fuzzes the SOCKS reply checks with an arbitrary proxy byte stream, read the
// way ZAsyncSocket reads it (fixed pieces, then exactly the length the SOCKS5
// reply head announces), and the request builders with arbitrary texts.
// Checks: no read past the input, a success only for a well-formed reply, an
// announced length within the protocol's bounds, builders within their
// buffer and consistent with their own length bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZClasses/Async/ZSocks.h"

using namespace zulvar;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Replies(const uint8_t* data, size_t size, uint8_t mode) {
  size_t at = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    if (size - at < n) return nullptr;
    const uint8_t* p = data + at;
    at += n;
    return p;
  };
  if (mode & 1) {
    const uint8_t* r = take(kSocks4ReplyLen);
    if (!r) return;
    int32_t e = SocksCheck4Reply(r, kSocks4ReplyLen);
    Check(e == kSocksOk ? (r[0] == 0 && r[1] == kSocks4Granted) : e < 0);
    return;
  }
  bool offered = (mode & 2) != 0;
  const uint8_t* m = take(kSocks5MethodReplyLen);
  if (!m) return;
  uint8_t method = 0xEE;
  int32_t e = SocksCheck5Method(m, kSocks5MethodReplyLen, offered, &method);
  if (e != kSocksOk) {
    Check(e < 0);
    return;
  }
  Check(method == kSocks5MethodNone || (offered && method == kSocks5MethodUserPass));
  if (method == kSocks5MethodUserPass) {
    const uint8_t* a = take(kSocks5AuthReplyLen);
    if (!a) return;
    e = SocksCheck5AuthReply(a, kSocks5AuthReplyLen);
    Check(e == kSocksOk ? (a[0] == 1 && a[1] == 0) : e < 0);
    if (e != kSocksOk) return;
  }
  // The reply head grows only by what the check asks for.
  const uint8_t* head = data + at;
  int have = 0, total = 0;
  for (;;) {
    e = SocksCheck5ReplyHead(head, have, &total);
    if (e != kSocksNeedMore) break;
    Check(total > have && total <= kSocks5ReplyHeadLen + 1);
    if (static_cast<size_t>(total) > size - at) return;
    have = total;
  }
  if (e != kSocksOk) {
    Check(e < 0);
    return;
  }
  Check(head[0] == 5 && head[1] == 0 && (head[3] == 1 || head[3] == 3 || head[3] == 4));
  Check(total >= 4 + 1 + 2 && total <= 4 + 1 + 255 + 2 && total >= have);
}

void Builders(const uint8_t* data, size_t size) {
  // Three texts split at NUL bytes: host, user, password.
  std::string parts[3];
  int k = 0;
  for (size_t i = 0; i < size && k < 3; ++i) {
    if (data[i] == 0) {
      ++k;
    } else {
      parts[k].push_back(static_cast<char>(data[i]));
    }
  }
  uint8_t buf[kSocksMaxRequest + 16];
  std::memset(buf, 0xA5, sizeof buf);
  const char* host = parts[0].c_str();
  int n = SocksBuild4Request(buf, kSocksMaxRequest, 1, nullptr, parts[1].c_str(), host);
  Check(n == kSocksBadArgument || (n > 9 && n <= kSocksMaxRequest && buf[n - 1] == 0));
  n = SocksBuild5Connect(buf, kSocksMaxRequest, host, 1);
  if (n > 0) {
    Check(n <= kSocksMaxRequest);
    int addr = buf[3] == 1 ? 4 : buf[3] == 4 ? 16 : 1 + buf[4];
    Check(n == 4 + addr + 2);
    if (buf[3] == 3) Check(std::memcmp(buf + 5, host, buf[4]) == 0 && buf[4] == parts[0].size());
  }
  n = SocksBuild5Auth(buf, kSocksMaxRequest, parts[1].c_str(), parts[2].c_str());
  if (n > 0) Check(n == 3 + buf[1] + buf[2 + buf[1]] && n <= kSocks5AuthRequestLen);
  for (size_t i = kSocksMaxRequest; i < sizeof buf; ++i) Check(buf[i] == 0xA5);
  uint8_t quad[4];
  if (SocksParseDottedQuad(host, quad)) Check(parts[0].size() >= 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  if (mode & 4) {
    Builders(data + 1, size - 1);
  } else {
    Replies(data + 1, size - 1, mode);
  }
  return 0;
}

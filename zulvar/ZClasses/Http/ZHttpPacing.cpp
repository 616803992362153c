// Rate limits: after each piece sent or received the coroutine sleeps until
// the bytes so far fit the configured bytes per second.
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

namespace {

// Longest pause a rate limit may ask for at once.
constexpr uint32_t kMaxPaceSleepMs = 60000;

}  // namespace

void ZHttpClient::PaceSend(int64_t sent, uint64_t startMs) {
  if (options.sendRateLimit <= 0) return;
  uint64_t due = static_cast<uint64_t>(sent) * 1000 / static_cast<uint64_t>(options.sendRateLimit);
  uint64_t elapsed = MonotonicMs() - startMs;
  if (elapsed >= due) return;
  uint64_t wait = due - elapsed;
  SleepInCoroutine(loop, WaitMs(static_cast<uint32_t>(wait > kMaxPaceSleepMs ? kMaxPaceSleepMs : wait)));
}

void ZHttpClient::PaceReceive(int64_t received, uint64_t startMs) {
  if (options.recvRateLimit <= 0) return;
  uint64_t due = static_cast<uint64_t>(received) * 1000 / static_cast<uint64_t>(options.recvRateLimit);
  uint64_t elapsed = MonotonicMs() - startMs;
  if (elapsed >= due) return;
  uint64_t wait = due - elapsed;
  SleepInCoroutine(loop, WaitMs(static_cast<uint32_t>(wait > kMaxPaceSleepMs ? kMaxPaceSleepMs : wait)));
}

}  // namespace zulvar

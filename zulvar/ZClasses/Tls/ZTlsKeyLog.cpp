/*
 * Builds key-log lines and appends them to the file chosen by the environment. KeyLogWrite formats
 * the line into a stack buffer first, then takes the lock, settles the state through Decide and
 * opens, writes and closes the file for that one line. The state and path under g_keyLogLock
 * change once, from undecided to enabled or disabled, and later calls reuse them.
 */
#include "ZClasses/Tls/ZTlsKeyLog.h"

#include <cstring>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformEnv.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

namespace {

constexpr int kStateUndecided = 0;
constexpr int kStateEnabled = 1;
constexpr int kStateDisabled = 2;

// Guards the state, the path and every append, so the lines of concurrent
// handshakes never interleave.
ZMutex g_keyLogLock;
int g_keyLogState = kStateUndecided;
// getenv's texts live for the whole process.
const char* g_keyLogPath = nullptr;

// The caller must hold g_keyLogLock, since this neither takes it nor checks for it. An empty
// variable disables the log just as an unset one does.
void Decide() {
  if (g_keyLogState != kStateUndecided) return;
  const char* value = getenv("SSLKEYLOGFILE");
  if (value && value[0]) {
    g_keyLogPath = value;
    g_keyLogState = kStateEnabled;
  } else {
    g_keyLogState = kStateDisabled;
  }
}

}  // namespace

void HexEncodeLower(const uint8_t* bytes, int count, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < count; i++) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

int KeyLogFormatLine(const char* label, const uint8_t* clientRandom32, const uint8_t* secret,
                     int secretLength, char* out, int capacity) {
  if (!label || !clientRandom32 || !secret || !out) return -1;
  if (secretLength < 1 || secretLength > 64) return -1;
  int labelLength = static_cast<int>(strlen(label));
  // 67 is two spaces, the 64 digits of the client random and the newline. A 13-character label
  // with a 48-byte secret needs 13 + 96 + 67 = 176 bytes; no terminating NUL is written or
  // counted.
  int total = labelLength + 2 * secretLength + 67;
  if (labelLength > kKeyLogMaxLine || capacity < total) return -1;
  memcpy(out, label, static_cast<size_t>(labelLength));
  int pos = labelLength;
  out[pos++] = ' ';
  HexEncodeLower(clientRandom32, 32, out + pos);
  pos += 64;
  out[pos++] = ' ';
  HexEncodeLower(secret, secretLength, out + pos);
  pos += 2 * secretLength;
  out[pos++] = '\n';
  return pos;
}

bool KeyLogEnabled() {
  ZMutexLock lock(&g_keyLogLock);
  Decide();
  return g_keyLogState == kStateEnabled;
}

bool KeyLogWrite(const char* label, const uint8_t* clientRandom32, const uint8_t* secret,
                 int secretLength) {
  char line[kKeyLogMaxLine];
  int length =
      KeyLogFormatLine(label, clientRandom32, secret, secretLength, line, kKeyLogMaxLine);
  if (length < 0) {
    SecureZero(line, sizeof line);
    return false;
  }
  bool ok = false;
  {
    ZMutexLock lock(&g_keyLogLock);
    Decide();
    if (g_keyLogState == kStateEnabled) {
      // Append-only, created 0600, never inherited by a child process.
      int handle = OpenFilePath(g_keyLogPath, kOpenWrite | kOpenCreate | kOpenAppend);
      if (handle >= 0) {
        // Only a write of the whole line counts as success.
        ok = WriteFileHandle(handle, line, length) == length;
        CloseFileHandle(handle);
      }
    }
  }
  SecureZero(line, sizeof line);
  return ok;
}

}  // namespace zulvar

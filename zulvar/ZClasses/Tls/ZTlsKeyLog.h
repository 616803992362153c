// The key log: when the environment variable SSLKEYLOGFILE names a file,
// handshakes append their secrets to it in the NSS key-log format
// ("LABEL <client random hex> <secret hex>\n"), for packet analysers. The
// feature is decided once per process, on first use, and never revisited.
// The file is opened for appending and created 0600: it holds traffic
// secrets. Failures are silent; a handshake never depends on the log.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kKeyLogMaxLine = 256;

// Decides on first call; true when the log is on.
bool KeyLogEnabled();
// Appends one line when enabled; false when disabled or anything failed.
bool KeyLogWrite(const char* label, const uint8_t* clientRandom32, const uint8_t* secret,
                 int secretLength);
// The line into out: its length, or -1 for a null argument, a secret length
// outside 1..64 or a capacity below the line length.
int KeyLogFormatLine(const char* label, const uint8_t* clientRandom32, const uint8_t* secret,
                     int secretLength, char* out, int capacity);
// Two lower-case hexadecimal digits per byte.
void HexEncodeLower(const uint8_t* bytes, int count, char* out);

}  // namespace zulvar

// AMQP 0-9-1 frames as byte strings, and the server's side of a login for a
// scripted peer: the tests that play an AMQP broker build their replies from
// these.
#pragma once

#include <cstdint>
#include <string>

#include "support/ZScriptedPeer.h"

namespace ztest {

inline std::string AmqpU16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string AmqpU32(uint32_t v) { return AmqpU16(v >> 16) + AmqpU16(v & 0xFFFF); }
inline std::string AmqpU64(uint64_t v) {
  return AmqpU32(static_cast<uint32_t>(v >> 32)) + AmqpU32(static_cast<uint32_t>(v));
}
inline std::string AmqpShort(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }

// Type octet, channel, payload size, payload, frame end.
inline std::string AmqpFrame(int type, int channel, const std::string& payload) {
  return std::string(1, static_cast<char>(type)) + AmqpU16(channel) + AmqpU32(static_cast<uint32_t>(payload.size())) +
         payload + "\xCE";
}
inline std::string AmqpMethod(int channel, int cls, int method, const std::string& args) {
  return AmqpFrame(1, channel, AmqpU16(cls) + AmqpU16(method) + args);
}
inline std::string AmqpTune(uint32_t frameMax) {
  return AmqpMethod(0, 10, 30, AmqpU16(2047) + AmqpU32(frameMax) + AmqpU16(0));
}

// Connection.Start with the given server properties (a field table's
// entries, no length): version 0-9, PLAIN, en_US.
inline std::string AmqpStart(const std::string& properties) {
  return AmqpMethod(0, 10, 10,
                    std::string("\x00\x09", 2) + AmqpU32(static_cast<uint32_t>(properties.size())) + properties +
                        AmqpU32(5) + "PLAIN" + AmqpU32(5) + "en_US");
}
// The server properties of a broker that offers publisher confirms.
inline std::string AmqpConfirmsProperties() {
  const std::string capabilities = AmqpShort("publisher_confirms") + "t\x01";
  return AmqpShort("capabilities") + "F" + AmqpU32(static_cast<uint32_t>(capabilities.size())) + capabilities;
}

// The server's side of a login, up to the open channel, with the given
// Connection.Start and Tune.
inline void AmqpScriptLogin(ScriptedPeer* peer, const std::string& start, const std::string& tune) {
  peer->Expect(std::string("AMQP\0\0\x09\x01", 8))
      .Send(start)
      .ExpectUntil("\xCE")  // Start-Ok
      .Send(tune)
      .ExpectUntil("\xCE")  // Tune-Ok
      .ExpectUntil("\xCE")  // Connection.Open
      .Send(AmqpMethod(0, 10, 41, AmqpShort("")))
      .ExpectUntil("\xCE")  // Channel.Open
      .Send(AmqpMethod(1, 20, 11, AmqpU32(0)));
}

}  // namespace ztest

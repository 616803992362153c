/*
 * Serialises HTTP/2 frames into the bytes that go on the wire. The GOAWAY, PING, RST_STREAM and
 * WINDOW_UPDATE builders lay out only their payload and pass it to BuildHttp2Frame, which puts the
 * 9-byte header in front. No state is kept between calls, and a failure comes back as an empty
 * array.
 */
#include "ZClasses/Http/ZHttp2Frames.h"

#include <cstring>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

const uint8_t kHttp2ClientPreface[24] = {'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2',
                                         '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n'};
// The header's length 0x000012 is 18, three entries of 6 bytes (16-bit id, 32-bit value). A
// further entry must raise both that length and the array size.
const uint8_t kHttp2ClientSettings[27] = {0x00, 0x00, 0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
                                          0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF,  // INITIAL_WINDOW_SIZE
                                          0x00, 0x03, 0x00, 0x00, 0x00, 0x10,  // MAX_CONCURRENT_STREAMS
                                          0x00, 0x02, 0x00, 0x00, 0x00, 0x00};  // ENABLE_PUSH

namespace {

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

ZByteArray BuildHttp2Frame(uint8_t type, uint8_t flags, uint32_t streamId, const uint8_t* payload, uint32_t length) {
  // A null payload is accepted only with length 0. A longer length would lose its high bits in the
  // 24-bit field.
  if (length > 0xFFFFFF || (length > 0 && payload == nullptr)) return ZByteArray();
  ZByteArray frame(kHttp2FrameHeaderSize + static_cast<int>(length), false);
  // A size other than the one asked for means the allocation failed, so nothing may be written.
  if (frame.Size() != kHttp2FrameHeaderSize + static_cast<int>(length)) return ZByteArray();
  uint8_t* p = frame.MutableData();
  p[0] = static_cast<uint8_t>(length >> 16);
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length);
  p[3] = type;
  p[4] = flags;
  Put32(p + 5, streamId & 0x7FFFFFFF);
  if (length > 0) std::memcpy(p + kHttp2FrameHeaderSize, payload, length);
  return frame;
}

ZByteArray BuildGoAwayFrame(uint32_t lastStreamId, uint32_t errorCode, const char* debug) {
  uint32_t debugLength = debug ? static_cast<uint32_t>(ZStrLen(debug)) : 0;
  // The cap leaves room for the two 32-bit fields: 0xFFFFF7 + 8 is 0xFFFFFF, the largest length
  // BuildHttp2Frame accepts.
  if (debugLength > kHttp2MaxGoAwayDebug) debugLength = kHttp2MaxGoAwayDebug;
  ZByteArray payload(8 + static_cast<int>(debugLength), false);
  if (payload.Size() != 8 + static_cast<int>(debugLength)) return ZByteArray();
  uint8_t* p = payload.MutableData();
  Put32(p, lastStreamId & 0x7FFFFFFF);
  Put32(p + 4, errorCode);
  if (debugLength > 0) std::memcpy(p + 8, debug, debugLength);
  return BuildHttp2Frame(kHttp2GoAway, 0, 0, p, 8 + debugLength);
}

ZByteArray BuildPingAck(const uint8_t opaque[8]) { return BuildHttp2Frame(kHttp2Ping, kHttp2FlagAck, 0, opaque, 8); }

ZByteArray BuildRstStreamFrame(uint32_t streamId, uint32_t errorCode) {
  uint8_t p[4];
  Put32(p, errorCode);
  return BuildHttp2Frame(kHttp2RstStream, 0, streamId, p, 4);
}

ZByteArray BuildWindowUpdateFrame(uint32_t streamId, uint32_t increment) {
  uint8_t p[4];
  Put32(p, increment & 0x7FFFFFFF);
  return BuildHttp2Frame(kHttp2WindowUpdate, 0, streamId, p, 4);
}

}  // namespace zulvar

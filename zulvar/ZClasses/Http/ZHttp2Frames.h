// HTTP/2 framing (RFC 9113): frame types, flags, error codes, the limits this
// client keeps, and the builders of the frames it sends. Every frame is a
// 9-byte header (24-bit payload length, type, flags, 31-bit stream id, all
// big-endian) followed by the payload.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

constexpr uint8_t kHttp2Data = 0;
constexpr uint8_t kHttp2Headers = 1;
constexpr uint8_t kHttp2Priority = 2;
constexpr uint8_t kHttp2RstStream = 3;
constexpr uint8_t kHttp2Settings = 4;
constexpr uint8_t kHttp2PushPromise = 5;
constexpr uint8_t kHttp2Ping = 6;
constexpr uint8_t kHttp2GoAway = 7;
constexpr uint8_t kHttp2WindowUpdate = 8;
constexpr uint8_t kHttp2Continuation = 9;

constexpr uint8_t kHttp2FlagEndStream = 0x1;  // DATA, HEADERS
constexpr uint8_t kHttp2FlagAck = 0x1;        // SETTINGS, PING
constexpr uint8_t kHttp2FlagEndHeaders = 0x4;
constexpr uint8_t kHttp2FlagPadded = 0x8;
constexpr uint8_t kHttp2FlagPriority = 0x20;

constexpr uint32_t kHttp2NoError = 0;
constexpr uint32_t kHttp2ProtocolError = 1;
constexpr uint32_t kHttp2InternalError = 2;
constexpr uint32_t kHttp2FlowControlError = 3;
constexpr uint32_t kHttp2StreamClosedError = 5;
constexpr uint32_t kHttp2FrameSizeError = 6;
constexpr uint32_t kHttp2Cancel = 8;
constexpr uint32_t kHttp2EnhanceYourCalm = 0xB;

constexpr uint16_t kHttp2SettingHeaderTableSize = 1;
constexpr uint16_t kHttp2SettingEnablePush = 2;
constexpr uint16_t kHttp2SettingMaxConcurrentStreams = 3;
constexpr uint16_t kHttp2SettingInitialWindowSize = 4;
constexpr uint16_t kHttp2SettingMaxFrameSize = 5;

constexpr int kHttp2FrameHeaderSize = 9;
// This side never raises SETTINGS_MAX_FRAME_SIZE, so no received frame may
// be longer than the protocol default.
constexpr uint32_t kHttp2DefaultMaxFrameSize = 16384;
constexpr uint32_t kHttp2LargestFrameSize = 16777215;
constexpr int64_t kHttp2DefaultWindow = 65535;
constexpr int64_t kHttp2MaxWindow = 0x7FFFFFFF;
// A receive window is topped up only once it fell this low, so every
// WINDOW_UPDATE returns at least 32768 bytes of credit.
constexpr int64_t kHttp2RefillBelow = 32767;
constexpr int kHttp2StreamSlots = 16;
constexpr uint32_t kHttp2MaxHeaderBlock = 0x100000;   // 1 MiB per header block
constexpr uint32_t kHttp2MaxInput = 0x2000000;        // 32 MiB unconsumed input
constexpr uint32_t kHttp2MaxGoAwayDebug = 0xFFFFF7;
// Acknowledgements (SETTINGS and PING) queued and not yet taken by the
// owner: past this a server is flooding faster than it reads, and the
// connection ends with ENHANCE_YOUR_CALM instead of queueing without bound.
constexpr int kHttp2MaxQueuedAcks = 1000;
// Frames that ask for an acknowledgement (SETTINGS, PING) received since the
// server last moved a stream (a head or body bytes) or a request went out:
// past this the server answers nothing and only makes work.
constexpr uint32_t kHttp2MaxIdleControlFrames = 10000;

// The client connection preface and the only SETTINGS this side sends:
// INITIAL_WINDOW_SIZE 65535, MAX_CONCURRENT_STREAMS 16, ENABLE_PUSH 0 (this
// client has no use for pushed answers, and a push it never asked for is
// work and memory a server could make it spend).
extern const uint8_t kHttp2ClientPreface[24];
extern const uint8_t kHttp2ClientSettings[27];

// Header + payload; an empty array for a payload above 0xFFFFFF or when
// memory runs out. The stream id's reserved bit is cleared.
ZByteArray BuildHttp2Frame(uint8_t type, uint8_t flags, uint32_t streamId, const uint8_t* payload, uint32_t length);
// GOAWAY: last stream id, error code, debug text (null for none; cut at
// kHttp2MaxGoAwayDebug bytes).
ZByteArray BuildGoAwayFrame(uint32_t lastStreamId, uint32_t errorCode, const char* debug);
ZByteArray BuildPingAck(const uint8_t opaque[8]);
ZByteArray BuildRstStreamFrame(uint32_t streamId, uint32_t errorCode);
ZByteArray BuildWindowUpdateFrame(uint32_t streamId, uint32_t increment);

}  // namespace zulvar

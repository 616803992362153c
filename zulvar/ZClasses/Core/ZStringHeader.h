// The buffer header shared by ZString and ZWString, and the shared empty
// buffer both point at when they hold no text (the null string).
//
// Buffer: three signed 32-bit integers immediately in front of the characters
//   refs      1 or more: may be shared (atomic changes); negative: never shared
//   length    characters in use, terminator not counted
//   capacity  characters the buffer can hold, terminator not counted
// then capacity + 1 characters; the character at index length is always 0.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZRefCount.h"

namespace zulvar {

struct ZStringHeader {
  int32_t refs;
  int32_t length;
  int32_t capacity;
};
static_assert(sizeof(ZStringHeader) == 12, "string header is three 32-bit integers");

// The shared empty buffer: header {-1, 0, 0} followed by a zero 16-bit unit,
// in read-only data. The empty narrow text and the empty wide text are the
// same bytes. Never written, counted or freed.
struct ZSharedEmptyBuffer {
  ZStringHeader header;
  char16_t zero;
};
extern const ZSharedEmptyBuffer kZSharedEmptyBuffer;

inline const ZStringHeader* ZSharedEmptyHeader() { return &kZSharedEmptyBuffer.header; }

}  // namespace zulvar

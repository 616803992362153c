// Strict dotted-quad IPv4 literals: exactly four parts of 1 to 3 ASCII
// digits, each at most 255 (leading zeros allowed, never octal), separated by
// single dots, nothing before or after. Used to tell an address from a host
// name, so anything looser (signs, spaces, hex, fewer parts) is refused.
#pragma once

#include <cstdint>

namespace zulvar {

// The address with the first number in the lowest byte (the network byte
// order when the integer is stored little-endian); 0 when the text is not a
// dotted quad (so 0.0.0.0 also gives 0: use IsIPv4Literal to tell them apart).
uint32_t ParseIPv4(const char* text);

// True when the text is a dotted quad, 0.0.0.0 included. Null is false.
bool IsIPv4Literal(const char* text);

}  // namespace zulvar

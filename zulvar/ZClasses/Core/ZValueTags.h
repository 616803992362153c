// The tags of one numbering shared by ZVariantList elements and ZTagMap
// values: what the 8-byte payload beside the tag holds.
#pragma once

#include <cstdint>

namespace zulvar {

enum : int32_t {
  kTagAbsent = 0,    // {0, 0}: no value
  kTagUInt8 = 2,     // number in the low bits, zero-extended
  kTagUInt16 = 4,
  kTagInt32 = 5,
  kTagUInt32 = 6,
  kTagWString = 11,  // text pointer of a ZWString buffer, one reference
  kTagString = 12,   // text pointer of a ZString buffer, one reference
  kTagBytes = 13,    // data pointer of a ZByteArray buffer, one reference
  kTagList = 14,     // a ZVariantList, one reference
  kTagMap = 15,      // a ZTagMap, one reference
};

// The buffer pointers are null for the null (shared empty) string or array,
// which reads back as the empty value; only the null string is stored as
// null, so a non-null "" stays an empty but real string.

class ZString;
class ZByteArray;

// A new reference to the text's buffer for a container: the text pointer, or
// null for the null string. A private (never shared) buffer is copied into a
// shareable one first. Null on allocation failure too; *ok tells them apart.
char* ZTakeStringRef(const ZString& text, bool* ok);
uint8_t* ZTakeBytesRef(const ZByteArray& bytes, bool* ok);
// A ZString / ZByteArray sharing a container's reference (empty for null).
ZString ZStringFromRef(char* ref);
ZByteArray ZBytesFromRef(uint8_t* ref);
// Drop a container's reference (null is ignored).
void ZDropStringRef(char* ref);
void ZDropBytesRef(uint8_t* ref);
void ZDropWStringRef(char16_t* ref);

}  // namespace zulvar

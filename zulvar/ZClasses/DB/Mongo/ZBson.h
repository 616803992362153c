// BSON 1.1 documents as MongoDB uses them. ZBsonWriter builds one document
// element by element; nested documents and arrays are built bottom-up (an
// inner writer's finished bytes are appended to the outer one). ZBsonReader
// finds top-level elements of a received document by name with one typed
// getter per type; an inner document is taken out as bytes and read with a
// reader of its own. Arrays are documents whose names are "0", "1", ...
//
// All integers are little-endian; names are NUL-terminated.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Element type bytes.
constexpr uint8_t kBsonDouble = 0x01;
constexpr uint8_t kBsonString = 0x02;
constexpr uint8_t kBsonDocument = 0x03;
constexpr uint8_t kBsonArray = 0x04;
constexpr uint8_t kBsonBinary = 0x05;
constexpr uint8_t kBsonObjectId = 0x07;
constexpr uint8_t kBsonBool = 0x08;
constexpr uint8_t kBsonDateTime = 0x09;
constexpr uint8_t kBsonNull = 0x0A;
constexpr uint8_t kBsonRegex = 0x0B;
constexpr uint8_t kBsonCode = 0x0D;
constexpr uint8_t kBsonInt32 = 0x10;
constexpr uint8_t kBsonTimestamp = 0x11;
constexpr uint8_t kBsonInt64 = 0x12;

// A string or binary value above this many bytes is refused by the writer.
constexpr uint32_t kBsonMaxValueBytes = 0x4000000;  // 64 MiB
// The smallest document: the length field and the final 0.
constexpr uint32_t kBsonEmptyDocumentBytes = 5;

class ZBsonWriter {
 public:
  ZBsonWriter();
  // Zero-fills the whole buffer before freeing it: commands carry SCRAM
  // payloads.
  ~ZBsonWriter();
  ZBsonWriter(const ZBsonWriter&) = delete;
  ZBsonWriter& operator=(const ZBsonWriter&) = delete;

  // A null name writes the empty name. Every refusal clears the sticky ok
  // flag; later appends are harmless and Finish yields empty bytes.
  void AppendString(const char* name, const ZString& value);
  void AppendCString(const char* name, const char* value);
  void AppendInt32(const char* name, int32_t value);
  void AppendInt64(const char* name, int64_t value);
  void AppendBinary(const char* name, const ZByteArray& bytes, uint8_t subtype);
  // The bytes must be framed as a document (size >= 5, length field equal to
  // the size, last byte 0); the elements inside are not examined.
  void AppendDocument(const char* name, const ZByteArray& document);
  void AppendArray(const char* name, const ZByteArray& array);

  // The finished document; empty once any append failed. Elements may be
  // appended afterwards and Finish called again for a longer document.
  ZByteArray Finish();
  bool Ok() const { return ok_ != 0; }

 private:
  bool Reserve(uint32_t n);
  void AppendName(uint8_t type, const char* name);
  void PutBytes(const void* bytes, uint32_t n);
  void PutInt32(int32_t v);
  void PutInt64(int64_t v);
  void AppendFramed(uint8_t type, const char* name, const ZByteArray& document);

  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t length_;
  uint8_t ok_;
};

// One top-level element as NextElement walks them: its name (not
// NUL-terminated here), type and value bytes, all inside the reader's bytes.
struct ZBsonElement {
  uint8_t type = 0;
  const char* name = nullptr;
  uint32_t nameLength = 0;
  const uint8_t* value = nullptr;
  uint32_t offset = 0;  // of the value, from the document's start
  uint32_t size = 0;    // of the value
};

class ZBsonReader {
 public:
  // Takes the bytes and checks the frame: size > 4, the length field greater
  // than 4 and at most the size, the byte at length - 1 zero. Bytes after the
  // document are ignored.
  explicit ZBsonReader(const ZByteArray& bytes);
  ZBsonReader(const ZBsonReader&) = delete;
  ZBsonReader& operator=(const ZBsonReader&) = delete;

  bool IsValid() const { return valid_ != 0; }
  uint32_t Length() const { return length_; }

  // The offset of the named top-level element's value (and its type), or
  // 0xFFFFFFFF. Every element before it has its bounds tested on the way, and
  // a type this codec cannot step over ends the walk.
  uint32_t FindElement(const char* name, uint8_t* type) const;
  // The element at *pos (0 for the first), *pos moved past it; false at the
  // end, for an invalid document, or at an element that does not fit or whose
  // type this codec cannot step over (the walk ends there). One walk over n
  // elements costs linear time, where n lookups by name cost quadratic.
  bool NextElement(uint32_t* pos, ZBsonElement* out) const;

  // Each getter answers false when the element is missing, of another type,
  // or does not fit; a null out pointer only asks whether it is there.
  bool GetDouble(const char* name, double* out) const;
  bool GetString(const char* name, ZString* out) const;
  bool GetDocument(const char* name, ZByteArray* out) const;
  bool GetArray(const char* name, ZByteArray* out) const;
  bool GetBinary(const char* name, ZByteArray* out, uint8_t* subtype) const;
  bool GetBool(const char* name, bool* out) const;
  // int32, or an int64 inside the int32 range.
  bool GetInt32(const char* name, int32_t* out) const;
  // int64, or an int32 sign-extended.
  bool GetInt64(const char* name, int64_t* out) const;

 private:
  bool GetFramed(const char* name, uint8_t type, ZByteArray* out) const;

  ZByteArray bytes_;
  const uint8_t* data_;
  uint32_t size_;
  uint32_t length_;
  uint8_t valid_;
};

}  // namespace zulvar

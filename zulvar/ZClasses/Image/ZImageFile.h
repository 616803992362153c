// ZImageFile: the base of the image-file classes (BMP, PNG, QOI, TGA, ...).
//
// One life cycle for every format: the bytes of a file are loaded from a path
// or a buffer and handed to the class's Parse, which checks the format and
// keeps what it needs; a format-specific decode turns the image into RGBA8
// (width x height x 4 bytes, R G B A, top row first, no row padding);
// Serialize and SaveFile write a file back; Probe recognises the format
// without touching the object; Describe reports the header fields as a
// ZTagMap.
//
// Every failure is a false result plus an error code (ZImageError) and a short
// English message kept in the object until the next load or Parse. Nothing
// throws, nothing logs. An object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZTagMap.h"

namespace zulvar {

// The meaning of errorCode, shared by every format class. Which check gives
// which code is each class's own table.
enum ZImageError : int32_t {
  kImageOk = 0,
  kImageNotLoaded = 1,  // a decode called before a successful Parse
  kImageEmpty = 2,      // file missing, unreadable or empty; buffer empty
  kImageTruncated = 3,  // input too short for a header, table or payload
  kImageBadFormat = 4,  // null or empty input to Parse, or a foreign signature
  kImageMalformed = 5,  // structure that breaks the format's rules
  kImageLimit = 6,      // value out of range, unsupported variant, size limit
  kImageNoMemory = 7,   // an allocation failed
  kImageBadPath = 8,    // null or empty file path
};

// Inputs above this many bytes are refused by every Parse.
constexpr int64_t kImageMaxInput = 0x40000000;

// The refusal of an image whose header announces more pixels than a decoder
// takes: "FORMAT image of W x H pixels is over the limit of N pixels". One
// text wherever the limit is checked, so a file reads the same alone and
// inside an icon.
ZString ImageOverLimitText(const char* format, int64_t width, int64_t height, int64_t limit);

class ZImageFile {
 public:
  ZImageFile() = default;
  virtual ~ZImageFile();
  ZImageFile(const ZImageFile&) = delete;
  ZImageFile& operator=(const ZImageFile&) = delete;

  // The 12 operations, in the order of the class table.
  // Forwards to LoadBuffer.
  virtual bool Load(const ZByteArray& bytes);
  // Reads the whole file (UTF-8 path) and parses it.
  virtual bool LoadFile(const char* path);
  // Checks the format and keeps the image. Discards the previous image first;
  // a failure leaves the object empty with the error set.
  virtual bool Parse(const uint8_t* data, int size);
  // Parses the array's bytes; the object keeps its own copy of what it needs.
  virtual bool LoadBuffer(const ZByteArray& bytes);
  // Writes Serialize() to path + ".tmp", flushes it and renames it over path;
  // the temporary file is deleted on any failure. Never touches errorCode.
  virtual bool SaveFile(const char* path);
  // A complete file of the class's format; empty when not loaded.
  virtual ZByteArray Serialize() = 0;
  virtual bool ProbeBuffer(const ZByteArray& bytes);
  virtual bool Probe(const uint8_t* data, int size);
  virtual const char* FormatName();
  virtual const char* MimeType();
  // A new map with a reference count of 0 (the receiver takes a reference and
  // later releases it); null when the allocation fails.
  virtual ZTagMap* Describe();

  void ClearError();
  // A null message stores "".
  void SetError(int code, const char* message);

  bool IsLoaded() const { return loaded; }
  int32_t ErrorCode() const { return errorCode; }
  const ZString& ErrorMessage() const { return errorMessage; }

 protected:
  bool loaded = false;
  int32_t errorCode = kImageOk;
  ZString errorMessage{""};
};

}  // namespace zulvar

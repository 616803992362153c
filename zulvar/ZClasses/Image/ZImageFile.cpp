// The loading and saving paths shared by every image-file class.

#include "ZClasses/Image/ZImageFile.h"

#include "ZClasses/System/ZFile.h"

namespace zulvar {

namespace {

// Byte arrays and files above this size are refused before parsing.
constexpr int64_t kMaxBufferSize = 0x7FFFFFFF;

}  // namespace

// The casts turn a negative argument into a huge unsigned number, so pass non-negative values.
// With "PNG", 10000, 10000 and 67108864 the text reads "PNG image of 10000 x 10000 pixels is over
// the limit of 67108864 pixels".
ZString ImageOverLimitText(const char* format, int64_t width, int64_t height, int64_t limit) {
  ZString text(format);
  text.AppendCStr(" image of ");
  text.Append(ZString::FromUInt64(static_cast<uint64_t>(width)));
  text.AppendCStr(" x ");
  text.Append(ZString::FromUInt64(static_cast<uint64_t>(height)));
  text.AppendCStr(" pixels is over the limit of ");
  text.Append(ZString::FromUInt64(static_cast<uint64_t>(limit)));
  text.AppendCStr(" pixels");
  return text;
}

ZImageFile::~ZImageFile() = default;

bool ZImageFile::Load(const ZByteArray& bytes) { return LoadBuffer(bytes); }

// The old error and the loaded flag are reset before the path is checked, so even a null path
// leaves an object that held an image reporting not loaded.
bool ZImageFile::LoadFile(const char* path) {
  ClearError();
  loaded = false;
  if (path == nullptr || path[0] == '\0') {
    SetError(kImageBadPath, "invalid file path");
    return false;
  }
  // ReadWholeFile delivers nothing for a missing, unreadable, empty or
  // oversized file; none of those reaches the parser.
  ZByteArray bytes = ReadWholeFile(path);
  if (bytes.Size() <= 0) {
    SetError(kImageEmpty, "file not found or empty");
    return false;
  }
  if (static_cast<int64_t>(bytes.Size()) > kMaxBufferSize) {
    SetError(kImageLimit, "file too large");
    return false;
  }
  return Parse(bytes.Data(), bytes.Size());
}

// Fails without setting an error, so a class that does not override it ends a load with the code
// still kImageOk. An override must also set loaded itself, since neither loading path does.
bool ZImageFile::Parse(const uint8_t*, int) { return false; }

bool ZImageFile::LoadBuffer(const ZByteArray& bytes) {
  ClearError();
  loaded = false;
  if (bytes.Size() <= 0 || bytes.Data() == nullptr) {
    SetError(kImageEmpty, "buffer is empty");
    return false;
  }
  if (static_cast<int64_t>(bytes.Size()) > kMaxBufferSize) {
    SetError(kImageLimit, "buffer too large");
    return false;
  }
  return Parse(bytes.Data(), bytes.Size());
}

bool ZImageFile::SaveFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  // Serialized before any file is opened, so an object with nothing to write creates no temporary
  // file and leaves the target alone.
  ZByteArray bytes = Serialize();
  if (bytes.Size() <= 0 || static_cast<int64_t>(bytes.Size()) > kMaxBufferSize) return false;
  ZString temp(path);
  temp.AppendCStr(".tmp");
  // An append that fell short would leave another name, possibly path itself, and kCreateAlways
  // would then overwrite the target directly.
  if (temp.Length() != ZStrLen(path) + 4) return false;
  ZFile file;
  if (!file.OpenWrite(temp.Data(), kCreateAlways)) return false;
  // Starts at -1 so that a write that never reports a count cannot match the size; a short write
  // counts as failure too.
  int written = -1;
  bool ok = file.Write(bytes.Data(), bytes.Size(), &written) && written == bytes.Size() &&
            file.Flush();
  // Closed before the rename or delete, which a platform may refuse on an open file.
  file.Close();
  // The target is replaced only by a complete, flushed file.
  if (ok) ok = RenameFileReplace(temp.Data(), path);
  if (!ok) DeletePath(temp.Data());
  return ok;
}

// Applies the same size bounds as LoadBuffer but leaves the error and the loaded flag as they
// were.
bool ZImageFile::ProbeBuffer(const ZByteArray& bytes) {
  if (bytes.Size() <= 0 || bytes.Data() == nullptr) return false;
  if (static_cast<int64_t>(bytes.Size()) > kMaxBufferSize) return false;
  return Probe(bytes.Data(), bytes.Size());
}

bool ZImageFile::Probe(const uint8_t*, int) { return false; }
const char* ZImageFile::FormatName() { return nullptr; }
const char* ZImageFile::MimeType() { return nullptr; }
ZTagMap* ZImageFile::Describe() { return nullptr; }

void ZImageFile::ClearError() {
  errorCode = kImageOk;
  errorMessage = "";
}

void ZImageFile::SetError(int code, const char* message) {
  errorCode = code;
  errorMessage = message != nullptr ? message : "";
}

}  // namespace zulvar

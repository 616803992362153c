// JsonDoc: a small JSON settings file kept as a flat table of named
// top-level entries (the connection store's file is one). It loads the file,
// lets its owner read and set strings and arrays by name, and writes the
// whole document back atomically.
//
// File format: one JSON object, UTF-8, optionally starting with a byte-order
// mark (never written back). Members are applied in the order of the text, so
// a later duplicate overrides an earlier one and a null value removes the
// entry. At most kMaxEntries names of 1..127 bytes; at most kSizeLimit bytes
// are read. Written compactly in table order (the order names first
// appeared): strings and names escaped with JsonEscaped, integral numbers
// strictly between -9e15 and 9e15 as integers, other numbers as the shortest
// text that reads back as the same double, arrays and objects as stored.
//
// Errors of the setters, Load and Save go to LastError only: "too many keys",
// "invalid string array", "invalid number array", "number outside int64
// range", "no path", "write failed", "parse failed", "out of memory".
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class JsonDoc {
 public:
  static constexpr int kMaxEntries = 256;
  static constexpr int kNameField = 128;  // names hold at most 127 bytes
  static constexpr uint32_t kSizeLimit = 0x100000;

  enum : int32_t {
    kUnset = 0,
    kString = 1,
    kNumber = 2,
    kBool = 3,
    kRawJson = 4,  // an array or object kept as its compact JSON text
  };

  struct Entry {
    char name[kNameField];
    int32_t type;
    ZString text;  // kString's text or kRawJson's JSON
    double number;
    bool flag;
  };

  JsonDoc();
  ~JsonDoc();
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;

  // Stores the path. The first path of a process may install the crash
  // reporter for the application folder holding it (see JsonDocCrashHooks).
  void SetPath(ZString path);
  const ZString& Path() const { return path_; }

  // Replaces the entries with the file's members. False without an error
  // text when the file is missing, empty, larger than kSizeLimit or
  // unreadable; false with "parse failed" when it is not a JSON object (the
  // document is then empty but usable).
  bool Load();
  // Writes the document when it changed since the last save, or when force
  // is set. A failed save leaves the document dirty and the file untouched.
  bool Save(bool force);

  // The text of a string entry, else a copy of fallback ("" for null).
  ZString GetString(const char* name, const char* fallback) const;
  void SetString(const char* name, const ZString& value);
  // The string (or number) elements of an array entry, in order, other
  // elements skipped, at most max; returns how many were stored.
  int GetStringArray(const char* name, ZString* out, int max) const;
  void SetStringArray(const char* name, const ZString* values, int count);
  int GetNumberArray(const char* name, double* out, int max) const;
  // Each value must lie in [-2^63, 2^63) and is written truncated to an
  // integer.
  void SetNumberArray(const char* name, const double* values, int count);

  ZString Serialize() const;

  const ZString& LastError() const { return lastError_; }
  bool IsDirty() const { return dirty_; }
  int EntryCount() const { return count_; }
  const Entry* EntryAt(int i) const { return (table_ != nullptr && i >= 0 && i < count_) ? &table_[i] : nullptr; }
  const Entry* FindEntry(const char* name) const;

 private:
  Entry* FindOrAddEntry(const char* name);
  // Sets the entry (added when missing) to a text of the given type; "too
  // many keys" when the table is full.
  void StoreText(const char* name, int32_t type, const ZString& text);
  void RemoveEntry(int index);
  void ResetEntry(Entry* e);

  Entry* table_ = nullptr;
  int count_ = 0;
  ZString path_;
  uint32_t sizeLimit_ = kSizeLimit;
  bool dirty_ = false;
  ZString lastError_;
};

// The crash reporter and the self-test sandbox live above the runtime, so the
// application hands them in once at start. Without hooks SetPath installs
// nothing.
struct JsonDocCrashHooks {
  bool (*isInstalled)();
  void (*install)(const char* appName, const char* dataSubfolder);
  ZString (*sandboxDir)();  // "" when no self-test sandbox is active
};
void SetJsonDocCrashHooks(const JsonDocCrashHooks* hooks);

// Replaces a file atomically: the data goes to a new temporary file beside it
// (the path, ".tmp-" and 32 lower-case hex digits from 16 random bytes),
// which is flushed to the disk, closed and renamed over the path; the folder
// is then flushed so the rename survives a power cut. On any failure the
// temporary file is deleted and the old file is untouched. A crash before the
// rename leaves the old file and the temporary file beside it.
bool WriteFileAtomic(const ZString& path, const ZByteArray& data);
bool WriteTextFileAtomic(ZString path, const ZString& text);

// The whole file as text when its size is 1..maxBytes and all of it was read,
// ending at the first NUL byte; empty otherwise.
ZString ReadTextFile(ZString path, uint32_t maxBytes);

// Test support: called with the temporary file's path after it was written
// and closed, just before the rename (a test ends the process there to act
// out a crash). Null removes it.
void SetAtomicWriteBeforeRenameHook(void (*hook)(const char* tempPath));

}  // namespace zulvar

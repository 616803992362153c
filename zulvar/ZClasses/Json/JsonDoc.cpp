/*
 * Holds a settings document in a fixed array of 256 slots, of which the first count_ are in use
 * and keep their insertion order. Load fills the slots from parsed JSON, the getters read them,
 * and the setters funnel through StoreText, which marks the document dirty. Save turns the slots
 * back into text and hands it to the atomic file writer at the end, which other code can also call
 * by itself. Arrays and objects stay as JSON text and are parsed again on each array read. SetPath
 * must come before Load or Save, since both work on the stored path.
 */
#include "ZClasses/Json/JsonDoc.h"

#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZValue.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/System/ZPath.h"

namespace zulvar {

namespace {

constexpr unsigned char kUtf8Bom[3] = {0xEF, 0xBB, 0xBF};
constexpr int kTempRandomBytes = 16;  // 32 hex digits in the temporary name
// Integral numbers strictly inside this bound are written as integers.
constexpr double kIntegerTextBound = 9e15;
constexpr double kTwo63 = 9223372036854775808.0;

// Only the pointer is kept, so the hooks struct must outlive every later SetPath call.
std::atomic<const JsonDocCrashHooks*> g_crashHooks{nullptr};
std::atomic<void (*)(const char*)> g_beforeRenameHook{nullptr};

// The limit leaves room for the terminator: 127 bytes plus NUL fill the 128-byte name field, so
// the copy in FindOrAddEntry cannot overrun it.
bool ValidName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  return std::strlen(name) < static_cast<size_t>(JsonDoc::kNameField);
}

bool StartsWith(const ZString& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return static_cast<size_t>(s.Length()) >= n && std::memcmp(s.Data(), prefix, n) == 0;
}

}  // namespace

void SetJsonDocCrashHooks(const JsonDocCrashHooks* hooks) { g_crashHooks.store(hooks); }

void SetAtomicWriteBeforeRenameHook(void (*hook)(const char*)) { g_beforeRenameHook.store(hook); }

// The raw block needs placement new because each Entry holds a ZString. All slots are constructed
// here, used or not, which is why the destructor destroys all of them regardless of count_.
JsonDoc::JsonDoc() {
  void* raw = ZAlloc(sizeof(Entry) * kMaxEntries);
  if (raw == nullptr) return;  // every operation then reports "out of memory" or does nothing
  table_ = static_cast<Entry*>(raw);
  for (int i = 0; i < kMaxEntries; i++) {
    Entry* e = new (&table_[i]) Entry();
    e->name[0] = 0;
    e->type = kUnset;
    e->number = 0;
    e->flag = false;
  }
}

JsonDoc::~JsonDoc() {
  if (table_ == nullptr) return;
  for (int i = 0; i < kMaxEntries; i++) table_[i].~Entry();
  ZFree(table_);
}

void JsonDoc::ResetEntry(Entry* e) {
  e->name[0] = 0;
  e->type = kUnset;
  e->text.Release();
  e->number = 0;
  e->flag = false;
}

// A linear, case-sensitive scan over the used slots. The returned pointer refers to a slot, not to
// a name: after RemoveEntry the same slot may hold the following entry.
const JsonDoc::Entry* JsonDoc::FindEntry(const char* name) const {
  if (table_ == nullptr || !ValidName(name)) return nullptr;
  for (int i = 0; i < count_; i++) {
    if (std::strcmp(table_[i].name, name) == 0) return &table_[i];
  }
  return nullptr;
}

// A new entry comes back with type kUnset, and the caller must give it a type, because Serialize
// leaves out unset entries. Null means no table, an unusable name or a full table; a name already
// present is still found when the table is full.
JsonDoc::Entry* JsonDoc::FindOrAddEntry(const char* name) {
  Entry* found = const_cast<Entry*>(FindEntry(name));
  if (found != nullptr) return found;
  if (table_ == nullptr || !ValidName(name) || count_ >= kMaxEntries) return nullptr;
  Entry* e = &table_[count_++];
  ResetEntry(e);
  std::memcpy(e->name, name, std::strlen(name) + 1);
  return e;
}

void JsonDoc::RemoveEntry(int index) {
  // Close the gap so that the others keep their order.
  for (int i = index; i + 1 < count_; i++) {
    Entry& to = table_[i];
    Entry& from = table_[i + 1];
    std::memcpy(to.name, from.name, sizeof to.name);
    to.type = from.type;
    // Swapping hands the removed entry's text along from slot to slot until it reaches the last
    // one, where ResetEntry releases it. Removing index 1 of 4 moves slots 2 and 3 down, clears
    // slot 3 and leaves count_ at 3.
    to.text.Swap(from.text);
    to.number = from.number;
    to.flag = from.flag;
  }
  ResetEntry(&table_[count_ - 1]);
  count_--;
}

void JsonDoc::SetPath(ZString path) {
  path_ = path;
  const JsonDocCrashHooks* hooks = g_crashHooks.load();
  if (hooks == nullptr || path_.IsEmpty()) return;
  if (hooks->isInstalled == nullptr || hooks->install == nullptr || hooks->isInstalled()) return;
  if (hooks->sandboxDir != nullptr && !hooks->sandboxDir().IsEmpty()) return;
  // The name of the folder that holds the file decides whether this is one
  // of our application folders.
  ZString dir = PathDirName(path_);
  // Trailing separators are cut so that the base name is the folder's own: a folder given as
  // "/data/TarvikX/" yields "TarvikX".
  int n = dir.Length();
  while (n > 0 && (dir.At(n - 1) == '/' || dir.At(n - 1) == '\\')) n--;
  ZString trimmed(dir.Data(), n);
  ZString name = PathBaseName(trimmed);
  if (StartsWith(name, "Tarvik") || StartsWith(name, "TK")) hooks->install(name.Data(), name.Data());
}

bool JsonDoc::Load() {
  if (table_ == nullptr) {
    lastError_ = "out of memory";
    return false;
  }
  // The old entries go before the file is read, so a failed read also leaves an empty document.
  for (int i = 0; i < count_; i++) ResetEntry(&table_[i]);
  count_ = 0;
  lastError_.Release();

  ZString text = ReadTextFile(path_, sizeLimit_);
  if (text.IsEmpty()) return false;
  const char* start = text.Data();
  // The parser gets a bare pointer without a length and so relies on the text's terminator;
  // skipping the mark only moves the start.
  if (text.Length() >= 3 && std::memcmp(start, kUtf8Bom, 3) == 0) start += 3;

  ZJson root;
  if (ZJson::Parse(&root, start) != 0 || root.type != ZJson::kObject) {
    ZJson::Free(&root);
    lastError_ = "parse failed";
    return false;
  }
  // A repeated key reuses its slot and so its position, while a null gives the position up.
  // {"a":1,"b":2,"a":3} is written back as {"a":3,"b":2}, but {"a":1,"b":2,"a":null,"a":3} as
  // {"b":2,"a":3}.
  for (size_t i = 0; i < root.count; i++) {
    const ZJsonMember& m = root.members[i];
    // A key with a NUL byte cannot be a name: it would read as a shorter one.
    if (m.keyLength == 0 || m.keyLength >= static_cast<size_t>(kNameField) ||
        std::strlen(m.key) != m.keyLength) {
      continue;
    }
    const ZJson& v = m.value;
    if (v.type == ZJson::kNull) {
      for (int k = 0; k < count_; k++) {
        if (std::strcmp(table_[k].name, m.key) == 0) {
          RemoveEntry(k);
          break;
        }
      }
      continue;
    }
    Entry* e = FindOrAddEntry(m.key);
    if (e == nullptr) continue;  // beyond the 256th name
    // The slot may hold an earlier duplicate of another type, so its old values are cleared first.
    e->text.Release();
    e->number = 0;
    e->flag = false;
    switch (v.type) {
      case ZJson::kString:
        e->type = kString;
        e->text = ZString(ZJson::String(&v), static_cast<int>(v.count));
        break;
      case ZJson::kNumber:
      case ZJson::kNumberAlt:
        e->type = kNumber;
        e->number = v.number;
        break;
      case ZJson::kTrue:
      case ZJson::kFalse:
        e->type = kBool;
        e->flag = v.type == ZJson::kTrue;
        break;
      default: {
        size_t n = 0;
        char* json = ZJson::Serialize(&v, &n);
        e->type = kRawJson;
        // The length check keeps the cast to int in range.
        if (json != nullptr && n <= 0x7FFFFFFE) e->text = ZString(json, static_cast<int>(n));
        ZFree(json);
        break;
      }
    }
  }
  ZJson::Free(&root);
  return true;
}

ZString JsonDoc::Serialize() const {
  if (table_ == nullptr) return ZString("{}");
  ZString out("{");
  bool first = true;
  for (int i = 0; i < count_; i++) {
    const Entry& e = table_[i];
    if (e.type == kUnset) continue;
    if (!first) out.AppendChar(',');
    first = false;
    out.AppendChar('"');
    out.Append(JsonEscaped(ZString(e.name)));
    out.AppendCStr("\":");
    switch (e.type) {
      case kString:
        out.AppendChar('"');
        out.Append(JsonEscaped(e.text));
        out.AppendChar('"');
        break;
      case kNumber: {
        ZString number;
        // The range test comes first because casting a double beyond int64 is undefined. Below
        // 9e15, under 2^53, each integer is exact as a double. So 3.0 is written as 3, while 0.1
        // fails the comparison with its truncated value 0 and becomes 0.10000000000000001; 17
        // digits are enough to read the same double back.
        if (e.number > -kIntegerTextBound && e.number < kIntegerTextBound &&
            e.number == static_cast<double>(static_cast<int64_t>(e.number))) {
          number.Format("%lld", static_cast<long long>(e.number));
        } else {
          number.Format("%.17g", e.number);
        }
        out.Append(number);
        break;
      }
      case kBool:
        out.AppendCStr(e.flag ? "true" : "false");
        break;
      default:
        // Already JSON text, so it goes in without quotes or escaping.
        out.Append(e.text);
        break;
    }
  }
  out.AppendChar('}');
  return out;
}

bool JsonDoc::Save(bool force) {
  if (!force && !dirty_) return true;
  if (path_.IsEmpty()) {
    lastError_ = "no path";
    return false;
  }
  ZString text = Serialize();
  if (!WriteTextFileAtomic(path_, text)) {
    lastError_ = "write failed";
    return false;
  }
  // Cleared only after a successful write, so a later Save(false) tries again after a failure.
  dirty_ = false;
  return true;
}

ZString JsonDoc::GetString(const char* name, const char* fallback) const {
  const Entry* e = FindEntry(name);
  if (e != nullptr && e->type == kString) return e->text;
  return ZString(fallback != nullptr ? fallback : "");
}

void JsonDoc::StoreText(const char* name, int32_t type, const ZString& text) {
  Entry* e = FindOrAddEntry(name);
  if (e == nullptr) {
    lastError_ = "too many keys";
    return;
  }
  e->type = type;
  e->text = text;
  // The unused fields are zeroed so that nothing remains from a former type. The document counts
  // as dirty even when the new text equals the old.
  e->number = 0;
  e->flag = false;
  dirty_ = true;
}

void JsonDoc::SetString(const char* name, const ZString& value) { StoreText(name, kString, value); }

namespace {

// Elements of an array entry's text that pass the filter, in order.
template <typename Take>
int ReadArrayEntry(const JsonDoc::Entry* e, int max, Take take) {
  if (e == nullptr || e->type != JsonDoc::kRawJson || max <= 0) return 0;
  ZJson root;
  if (ZJson::Parse(&root, e->text.Data()) != 0 || root.type != ZJson::kArray) {
    ZJson::Free(&root);
    return 0;
  }
  int stored = 0;
  // The filter receives the next free output index, which advances only when it accepts an
  // element. For ["a",5,"b"] read as strings with max 2, "a" goes to 0, 5 is skipped, "b" goes to
  // 1 and the result is 2.
  for (size_t i = 0; i < root.count && stored < max; i++) {
    if (take(root.items[i], stored)) stored++;
  }
  ZJson::Free(&root);
  return stored;
}

}  // namespace

int JsonDoc::GetStringArray(const char* name, ZString* out, int max) const {
  if (out == nullptr) return 0;
  return ReadArrayEntry(FindEntry(name), max, [out](const ZJson& cell, int at) {
    if (cell.type != ZJson::kString) return false;
    out[at] = ZString(ZJson::String(&cell), static_cast<int>(cell.count));
    return true;
  });
}

int JsonDoc::GetNumberArray(const char* name, double* out, int max) const {
  if (out == nullptr) return 0;
  return ReadArrayEntry(FindEntry(name), max, [out](const ZJson& cell, int at) {
    if (cell.type != ZJson::kNumber && cell.type != ZJson::kNumberAlt) return false;
    out[at] = cell.number;
    return true;
  });
}

void JsonDoc::SetStringArray(const char* name, const ZString* values, int count) {
  // A null pointer is fine with a count of 0, which stores "[]".
  if (count < 0 || (values == nullptr && count > 0)) {
    lastError_ = "invalid string array";
    return;
  }
  ZString text("[");
  for (int i = 0; i < count; i++) {
    if (i > 0) text.AppendChar(',');
    text.AppendChar('"');
    text.Append(JsonEscaped(values[i]));
    text.AppendChar('"');
  }
  text.AppendChar(']');
  StoreText(name, kRawJson, text);
}

void JsonDoc::SetNumberArray(const char* name, const double* values, int count) {
  if (count < 0 || (values == nullptr && count > 0)) {
    lastError_ = "invalid number array";
    return;
  }
  // Every value is checked before any text is built, so one bad number leaves the existing entry
  // as it was.
  for (int i = 0; i < count; i++) {
    double v = values[i];
    if (!(v >= -kTwo63 && v < kTwo63)) {  // NaN fails too
      lastError_ = "number outside int64 range";
      return;
    }
  }
  ZString text("[");
  for (int i = 0; i < count; i++) {
    if (i > 0) text.AppendChar(',');
    ZString number;
    number.Format("%lld", static_cast<long long>(DoubleToInt64Saturated(values[i])));
    text.Append(number);
  }
  text.AppendChar(']');
  StoreText(name, kRawJson, text);
}

bool WriteFileAtomic(const ZString& path, const ZByteArray& data) {
  if (path.IsEmpty()) return false;
  unsigned char random[kTempRandomBytes];
  if (!RandomBytes(random, kTempRandomBytes)) return false;
  ZString temp(path);
  temp.AppendCStr(".tmp-");
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    temp.AppendChar(kHex[b >> 4]);
    temp.AppendChar(kHex[b & 15]);
  }
  // The expected length is the path plus 5 for ".tmp-" plus 32 hex digits, 37 in all. A shortened
  // name could match another file.
  if (temp.Length() != path.Length() + 5 + 2 * kTempRandomBytes) return false;  // an append failed

  // Exclusive creation fails if the name already exists, so no other file is overwritten.
  int handle = OpenFilePath(temp.Data(), kOpenWrite | kOpenCreate | kOpenExclusive);
  if (handle == -1) return false;
  bool ok = true;
  if (data.Size() > 0) ok = WriteFileHandle(handle, data.Data(), data.Size()) == data.Size();
  // The data must reach the disk before the rename; otherwise a power cut could leave the final
  // name on a file with missing contents.
  if (ok) ok = SyncFileHandle(handle);
  CloseFileHandle(handle);
  if (ok) {
    // Loaded once into a local, so clearing the hook from another thread cannot make it null
    // between the test and the call.
    void (*hook)(const char*) = g_beforeRenameHook.load();
    if (hook != nullptr) hook(temp.Data());
    ok = RenameReplacePath(temp.Data(), path.Data());
  }
  if (!ok) {
    DeleteFilePath(temp.Data());
    return false;
  }
  // Make the rename itself durable; the new file is in place either way.
  ZString dir = PathDirName(path);
  // A bare file name has no folder part, so the current directory is flushed. The result is
  // ignored because the replacement has already happened.
  SyncPath(dir.IsEmpty() ? "." : dir.Data());
  return true;
}

bool WriteTextFileAtomic(ZString path, const ZString& text) {
  ZByteArray bytes(text.Data(), text.Length());
  if (bytes.Size() != text.Length()) return false;  // the copy could not be made
  return WriteFileAtomic(path, bytes);
}

ZString ReadTextFile(ZString path, uint32_t maxBytes) {
  if (path.IsEmpty()) return ZString();
  int handle = OpenFilePath(path.Data(), kOpenRead);
  if (handle == -1) return ZString();
  ZString text;
  int64_t size = FileSizeOfHandle(handle);
  // The size is checked before the buffer is allocated, so an oversized file costs no memory, and
  // the second limit keeps the cast to int in range.
  if (size >= 1 && size <= static_cast<int64_t>(maxBytes) && size <= 0x7FFFFFFE) {
    int n = static_cast<int>(size);
    char* buffer = text.SetLength(n);
    if (buffer != nullptr && ReadFileHandle(handle, buffer, n) == n) {
      text.ReleaseBuffer(-1);  // the text ends at the first NUL byte
    } else {
      // Drops a partly filled buffer, so a short read gives empty text and not a cut-off document.
      text.Release();
    }
  }
  CloseFileHandle(handle);
  return text;
}

}  // namespace zulvar

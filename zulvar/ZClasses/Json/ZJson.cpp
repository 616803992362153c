// ZJson: freeing, accessors and the one setter. The parser is in
// ZJsonParser.cpp and the writer in ZJsonWriter.cpp.
#include "ZClasses/Json/ZJson.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Json/ZJsonTree.h"

namespace zulvar {

namespace {

// Strings and keys of length 0 have no block; readers see "".
const char kEmptyText[1] = {0};

// A root string owns its text. A root container owns its run, and in the
// header in front of it the chunks holding every nested container's run
// and the texts of the strings and keys inside containers.
void FreeTree(ZJson* cell, bool root) {
  switch (cell->type) {
    case ZJson::kString:
      if (root) ZFree(cell->text);
      break;
    case ZJson::kArray:
    case ZJson::kObject:
      if (root && cell->count > 0) {
        char* block = reinterpret_cast<char*>(cell->items) - kZJsonRootHeader;
        uint64_t tag;
        std::memcpy(&tag, block + 8, sizeof tag);
        if (tag == kZJsonSharedTag) {
          // The run lies in a parser's arena, which the parser reuses.
          ZJsonShared* shared;
          std::memcpy(&shared, block, sizeof shared);
          ZJsonReleaseShared(shared);
        } else {
          ZJsonChunk* chain;
          std::memcpy(&chain, block, sizeof chain);
          ZJsonFreeChunks(chain);
          ZFree(block);
        }
      }
      break;
    default:
      break;
  }
  cell->type = ZJson::kNull;
  cell->count = 0;
  cell->number = 0;
}

}  // namespace

void ZJson::Free(ZJson* cell) {
  if (cell != nullptr) FreeTree(cell, true);
}

int ZJson::Type(const ZJson* cell) { return cell == nullptr ? kNull : cell->type; }

double ZJson::Number(const ZJson* cell) {
  if (cell == nullptr || (cell->type != kNumber && cell->type != kNumberAlt)) return 0;
  return cell->number;
}

const char* ZJson::String(const ZJson* cell) {
  if (cell == nullptr || cell->type != kString || cell->text == nullptr) return kEmptyText;
  return cell->text;
}

size_t ZJson::StringLength(const ZJson* cell) {
  return (cell != nullptr && cell->type == kString) ? cell->count : 0;
}

size_t ZJson::ArraySize(const ZJson* cell) {
  return (cell != nullptr && cell->type == kArray) ? cell->count : 0;
}

const ZJson* ZJson::ArrayAt(const ZJson* cell, size_t i) {
  if (cell == nullptr || cell->type != kArray || i >= cell->count) return nullptr;
  return &cell->items[i];
}

size_t ZJson::ObjectSize(const ZJson* cell) {
  return (cell != nullptr && cell->type == kObject) ? cell->count : 0;
}

const char* ZJson::KeyAt(const ZJson* cell, size_t i) {
  if (cell == nullptr || cell->type != kObject || i >= cell->count) return nullptr;
  const char* key = cell->members[i].key;
  return key != nullptr ? key : kEmptyText;
}

size_t ZJson::KeyLengthAt(const ZJson* cell, size_t i) {
  if (cell == nullptr || cell->type != kObject || i >= cell->count) return 0;
  return cell->members[i].keyLength;
}

const ZJson* ZJson::ValueAt(const ZJson* cell, size_t i) {
  if (cell == nullptr || cell->type != kObject || i >= cell->count) return nullptr;
  return &cell->members[i].value;
}

const ZJson* ZJson::Find(const ZJson* object, const char* key) {
  if (object == nullptr || object->type != kObject || key == nullptr) return nullptr;
  size_t n = std::strlen(key);
  for (size_t i = 0; i < object->count; i++) {
    const ZJsonMember& m = object->members[i];
    if (m.keyLength != n) continue;
    if (n == 0 || std::memcmp(m.key, key, n) == 0) return &m.value;
  }
  return nullptr;
}

void ZJson::SetString(ZJson* cell, const char* bytes, size_t length) {
  if (cell == nullptr || (bytes == nullptr && length != 0)) return;
  FreeTree(cell, true);
  if (length >= 2147483647u) return;
  char* copy = nullptr;
  if (length > 0) {
    copy = static_cast<char*>(ZAlloc(length + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, bytes, length);
    copy[length] = 0;
  }
  cell->type = kString;
  cell->count = static_cast<uint32_t>(length);
  cell->text = copy;
}

}  // namespace zulvar

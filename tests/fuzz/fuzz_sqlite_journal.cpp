// libFuzzer target: the rollback-journal reader and the schema-text grammar
// on hostile bytes. A journal beside a database is whatever a crashed (or
// hostile) writer left; every record handed out must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ZClasses/SQLite/Storage/ZSqlJournal.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

using namespace zulvar;

namespace {

struct Span {
  const uint8_t* begin;
  const uint8_t* end;
};

bool CheckPage(int32_t page, const uint8_t* bytes, int32_t pageSize, void* context) {
  const Span* s = static_cast<const Span*>(context);
  if (page < 1 || pageSize < 512 || bytes < s->begin || bytes + pageSize > s->end) __builtin_trap();
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < pageSize; i += 97) sum = (uint8_t)(sum + bytes[i]);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  Span span{data, data + size};
  int64_t orig = 0;
  int32_t pageSize = 0;
  SqlJournalRecords(data, (int64_t)size, &orig, &pageSize, CheckPage, &span);
  if (size < 4096) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ZString why;
    CheckTableText(text.c_str(), &why);
    CheckIndexText(text.c_str(), &why);
    CheckColumnText(text.c_str(), &why);
  }
  return 0;
}

/*
 * Decodes the Rows body of a CQL RESULT into the shared table result, one page per call. A
 * bounds-checked cursor walks the body in wire order: flags and column count, paging state, column
 * metadata, row count, then cells. Column types may nest, so a pair of mutually recursive skippers
 * steps over their parameters, and only the outer type id is named. The result object carries the
 * state between pages: the first page sets its columns, later pages must match them and add rows.
 * A failed parse can leave rows already appended, so the return value has to be checked before the
 * result is used.
 */
#include "ZClasses/DB/Cql/ZCqlResult.h"

#include <new>

#include "ZClasses/Core/ZValue.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Big-endian cursor over untrusted bytes: every read checks what is left.
struct Cursor {
  const uint8_t* data;
  uint32_t length;
  uint32_t pos;

  // pos never passes length, so this unsigned subtraction cannot wrap; a cursor must be created
  // with pos inside the data.
  uint32_t Left() const { return length - pos; }
  bool U16(uint16_t* v) {
    if (Left() < 2) return false;
    *v = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (Left() < 4) return false;
    *v = static_cast<uint32_t>(data[pos]) << 24 | static_cast<uint32_t>(data[pos + 1]) << 16 |
         static_cast<uint32_t>(data[pos + 2]) << 8 | data[pos + 3];
    pos += 4;
    return true;
  }
  // [string]: a 16-bit length and that many bytes.
  bool String(ZString* out) {
    uint16_t n = 0;
    // U16 has already moved past the length field, so Left() here counts only the bytes that
    // follow it. A null out skips the text without building it.
    if (!U16(&n) || Left() < n) return false;
    if (out) *out = ZString(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return true;
  }
};

bool SkipOption(Cursor* c, int depth);

// The id decides what follows it: a class name for custom, one nested option for list and set, two
// for map, and counted lists for udt and tuple. Each nested option takes at least its 2-byte id,
// so a large count runs out of data and fails instead of looping on.
bool SkipOptionWithId(Cursor* c, uint16_t id, int depth) {
  // A column's own option starts at depth 0, so depth 32 still passes and depth 33 fails. This
  // bounds the recursion, whose depth the server's bytes would otherwise decide.
  if (depth > kCqlMaxTypeDepth) return false;
  switch (id) {
    case 0x0000:
      return c->String(nullptr);
    case 0x0020:
    case 0x0022:
      return SkipOption(c, depth + 1);
    case 0x0021:
      return SkipOption(c, depth + 1) && SkipOption(c, depth + 1);
    case 0x0030: {
      uint16_t fields = 0;
      // A udt carries its keyspace, its name and a field count; each field is then a name followed
      // by its own type option.
      if (!c->String(nullptr) || !c->String(nullptr) || !c->U16(&fields)) return false;
      for (uint16_t i = 0; i < fields; i++) {
        if (!c->String(nullptr) || !SkipOption(c, depth + 1)) return false;
      }
      return true;
    }
    case 0x0031: {
      uint16_t count = 0;
      if (!c->U16(&count)) return false;
      for (uint16_t i = 0; i < count; i++) {
        if (!SkipOption(c, depth + 1)) return false;
      }
      return true;
    }
    // Simple types have no parameters, so nothing is consumed. An id not known here is treated the
    // same way.
    default:
      return true;
  }
}

bool SkipOption(Cursor* c, int depth) {
  uint16_t id = 0;
  return c->U16(&id) && SkipOptionWithId(c, id, depth);
}

}  // namespace

// Element types are not shown: a list of int is named just "list". An id without a case keeps its
// number, so 0x000A gives "unknown_10".
ZString ZCqlTypeName(uint16_t id) {
  switch (id) {
    case 0x0000: return ZString("custom");
    case 0x0001: return ZString("ascii");
    case 0x0002: return ZString("bigint");
    case 0x0003: return ZString("blob");
    case 0x0004: return ZString("boolean");
    case 0x0005: return ZString("counter");
    case 0x0006: return ZString("decimal");
    case 0x0007: return ZString("double");
    case 0x0008: return ZString("float");
    case 0x0009: return ZString("int");
    case 0x000B: return ZString("timestamp");
    case 0x000C: return ZString("uuid");
    case 0x000D: return ZString("varchar");
    case 0x000E: return ZString("varint");
    case 0x000F: return ZString("timeuuid");
    case 0x0010: return ZString("inet");
    case 0x0011: return ZString("date");
    case 0x0012: return ZString("time");
    case 0x0013: return ZString("smallint");
    case 0x0014: return ZString("tinyint");
    case 0x0020: return ZString("list");
    case 0x0021: return ZString("map");
    case 0x0022: return ZString("set");
    case 0x0030: return ZString("udt");
    case 0x0031: return ZString("tuple");
    default: {
      char text[24];
      snprintf(text, sizeof text, "unknown_%u", static_cast<unsigned>(id));
      return ZString(text);
    }
  }
}

bool ZCqlSkipTypeOption(const uint8_t* data, uint32_t length, uint32_t* pos, uint16_t id, int depth) {
  // The cursor relies on pos <= length. *pos is written back only on success, so a failed call
  // leaves the caller's position as it was.
  if (!data || !pos || *pos > length) return false;
  Cursor c{data, length, *pos};
  if (!SkipOptionWithId(&c, id, depth)) return false;
  *pos = c.pos;
  return true;
}

bool CqlParseRows(const uint8_t* body, uint32_t length, ZSqlResult* result, ZByteArray* pagingState,
                  bool* hasMore) {
  *hasMore = false;
  if (!body && length) return false;
  Cursor c{body, length, 0};
  uint32_t flags = 0, columns = 0;
  // The column cap bounds the three arrays allocated below and the size of each row.
  if (!c.U32(&flags) || !c.U32(&columns) || columns > kCqlMaxColumns) return false;
  if (flags & kCqlHasMorePages) {
    uint32_t raw = 0;
    if (!c.U32(&raw)) return false;
    int32_t n = static_cast<int32_t>(raw);
    // The length is signed on the wire: -1 means null. Null and zero length both leave *hasMore
    // false and *pagingState untouched, so *hasMore must be read first.
    if (n < -1) return false;
    if (n > 0) {
      if (c.Left() < static_cast<uint32_t>(n)) return false;
      *pagingState = ZByteArray(body + c.pos, n);
      if (pagingState->Size() != n) return false;
      c.pos += static_cast<uint32_t>(n);
      *hasMore = true;
    }
  }
  bool firstPage = result->ColumnCount() == 0 && result->RowCount() == 0;
  if (!firstPage && result->ColumnCount() != columns) return false;
  if (!(flags & kCqlNoMetadata)) {
    bool global = (flags & kCqlGlobalTablesSpec) != 0;
    // With the global flag, keyspace and table name stand once before the columns; without it each
    // column repeats the pair, which the loop below skips.
    if (global && (!c.String(nullptr) || !c.String(nullptr))) return false;
    // Only the first page fills these arrays. On later pages they stay null, yet the metadata is
    // still walked, because the row count comes after it.
    ZString* names = firstPage && columns ? new (std::nothrow) ZString[columns] : nullptr;
    ZString* types = firstPage && columns ? new (std::nothrow) ZString[columns] : nullptr;
    uint32_t* ids = firstPage && columns ? new (std::nothrow) uint32_t[columns] : nullptr;
    bool ok = !firstPage || columns == 0 || (names && types && ids);
    for (uint32_t i = 0; ok && i < columns; i++) {
      uint16_t id = 0;
      ZString name;
      ok = (global || (c.String(nullptr) && c.String(nullptr))) && c.String(&name) && c.U16(&id) &&
           SkipOptionWithId(&c, id, 0);
      if (ok && names) {
        names[i] = name;
        types[i] = ZCqlTypeName(id);
        ids[i] = id;
      }
    }
    if (ok && names) {
      result->SetColumns(names, ids, columns);
      ok = result->ColumnCount() == columns;
      if (ok) result->SetColumnTypeNames(types, columns);
    }
    delete[] names;
    delete[] types;
    delete[] ids;
    if (!ok) return false;
  }
  uint32_t rows = 0;
  // The size test below runs before a row is built. It multiplies in 64 bits because 1000000 rows
  // of 4096 columns at 4 bytes each come to 16384000000, beyond 32 bits.
  if (!c.U32(&rows) || rows > kCqlMaxRowsPerPage) return false;
  // Every cell takes at least its 4-byte length.
  if (columns && static_cast<uint64_t>(rows) * columns * 4 > c.Left()) return false;
  for (uint32_t r = 0; r < rows; r++) {
    if (result->RowCount() >= kResultMaxRows) {
      // A page may hold a million rows: past the caps the rest is not built,
      // only counted by the page's own row count (the pages after it are
      // not asked for, so the total is a lower bound unless this is the last).
      result->SetTruncated(true);
      // Rows r up to the end of the page were not built. If the cap is met at r = 40 of 60, 20 is
      // added to the rows held.
      result->SetRowTotal(result->RowCount() + (rows - r), false);
      return true;
    }
    ZSqlRow* row = new (std::nothrow) ZSqlRow();
    if (!row) return false;
    if (columns) {
      row->Resize(columns);
      if (row->CellCount() != columns) {
        delete row;
        return false;
      }
    }
    for (uint32_t i = 0; i < columns; i++) {
      uint32_t raw = 0;
      if (!c.U32(&raw)) {
        delete row;
        return false;
      }
      int32_t n = static_cast<int32_t>(raw);
      if (n < 0) continue;  // null: the cell stays nil
      if (c.Left() < static_cast<uint32_t>(n)) {
        delete row;
        return false;
      }
      // Length zero gives an empty bytes value, which stays distinct from the nil of a CQL null.
      ZByteArray cell = n ? ZByteArray(body + c.pos, n) : ZByteArray(0);
      if (cell.Size() != n) {
        delete row;
        return false;
      }
      c.pos += static_cast<uint32_t>(n);
      row->SetCell(i, ZValue(cell));
    }
    uint32_t before = result->RowCount();
    // Up to this point each failure path deletes the row itself; from here on it is left to the
    // result.
    result->AppendRow(row);
    if (result->RowCount() != before + 1) return false;
  }
  return true;
}

}  // namespace zulvar

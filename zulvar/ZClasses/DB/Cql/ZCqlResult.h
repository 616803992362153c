// The answer of a CQL query is the one table result (ZCqlResult is
// ZSqlResult): column names, type ids and type names, and rows of raw cell
// bytes. Each row holds one cell per column of the page it came from: nil for
// a CQL null, else a bytes value holding the value exactly as the server sent
// it.
//
// The Rows body reader and the type-option skipper live here; they only read
// inside the bytes they are given.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/SqlServers/ZSqlResult.h"

namespace zulvar {

// Rows metadata flags.
constexpr uint32_t kCqlGlobalTablesSpec = 0x0001;
constexpr uint32_t kCqlHasMorePages = 0x0002;
constexpr uint32_t kCqlNoMetadata = 0x0004;
constexpr uint32_t kCqlMaxColumns = 4096;
constexpr uint32_t kCqlMaxRowsPerPage = 1000000;
// Type options nest at most this deep below a column's own option.
constexpr int kCqlMaxTypeDepth = 32;

// Reads one Rows body (after the 4-byte kind) into the result: columns and
// type names on the first page, rows on every page. *pagingState receives the
// page's paging state and *hasMore whether a non-empty one was given. False
// on any malformed or oversized field, or a page whose column count differs
// from the result's. Rows past kResultMaxRows (ZResultCaps.h) are not built:
// the result is marked truncated and the parse ends there.
bool CqlParseRows(const uint8_t* body, uint32_t length, ZSqlResult* result, ZByteArray* pagingState,
                  bool* hasMore);

// The type name of a top-level type id.
ZString ZCqlTypeName(uint16_t id);
// Moves *pos past the parameters of a type option whose id was just read;
// false when they do not fit or nest deeper than allowed.
bool ZCqlSkipTypeOption(const uint8_t* data, uint32_t length, uint32_t* pos, uint16_t id, int depth);

}  // namespace zulvar

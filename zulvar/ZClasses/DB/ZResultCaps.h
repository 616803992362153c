// What a server can make a client hold for one result. A server decides how
// many rows it sends; the application shows at most kResultDisplayRows of
// them, so a client keeps that many plus a margin and at most
// kResultMaxRowBytes of row data, and hands back what it has, marked
// truncated. Past the caps a client either reads the rest of the set on,
// counting its rows without keeping them, until the set ends or the
// request's deadline passes (MySQL, PostgreSQL, the TDS reply already
// received), or stops reading and closes the connection; the result's row
// total says which (exact, or a lower bound).
#pragma once

#include <cstdint>

namespace zulvar {

// The application's row budget for one table result, and the margin above
// it: a summary can still say how many rows came ("first 1000 of 2500").
constexpr uint32_t kResultDisplayRows = 1000;
constexpr uint32_t kResultRowMargin = 9000;
constexpr uint32_t kResultMaxRows = kResultDisplayRows + kResultRowMargin;
// Row data as the server sent it (cell bytes and their framing).
constexpr uint64_t kResultMaxRowBytes = 64ull * 1024 * 1024;
// The server's warnings a client keeps for one result (each one bounded
// line); past them it only counts.
constexpr uint32_t kResultMaxWarnings = 100;

// Counts the rows and bytes a client took in for one result.
class ZRowBudget {
 public:
  // Counts one row of the given wire size; false once either cap is reached
  // (the row that reaches it is still counted and kept).
  bool Take(uint64_t bytes) {
    ++rows_;
    bytes_ += bytes;
    return rows_ < kResultMaxRows && bytes_ < kResultMaxRowBytes;
  }
  bool Exhausted() const { return rows_ >= kResultMaxRows || bytes_ >= kResultMaxRowBytes; }
  uint32_t Rows() const { return rows_; }
  uint64_t Bytes() const { return bytes_; }
  void Reset() {
    rows_ = 0;
    bytes_ = 0;
  }

 private:
  uint32_t rows_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace zulvar

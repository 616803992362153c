// Advice to the kernel about how a large buffer is going to be used.
#pragma once

#include <cstddef>

namespace zulvar {

// Asks for huge pages over the 2 MiB-aligned part of [p, p + n), before a
// buffer is filled in one go (a database image read whole): the fill then
// takes a handful of page faults instead of one per 4 KiB page. Advice only:
// nothing is read or written, and nothing changes when the kernel declines.
void AdviseBulkFill(void* p, size_t n);

}  // namespace zulvar

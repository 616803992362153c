// Which Redis commands can change what the server holds. A caller whose
// command went out and whose reply the deadline came before needs to know
// whether the server may still apply something: a read that timed out can be
// sent again, a write may already be done.
//
// The answer comes from the command's words as the server reads them, never
// from a search of the text: a name (any case) that the table lists as
// read-only reads; every other name, an unknown or module command among
// them, counts as possibly writing. The table follows the commands the
// server flags read-only (and those that touch no data: PING, INFO, TIME,
// ...), with the read subcommands of the container commands (CONFIG GET,
// OBJECT ENCODING, ...). Options decide where the server reads them so:
// GEORADIUS with STORE or STOREDIST writes, SORT with STORE writes, and
// EVAL of a script whose first line declares "#!lua flags=no-writes" reads
// (the server refuses any write inside it). EVALSHA and FCALL name code the
// command does not show and count as writing; their _RO forms read.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// args are the words after the name (argCount of them; null when 0).
bool ZRedisCommandMayWrite(const char* name, const ZString* args, int argCount);

}  // namespace zulvar

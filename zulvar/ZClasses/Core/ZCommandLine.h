// Splitting a command line into arguments by the usual quote and backslash
// rules. A pure function: the process entry on this platform receives argv
// already split, so the splitter serves command lines that arrive as one text.
#pragma once

#include <cstdint>

namespace zulvar {

// Splits cmdLine (UTF-8; null counts as ""). With argv or buffer null it only
// counts: the result is argc and *totalSize the bytes the argument texts need
// including their NULs. With both it also fills argv[0..argc) with pointers
// into buffer and argv[argc] with null; argv needs argc + 1 entries and buffer
// *totalSize bytes, as a counting call reported.
//   - argv[0] ends at the first space or tab outside double quotes; a double
//     quote toggles quoting and is dropped; backslashes are plain there.
//   - later arguments: 2n backslashes before a quote give n backslashes and
//     the quote toggles quoting (inside quotes a doubled quote gives one literal
//     quote); 2n+1 backslashes before a quote give n and a literal quote;
//     backslashes not before a quote are copied as they are.
int SplitCommandLine(const char* cmdLine, char** argv, char* buffer, int64_t* totalSize);

}  // namespace zulvar

// The self-test: end-to-end checks run in a throw-away sandbox folder that
// replaces the application folder for the whole process, so the user's own
// store is never read or touched. Writes a JSON summary to the file and to
// standard output; returns the process exit code (0 when every check passed).
#pragma once

int RunSelfTest(const char* summaryPath);

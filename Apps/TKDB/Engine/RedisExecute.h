// The key-value network types: redis, redis_cluster and memcached. Execute,
// explore and test-connection branches, each building its client for the one
// call.
#pragma once

#include "TKDB/Engine/EngineRequest.h"

// Splits a command line into words: whitespace separates, a word opened by
// " or ' runs to the same quote (no escapes). Fills at most max words;
// *more is set when words remain after them.
int SplitWords(const zulvar::ZString& text, zulvar::ZString* words, int max, bool* more);


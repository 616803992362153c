// The "leveldb" branch of the execute engine and what the explore and test
// engines share with it: the options every local key-value store is opened
// with, and the statistics text.
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZLevelDB.h"

// Write buffer 4 MiB, level-0 trigger 4, block cache 8 MiB, create when
// missing, no error when it exists, no sync, no compression.
zulvar::ZLevelDBOptions LocalStoreOptions();

// "leveldb.stats" (line-ended) and a line of table counts per level.
zulvar::ZString LsmStatsText(zulvar::ZLevelDB* store);

// The store's last-error text, or the fallback when it has none.
zulvar::ZString LsmErrorText(const zulvar::ZLevelDB& store, const char* fallback);

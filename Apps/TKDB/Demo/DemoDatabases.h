// The demo databases: a SQLite file with a table of five people and a local
// key-value store of five entries, under "demo" in the application folder,
// with a saved connection for each and four snippets that query them. All
// ids are fixed, so installing again rewrites both databases and updates the
// same records in place.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

constexpr int kDemoImageSize = 1024;

// The demo SQLite file: two 512-byte pages, the schema row of "people" and
// its five rows, byte for byte as the program ships it.
zulvar::ZByteArray DemoSqliteImage();

// Writes both databases, then saves the two connections and the four
// snippets. True when both connections were saved; the outputs (either may
// be null) receive their ids ("" for a failed save).
bool InstallDemoDatabases(zulvar::ZString* sqliteId, zulvar::ZString* leveldbId);

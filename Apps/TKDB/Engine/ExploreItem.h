// One item of an explore listing: {"name":..,"kind":..,"detail":..}, each
// text made safe to show (caps 1024, 256 and 1024 bytes) and escaped.
#pragma once

#include "ZClasses/Core/ZString.h"

// Appends one item to the listing text, preceded by ',' unless *first is
// set; clears *first.
void AppendExploreItem(zulvar::ZString* items, bool* first, const zulvar::ZString& name, const zulvar::ZString& kind,
                       const zulvar::ZString& detail);

// The summary of a listing of tables and views: "共发现 N 个结构对象" when it
// holds everything the server listed. One that stopped at its cap must not
// read as the size of the database: as a cut query result does, it names
// the first N it shows and says it was cut.
zulvar::ZString StructureListSummary(int listed, bool cut);

struct EngineRequest;

// Explore through the execute engine: runs the listing action (and
// statement) of a connection and hands each row whose first cell is a
// non-empty text to visit with its first two text cells ("" for a second cell
// that is not text); visit appends an item or skips the row and says whether
// it appended. At most limit items; *items is the whole JSON array and
// *summary StructureListSummary's, cut when a row past the limit would
// have been listed or the action's result was itself cut. False with
// *error = the execution summary when the action failed.
typedef bool (*ListingRowFn)(const zulvar::ZString& first, const zulvar::ZString& second,
                             const EngineRequest& probe, zulvar::ZString* items, bool* firstItem);
bool ListRowsThroughExecute(const EngineRequest& request, const char* action, const zulvar::ZString& statement,
                            int limit, ListingRowFn visit, zulvar::ZString* items, zulvar::ZString* summary,
                            zulvar::ZString* error);

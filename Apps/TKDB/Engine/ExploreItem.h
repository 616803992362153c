// One item of an explore listing: {"name":..,"kind":..,"detail":..}, each
// text made safe to show (caps 1024, 256 and 1024 bytes) and escaped.
#pragma once

#include "ZClasses/Core/ZString.h"

// Appends one item to the listing text, preceded by ',' unless *first is
// set; clears *first.
void AppendExploreItem(zulvar::ZString* items, bool* first, const zulvar::ZString& name, const zulvar::ZString& kind,
                       const zulvar::ZString& detail);

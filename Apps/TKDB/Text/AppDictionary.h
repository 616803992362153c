// The interface's dictionary: each Chinese text of the page's chrome and its
// English form, installed into ZI18n at start.
#pragma once

#include "ZClasses/Text/ZI18n.h"

// The pairs, in the order the bundle lists them; *count receives how many.
const zulvar::I18nPair* AppDictionary(int* count);

// The fixed catalogue of database types the workbench serves: 12 categories,
// 53 types. Constant data compiled into the program; nothing changes it at run
// time. The page reads it through "db.categories" and "db.types"; saving a
// connection takes the type's defaults from it; the engines look a
// connection's type up here to pick the client, the default action and the
// sample statement.
#pragma once

#include <cstdint>

struct DbCategory {
  const char* key;
  const char* name;    // Chinese display name
  const char* nameEn;  // English display name
  const char* desc;    // the member types as a readable list
};

struct DbType {
  const char* key;          // unique, lower case; stored as typeKey
  const char* name;         // display name
  const char* categoryKey;  // key of its DbCategory
  const char* engineClass;  // client or engine class; "zulvarClass" for the page
  uint16_t defaultPort;     // 0 for the two local engines
  const char* authMode;     // "userpass", "password", "token", "apikey", "sigv4", "none", "local"
  const char* protocol;     // display text of the protocol or query language
  const char* targetLabel;
  const char* defaultTarget;
  const char* extraLabel;   // "" when the type has no extra field
  const char* defaultExtra;
  const char* actionsCsv;   // comma-separated, no spaces, display order
  const char* defaultAction;  // always one of actionsCsv
  const char* sampleStatement;
  const char* samplePayload;
};

int DbCategoryCount();  // 12
int DbTypeCount();      // 53

// The record at a position in registry order; null outside the range.
const DbCategory* DbCategoryAt(int index);
const DbType* DbTypeAt(int index);

// The type whose key has exactly these bytes (case-sensitive); null for a
// null or empty key or when none matches.
const DbType* FindDbType(const char* key);

// The local engines (SQLite files, the key-value store): authMode "local".
bool DbTypeIsLocal(const DbType& type);
// "127.0.0.1" for network types, "local" for the local engines (port 0).
const char* DbTypeDefaultHost(const DbType& type);

#include "ZClasses/DB/Redis/ZRedisCommands.h"

#include <cstdint>

namespace zulvar {

namespace {

// Commands that read only, by name. Kept in one list so a reader can check
// it against the server's COMMAND INFO flags.
const char* const kReadCommands[] = {
    // strings and bitmaps
    "GET", "GETRANGE", "SUBSTR", "MGET", "STRLEN", "LCS", "GETBIT", "BITCOUNT", "BITPOS", "BITFIELD_RO",
    // keys
    "EXISTS", "TYPE", "TTL", "PTTL", "EXPIRETIME", "PEXPIRETIME", "KEYS", "SCAN", "RANDOMKEY", "DUMP", "TOUCH",
    "DBSIZE", "SORT_RO",
    // hashes
    "HGET", "HMGET", "HGETALL", "HKEYS", "HVALS", "HLEN", "HEXISTS", "HSTRLEN", "HSCAN", "HRANDFIELD",
    // lists
    "LRANGE", "LLEN", "LINDEX", "LPOS",
    // sets
    "SMEMBERS", "SISMEMBER", "SMISMEMBER", "SCARD", "SRANDMEMBER", "SSCAN", "SINTER", "SUNION", "SDIFF",
    "SINTERCARD",
    // sorted sets
    "ZRANGE", "ZRANGEBYSCORE", "ZRANGEBYLEX", "ZREVRANGE", "ZREVRANGEBYSCORE", "ZREVRANGEBYLEX", "ZCARD", "ZCOUNT",
    "ZLEXCOUNT", "ZSCORE", "ZMSCORE", "ZRANK", "ZREVRANK", "ZSCAN", "ZRANDMEMBER", "ZINTER", "ZUNION", "ZDIFF",
    "ZINTERCARD",
    // HyperLogLog, geo, streams
    "PFCOUNT", "GEOPOS", "GEODIST", "GEOHASH", "GEOSEARCH", "GEORADIUS_RO", "GEORADIUSBYMEMBER_RO", "XRANGE",
    "XREVRANGE", "XLEN", "XREAD", "XPENDING",
    // scripts and functions that the server runs read-only
    "EVAL_RO", "EVALSHA_RO", "FCALL_RO",
    // connection and server state that holds no data
    "PING", "ECHO", "TIME", "INFO", "LASTSAVE", "ROLE", "LOLWUT", "WAIT", "SELECT",
};

// Container commands whose subcommand decides; "*" reads in every form.
struct ReadSubcommands {
  const char* name;
  const char* const* subs;
};
const char* const kAll[] = {"*", nullptr};
const char* const kConfig[] = {"GET", "HELP", nullptr};
const char* const kClient[] = {"LIST", "INFO", "GETNAME", "ID", "GETREDIR", "TRACKINGINFO", "HELP", nullptr};
const char* const kMemory[] = {"USAGE", "STATS", "DOCTOR", "MALLOC-STATS", "HELP", nullptr};
const char* const kCluster[] = {"INFO",          "NODES", "SLOTS", "SHARDS", "KEYSLOT", "COUNTKEYSINSLOT",
                                "GETKEYSINSLOT", "MYID",  "LINKS", "REPLICAS", "SLAVES", "HELP", nullptr};
const char* const kScript[] = {"EXISTS", "HELP", nullptr};
const char* const kFunction[] = {"LIST", "DUMP", "STATS", "HELP", nullptr};
const char* const kSlowlog[] = {"GET", "LEN", "HELP", nullptr};
const char* const kLatency[] = {"LATEST", "HISTORY", "GRAPH", "DOCTOR", "HISTOGRAM", "HELP", nullptr};
const char* const kAcl[] = {"WHOAMI", "LIST", "USERS", "CAT", "GETUSER", "DRYRUN", "GENPASS", "HELP", nullptr};
const ReadSubcommands kContainers[] = {
    {"OBJECT", kAll},     {"XINFO", kAll},       {"COMMAND", kAll},     {"PUBSUB", kAll},
    {"CONFIG", kConfig},  {"CLIENT", kClient},   {"MEMORY", kMemory},   {"CLUSTER", kCluster},
    {"SCRIPT", kScript},  {"FUNCTION", kFunction}, {"SLOWLOG", kSlowlog}, {"LATENCY", kLatency},
    {"ACL", kAcl},
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether bytes[0..length) equal word (upper case) in any case.
bool SameWord(const char* bytes, int length, const char* word) {
  int i = 0;
  for (; i < length; i++) {
    if (word[i] == 0 || Upper(bytes[i]) != word[i]) return false;
  }
  return word[i] == 0;
}

bool SameWord(const ZString& text, const char* word) { return SameWord(text.Data(), text.Length(), word); }

// Whether the options from args[from] on (GEORADIUS's after its fixed
// words) hold STORE or STOREDIST; COUNT's number is its value, not a word.
bool HasStoreOption(const ZString* args, int argCount, int from) {
  for (int i = from; i < argCount; i++) {
    if (SameWord(args[i], "STORE") || SameWord(args[i], "STOREDIST")) return true;
    if (SameWord(args[i], "COUNT")) i++;  // ANY after the number is a word of its own
  }
  return false;
}

// SORT key [BY pattern] [LIMIT offset count] [GET pattern ...] [ASC|DESC]
// [ALPHA] [STORE destination]: the words are read with their values, so a
// pattern that happens to read "store" is a pattern.
bool SortStores(const ZString* args, int argCount) {
  for (int i = 1; i < argCount; i++) {
    if (SameWord(args[i], "STORE")) return true;
    if (SameWord(args[i], "BY") || SameWord(args[i], "GET")) i += 1;
    else if (SameWord(args[i], "LIMIT")) i += 2;
  }
  return false;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// A script's first line "#!<engine> [name=value ...]" declaring the flag
// no-writes among the comma-separated values of flags=.
bool ScriptDeclaresNoWrites(const ZString& script) {
  const char* p = script.Data();
  int n = script.Length();
  if (n < 2 || p[0] != '#' || p[1] != '!') return false;
  int end = 0;
  while (end < n && p[end] != '\n') end++;
  int i = 2;
  while (i < end && !IsSpaceOrTab(p[i])) i++;  // the engine's name
  while (i < end) {
    while (i < end && IsSpaceOrTab(p[i])) i++;
    int start = i;
    while (i < end && !IsSpaceOrTab(p[i]) && p[i] != '\r') i++;
    static const char kFlags[] = "flags=";
    const int prefix = static_cast<int>(sizeof kFlags - 1);
    if (i - start < prefix) continue;
    bool isFlags = true;
    for (int k = 0; k < prefix; k++) isFlags = isFlags && p[start + k] == kFlags[k];
    if (!isFlags) continue;
    int v = start + prefix;
    while (v < i) {
      int flag = v;
      while (v < i && p[v] != ',') v++;
      static const char kNoWrites[] = "no-writes";
      if (v - flag == static_cast<int>(sizeof kNoWrites - 1)) {
        bool same = true;
        for (int k = 0; k < v - flag; k++) same = same && p[flag + k] == kNoWrites[k];
        if (same) return true;
      }
      v++;
    }
  }
  return false;
}

}  // namespace

bool ZRedisCommandMayWrite(const char* name, const ZString* args, int argCount) {
  if (!name) return true;
  int length = 0;
  while (name[length]) length++;
  if (argCount < 0 || (argCount > 0 && !args)) return true;
  for (const char* word : kReadCommands) {
    if (SameWord(name, length, word)) return false;
  }
  for (const ReadSubcommands& c : kContainers) {
    if (!SameWord(name, length, c.name)) continue;
    if (c.subs[0][0] == '*') return false;
    if (argCount == 0) return false;  // the bare name answers with help or an error
    for (int k = 0; c.subs[k]; k++) {
      if (SameWord(args[0], c.subs[k])) return false;
    }
    return true;
  }
  if (SameWord(name, length, "GEORADIUS")) return HasStoreOption(args, argCount, 5);
  if (SameWord(name, length, "GEORADIUSBYMEMBER")) return HasStoreOption(args, argCount, 4);
  if (SameWord(name, length, "SORT")) return SortStores(args, argCount);
  if (SameWord(name, length, "EVAL")) return argCount == 0 || !ScriptDeclaresNoWrites(args[0]);
  return true;
}

}  // namespace zulvar

// Which typed Redis command lines can change what the server holds: the
// words as SplitWords gives them, the name in any case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/DB/Redis/ZRedisCommands.h"

using zulvar::ZString;

namespace {

// Checks, without a server, how a command line is judged to be able to change data. MayWrite
// splits one row's words into the command name, words[0], and its arguments, and passes both to
// ZRedisCommandMayWrite. The test then compares that answer with the one each table row expects.
// Every row needs at least one word, since words[0] is read without a check.
bool MayWrite(const std::vector<std::string>& words) {
  std::vector<ZString> args;
  // Starts at 1 because the name is passed on its own. A row with the name alone, such as PING,
  // leaves args empty and is passed as nullptr with a count of 0.
  for (size_t i = 1; i < words.size(); i++) args.emplace_back(words[i].data(), static_cast<int>(words[i].size()));
  return zulvar::ZRedisCommandMayWrite(words[0].c_str(), args.empty() ? nullptr : args.data(),
                                       static_cast<int>(args.size()));
}

}  // namespace

// Many rows come in pairs that differ in one point. "store" in the member position of
// GEORADIUSBYMEMBER is data and gives false, while STORE after the unit gives true. A script's
// no-writes flag counts only as a whole flag name on a first line starting with #!, so no-writes-x
// still gives true.
TEST(RedisCommands, WritesAreToldFromTheCommandNotFromItsText) {
  struct Case {
    std::vector<std::string> words;
    bool writes;
  } cases[] = {
      {{"GET", "k"}, false},
      {{"get", "SET"}, false},  // a key named like a write
      {{"Sunion", "a", "b"}, false},
      {{"SINTER", "a", "b"}, false},
      {{"SUNIONSTORE", "d", "a", "b"}, true},
      {{"sinterstore", "d", "a"}, true},
      {{"ZRANGESTORE", "d", "z", "0", "-1"}, true},
      {{"INCR", "k"}, true},
      {{"SET", "k", "v"}, true},
      {{"GETDEL", "k"}, true},
      {{"PUBLISH", "ch", "m"}, true},
      {{"BLPOP", "q", "0"}, true},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, true},
      {{"XREAD", "STREAMS", "s", "0"}, false},
      {{"MODULE.UNKNOWN", "x"}, true},  // unknown: may write
      // Scripts: the code may write unless the command says it cannot.
      {{"EVAL", "return redis.call('GET', KEYS[1])", "1", "k"}, true},
      {{"EVAL", "#!lua flags=no-writes\nreturn redis.call('GET', KEYS[1])", "1", "k"}, false},
      {{"EVAL", "#!lua flags=allow-stale,no-writes\nreturn 1", "0"}, false},
      {{"EVAL", "#!lua\nreturn 1 -- flags=no-writes", "0"}, true},
      {{"EVAL", "return 1 --\n#!lua flags=no-writes", "0"}, true},
      {{"EVAL", "#!lua flags=no-writes-x\nreturn 1", "0"}, true},
      {{"EVALSHA", "e0e1f9fabfc9d4800c877a703b823ac0578ff831", "0"}, true},
      {{"FCALL", "f", "0"}, true},
      {{"EVAL_RO", "return 1", "0"}, false},
      {{"evalsha_ro", "e0e1", "0"}, false},
      {{"FCALL_RO", "f", "0"}, false},
      // Options read where the server reads them.
      {{"GEORADIUS", "g", "15", "37", "200", "km", "WITHDIST"}, false},
      {{"GEORADIUS", "g", "15", "37", "200", "km", "STORE", "d"}, true},
      {{"GEORADIUS", "g", "15", "37", "200", "km", "COUNT", "5", "storedist", "d"}, true},
      {{"GEORADIUSBYMEMBER", "g", "store", "200", "km"}, false},  // a member named store
      {{"GEORADIUSBYMEMBER", "g", "m", "200", "km", "STORE", "d"}, true},
      {{"SORT", "l", "ALPHA"}, false},
      {{"SORT", "l", "BY", "store", "GET", "store"}, false},
      {{"SORT", "l", "LIMIT", "0", "10", "STORE", "d"}, true},
      // Container commands: the subcommand decides.
      {{"CONFIG", "GET", "maxmemory"}, false},
      {{"config", "set", "maxmemory", "1"}, true},
      {{"OBJECT", "ENCODING", "k"}, false},
      {{"CLIENT", "LIST"}, false},
      {{"CLIENT", "KILL", "ID", "7"}, true},
      {{"SCRIPT", "EXISTS", "e0e1"}, false},
      {{"SCRIPT", "FLUSH"}, true},
      {{"FUNCTION", "DELETE", "lib"}, true},
      {{"PING"}, false},
      {{"FLUSHALL"}, true},
  };
  for (const Case& c : cases) {
    // Rows share names such as EVAL, so a failure also prints the second word; the size check
    // keeps one-word rows from reading words[1].
    EXPECT_EQ(MayWrite(c.words), c.writes) << c.words[0] << (c.words.size() > 1 ? " " + c.words[1] : "");
  }
}

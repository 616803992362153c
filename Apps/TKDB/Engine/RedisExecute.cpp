/*
 * Runs one request against a Redis server, a Redis Cluster or a Memcached server, samples keys of
 * a single Redis for the explorer, and tests connections to all three. Each entry point builds its
 * client on the stack, connects, and, when executing, matches the action against fixed names and
 * shapes the answer through the shared result helpers. In both Redis branches an unmatched action
 * falls through to a free command line cut up by SplitWords; Memcached answers it with an error.
 * Execute branches return true even for a failure, which the result itself carries, while explore
 * and test return false with *error set.
 */
#include "TKDB/Engine/RedisExecute.h"

#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "ZClasses/DB/Memcached/ZMemcached.h"
#include "ZClasses/DB/Redis/ZRedis.h"
#include "ZClasses/DB/Redis/ZRedisCluster.h"
#include "ZClasses/DB/Redis/ZRedisCommands.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZByteArray;
using zulvar::ZMemcached;
using zulvar::ZRedis;
using zulvar::ZRedisCluster;
using zulvar::ZRedisReply;
using zulvar::ZString;
using zulvar::ZValue;

namespace {

// Besides bounding Connect, this is the wait CallFailedResult hands on for the page to name.
constexpr int kConnectTimeoutMs = 5000;
// The command name counts as a word, so 15 arguments fit. Two error texts below spell out 16 and
// have to change with this value.
constexpr int kMaxCommandWords = 16;
// 2 MiB, for values fetched by a get; replies to free commands go through FormatReply instead.
constexpr uint32_t kValueCap = 2097152;
constexpr uint32_t kErrorCap = 1024;
// COUNT is only a hint to SCAN, so a reply may hold more keys than asked for; this bounds the
// listing whatever comes back.
constexpr int kScanItemLimit = 500;

// Only these four ASCII bytes separate words; the bytes of a multi-byte UTF-8 character never
// match one.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

ZString Number(long long n) {
  // The longest value, -9223372036854775808, takes 20 characters and the terminator.
  char text[32];
  zulvar::snprintf(text, sizeof text, "%lld", n);
  return ZString(text);
}

bool ActionIs(const EngineRequest& r, const char* name) { return r.action.Compare(name) == 0; }

// A private copy of the secret for a call that wipes its argument.
bool HasSecret(const EngineRequest& r) { return !r.secret.IsEmpty(); }

// The request's node as the cluster's seed, and its password when it has one.
void SeedCluster(const EngineRequest& r, ZRedisCluster* cluster) {
  // Only settings are made here; the callers run Connect afterwards, and that is where a failure
  // shows.
  cluster->AddSeed(r.host, r.port);
  if (!HasSecret(r)) return;
  ZString secret = r.SecretCopy();
  cluster->SetPassword(secret);
  // The local copy is wiped once handed over rather than left in memory until the scope ends.
  secret.Wipe();
}

// The database the saved target names: its leading decimal value when above 0.
int SavedDatabase(const EngineRequest& r) {
  // 0 means that no SELECT is sent. An empty target gives it, and so does a text without leading
  // digits; "3" gives 3.
  if (r.connection.target.IsEmpty()) return 0;
  return zulvar::atoi(r.connection.target.Data());
}

bool TextResult(ExecutionResult* result, const ZString& title, const ZString& text) {
  SetRawOutputResult(result, title, text);
  return true;
}

// True means that the request was answered, not that it succeeded. It lets a branch end with a
// plain return of the helper's value.
bool ErrorResult(ExecutionResult* result, const ZString& message) {
  SetErrorResult(result, message);
  return true;
}

// A call that failed. When it could change what the server holds, went out
// whole and the deadline came before its answer, the server may still apply
// it: the page says so rather than show a time-out that reads as safe to
// send again. A read, or a write that never fully left, is the plain failure.
bool CallFailedResult(ExecutionResult* result, bool mayWrite, bool answerOverdue, const ZString& message) {
  // Both conditions are needed: an overdue GET changed nothing and reads as a plain error, while
  // an overdue SET may still be applied. In that second case the client's message is not shown.
  if (mayWrite && answerOverdue) {
    SetMayCompleteResult(result, kConnectTimeoutMs, "命令");
    return true;
  }
  return ErrorResult(result, message);
}

// A value as the server holds it, shown within the value cap; a cut marks
// the result and its summary says so.
bool ValueResult(ExecutionResult* result, const ZString& title, const ZValue& value) {
  ZString shown;
  bool cut = false;
  ValueDisplayText(&shown, value, kValueCap, &cut);
  SetRawOutputResult(result, title, shown, cut);
  return true;
}

// The display form of a command's reply; a bulk shown in part marks the
// result as a cut of the text itself does.
bool ReplyResult(ExecutionResult* result, const ZString& title, const ZRedisReply* reply) {
  // The reply is only read here; the caller still owns it and deletes it afterwards.
  bool cut = false;
  ZString shown = ZRedis::FormatReply(reply, &cut);
  SetRawOutputResult(result, title, shown, cut);
  return true;
}

// Connects, authenticates and selects the saved database. False with *error
// set when any step fails: a refused SELECT would run the action on another
// database than the one the connection names.
bool OpenRedis(const EngineRequest& r, ZRedis* client, ZString* error) {
  if (!client->Connect(r.host, r.port, kConnectTimeoutMs)) {
    *error = client->LastError();
    return false;
  }
  // AUTH goes before SELECT because a server that requires a password refuses other commands until
  // the login.
  if (HasSecret(r)) {
    ZString secret = r.SecretCopy();
    if (!client->Auth(secret)) {
      *error = client->LastError();
      return false;
    }
  }
  int database = SavedDatabase(r);
  // A new Redis session starts in database 0, so only a higher number needs a SELECT. The prefix
  // tells this failure from a connect or login error.
  if (database > 0 && !client->Select(database)) {
    *error = ConcatText("SELECT 失败: ", client->LastError());
    return false;
  }
  return true;
}

// A typed Redis call that answers a number: a failure (an error reply such as
// WRONGTYPE, or a lost connection) is an error result, never a number.
bool NumberResult(ExecutionResult* result, const ZRedis& client, const char* title, long long n, bool writes) {
  // Callers make the Redis call inside the argument list. Arguments are evaluated before the body
  // runs and client is a reference, so LastCallFailed already speaks of the call that produced n.
  if (client.LastCallFailed()) return CallFailedResult(result, writes, client.AnswerOverdue(), client.LastError());
  return TextResult(result, ZString(title), Number(n));
}

}  // namespace

// One pass over the text; words must have room for max entries. For example, SET "a b" c gives the
// three words SET, a b and c.
int SplitWords(const ZString& text, ZString* words, int max, bool* more) {
  if (more) *more = false;
  const char* p = text.Data();
  int n = text.Length();
  int count = 0;
  int i = 0;
  for (;;) {
    while (i < n && IsSpace(p[i])) i++;
    // Blanks are skipped before this test and before the limit test below, so trailing whitespace
    // after the last allowed word does not set *more.
    if (i >= n) break;
    if (count == max) {
      if (more) *more = true;
      break;
    }
    int start, end;
    // A quote counts only at the start of a word: a"b c" splits into a"b and c". The quotes
    // themselves are dropped, and "" yields an empty word that still counts.
    if (p[i] == '"' || p[i] == '\'') {
      char quote = p[i++];
      start = i;
      while (i < n && p[i] != quote) i++;
      end = i;
      // No blank is needed after the closing quote, so "a"b gives the words a and b. Without a
      // closing quote the word runs to the end of the text and i stays at n.
      if (i < n) i++;  // the closing quote
    } else {
      start = i;
      while (i < n && !IsSpace(p[i])) i++;
      end = i;
    }
    words[count++] = ZString(p + start, end - start);
  }
  return count;
}

// The named actions take r.statement whole as the key or channel, blanks and quotes included; only
// the free command at the end splits it into words.
bool ExecuteRedisBranch(const EngineRequest& r, ExecutionResult* result) {
  ZRedis client;
  ZString error;
  if (!OpenRedis(r, &client, &error)) return ErrorResult(result, error);
  if (ActionIs(r, "get")) {
    ZValue value = client.Get(r.statement);
    // A GET changes nothing, so a late answer needs no special wording and the plain error is
    // enough.
    if (client.LastCallFailed()) return ErrorResult(result, client.LastError());
    // A missing key is a success with a nil value; the title is what tells it from a key that
    // holds an empty text.
    return ValueResult(result, ZString(value.tag == ZValue::kNil ? "GET (nil)" : "GET 成功"), value);
  }
  if (ActionIs(r, "set")) {
    if (!client.Set(r.statement, r.payload)) {
      return CallFailedResult(result, true, client.AnswerOverdue(), client.LastError());
    }
    return TextResult(result, ConcatText("SET 成功: ", r.statement), r.payload);
  }
  if (ActionIs(r, "del")) return NumberResult(result, client, "DEL 完成", client.Del(r.statement), true);
  if (ActionIs(r, "incr")) return NumberResult(result, client, "INCR 完成", client.Incr(r.statement), true);
  // Redis answers -1 for a key without expiry and -2 for a missing key; both are shown as numbers,
  // not as failures.
  if (ActionIs(r, "ttl")) return NumberResult(result, client, "TTL (秒)", client.Ttl(r.statement), false);
  if (ActionIs(r, "publish")) {
    // A message delivered late is still delivered: sent again it arrives twice.
    return NumberResult(result, client, "PUBLISH 投递订阅者数", client.Publish(r.statement, r.payload), true);
  }
  ZString words[kMaxCommandWords];
  bool more = false;
  int count = SplitWords(r.statement, words, kMaxCommandWords, &more);
  if (count == 0) return ErrorResult(result, ZString("请输入 Redis 命令"));
  // A command cut to its first 16 words could do something else than was typed, such as an MSET
  // that stores only some of its pairs, so nothing is sent.
  if (more) return ErrorResult(result, ZString("Redis 命令最多 16 个参数词, 未执行"));
  // The name goes separately from its arguments, which stay apart as words: a quoted value with
  // blanks reaches the server as one argument.
  ZRedisReply* reply = client.Command(words[0].Data(), words + 1, count - 1);
  // No reply at all means that the outcome may be unknown, so the command's words decide whether
  // it counts as a possible write.
  if (!reply) {
    return CallFailedResult(result, zulvar::ZRedisCommandMayWrite(words[0].Data(), words + 1, count - 1),
                            client.AnswerOverdue(), client.LastError());
  }
  // An error reply is the server's own answer, so the outcome is known and the may-complete
  // wording does not apply. The text is taken out before the reply is deleted.
  if (reply->isError) {
    ZString shown = ZRedis::FormatReply(reply);
    ZRedisReply::Delete(reply);
    return ErrorResult(result, shown);
  }
  ReplyResult(result, ConcatText("RESP 命令执行成功: ", words[0]), reply);
  ZRedisReply::Delete(reply);
  return true;
}

// Follows the single-server branch, but nothing here selects a database, and incr, ttl and publish
// have no case of their own: r.statement is then read as a command line.
bool ExecuteRedisClusterBranch(const EngineRequest& r, ExecutionResult* result) {
  ZRedisCluster cluster;
  SeedCluster(r, &cluster);
  if (!cluster.Connect()) return ErrorResult(result, cluster.LastError());
  if (ActionIs(r, "get")) {
    ZValue value = cluster.Get(r.statement);
    if (cluster.LastCallFailed()) return ErrorResult(result, cluster.LastError());
    char title[64];
    // The title names the hash slot of the key, a number from 0 to 16383, which decides the node
    // that serves it.
    zulvar::snprintf(title, sizeof title, "Cluster GET (slot=%lld)",
                     static_cast<long long>(ZRedisCluster::KeySlot(r.statement)));
    return ValueResult(result, ZString(title), value);  // nil shows as an empty text
  }
  if (ActionIs(r, "set")) {
    if (!cluster.Set(r.statement, r.payload)) {
      return CallFailedResult(result, true, cluster.AnswerOverdue(), cluster.LastError());
    }
    return TextResult(result, ZString("Cluster SET 成功"), r.payload);
  }
  if (ActionIs(r, "del")) {
    int64_t n = cluster.Del(r.statement);
    if (cluster.LastCallFailed()) return CallFailedResult(result, true, cluster.AnswerOverdue(), cluster.LastError());
    return TextResult(result, ZString("Cluster DEL 完成"), Number(n));
  }
  if (ActionIs(r, "exists")) {
    bool found = cluster.Exists(r.statement);
    // Asked before found is shown, so that a failed call does not read as a key that is absent.
    if (cluster.LastCallFailed()) return ErrorResult(result, cluster.LastError());
    return TextResult(result, ZString("Cluster EXISTS"), ZString(found ? "true" : "false"));
  }
  ZString words[kMaxCommandWords];
  bool more = false;
  int count = SplitWords(r.statement, words, kMaxCommandWords, &more);
  // The second word is needed to choose the node, so a command without one, such as PING, is
  // turned down before anything is sent.
  if (count < 2) return ErrorResult(result, ZString("Redis Cluster 命令需至少包含 CMD 与 Key"));
  if (more) return ErrorResult(result, ZString("Redis 命令最多 16 个参数词, 未执行"));
  // words[1] is passed twice: first as the key to route by, then again as the first argument. For
  // GET user:1 both are user:1.
  ZRedisReply* reply = cluster.Command(words[1], words[0].Data(), words + 1, count - 1);
  if (!reply) {
    return CallFailedResult(result, zulvar::ZRedisCommandMayWrite(words[0].Data(), words + 1, count - 1),
                            cluster.AnswerOverdue(), cluster.LastError());
  }
  if (reply->isError) {
    ZString shown = ZRedis::FormatReply(reply);
    ZRedisReply::Delete(reply);
    return ErrorResult(result, shown);
  }
  ReplyResult(result, ZString("Cluster 命令完成"), reply);
  ZRedisReply::Delete(reply);
  return true;
}

bool ExecuteMemcachedBranch(const EngineRequest& r, ExecutionResult* result) {
  ZMemcached client;
  if (!client.Connect(r.host, r.port, kConnectTimeoutMs)) return ErrorResult(result, client.LastError());
  // Points into r.statement, which outlives every use of it in this call.
  const char* key = r.statement.Data();
  ZByteArray data(r.payload.Data(), r.payload.Length());
  if (ActionIs(r, "version")) {
    ZString version = client.Version();
    // Version returns only a text, so the connection's state after the call is what shows a
    // failure.
    if (!client.IsConnected()) return ErrorResult(result, client.LastError());
    return TextResult(result, ZString("Memcached Version"), version);
  }
  if (ActionIs(r, "get")) {
    ZValue value = client.Get(key);
    if (client.LastCallFailed()) {
      // The client may have no error text to give; the fallback names the key so that the page is
      // not left blank.
      return ErrorResult(result, client.LastError().IsEmpty() ? ConcatText("Memcached GET 失败: ", r.statement)
                                                               : client.LastError());
    }
    return ValueResult(result, ZString(value.tag == ZValue::kNil ? "NOT_FOUND" : "VALUE"), value);
  }
  if (ActionIs(r, "set") || ActionIs(r, "add") || ActionIs(r, "replace")) {
    // In the Memcached protocol set always stores, add only when the key is absent and replace
    // only when it exists. An unmet condition therefore also arrives as a code other than stored.
    int code = ActionIs(r, "set") ? client.Set(key, data, 0, 0)
                                  : ActionIs(r, "add") ? client.Add(key, data, 0, 0) : client.Replace(key, data, 0, 0);
    if (code != zulvar::kMemcachedStored) {
      // Checked before the code is reported: with the answer overdue, the code cannot say whether
      // the value was stored.
      if (client.AnswerOverdue()) return CallFailedResult(result, true, true, client.LastError());
      char message[96];
      zulvar::snprintf(message, sizeof message, "Memcached 未存储 (状态码=%d)", code);
      return ErrorResult(result, ZString(message));
    }
    return TextResult(result, ConcatText("STORED: ", r.statement), r.payload);
  }
  if (ActionIs(r, "del")) {
    int code = client.Delete(key);
    // A missing key is a normal outcome of a delete, since the key is gone either way; only the
    // title differs.
    if (code == zulvar::kMemcachedDeleted || code == zulvar::kMemcachedNotFound) {
      return TextResult(result, ZString(code == zulvar::kMemcachedDeleted ? "DELETED" : "NOT_FOUND"), r.statement);
    }
    if (client.AnswerOverdue()) return CallFailedResult(result, true, true, client.LastError());
    char message[96];
    zulvar::snprintf(message, sizeof message, "Memcached 删除失败 (状态码=%d)", code);
    return ErrorResult(result, ZString(message));
  }
  if (ActionIs(r, "incr") || ActionIs(r, "decr")) {
    bool incr = ActionIs(r, "incr");
    // The step is fixed at 1 and the payload is not used. Memcached does not take a counter below
    // 0 on a decrement.
    uint64_t value = incr ? client.Incr(key, 1) : client.Decr(key, 1);
    if (client.LastCallFailed()) {
      if (client.AnswerOverdue()) return CallFailedResult(result, true, true, client.LastError());
      return ErrorResult(result, ConcatText(incr ? "Memcached INCR 失败 (键不存在或值不是数字): "
                                             : "Memcached DECR 失败 (键不存在或值不是数字): ",
                                        r.statement));
    }
    // The server's counters are unsigned 64-bit: 2^63 and above are shown
    // as the server holds them, not wrapped to negative numbers.
    char text[32];
    zulvar::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return TextResult(result, ZString("Counter 新值"), ZString(text));
  }
  if (ActionIs(r, "flush")) {
    // Empties the whole server, whatever key the request carries.
    int code = client.FlushAll();
    if (code != zulvar::kMemcachedOk) {
      if (client.AnswerOverdue()) return CallFailedResult(result, true, true, client.LastError());
      char message[96];
      zulvar::snprintf(message, sizeof message, "Memcached FLUSH_ALL 失败 (状态码=%d)", code);
      return ErrorResult(result, ZString(message));
    }
    return TextResult(result, ZString("FLUSH_ALL 已执行"), ZString("OK"));
  }
  return ErrorResult(result, ConcatText("Memcached 不支持的操作: ", r.action));
}

// Sends a single SCAN from cursor 0, so the list is a sample and not the whole keyspace. The
// summary gives the next cursor; 0 there means the server had nothing further to scan. *items and
// *summary are written only on success.
bool ExploreRedisBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  ZRedis client;
  ZString failure;
  if (!OpenRedis(r, &client, &failure)) {
    StringDisplayText(error, failure, kErrorCap, nullptr);
    return false;
  }
  // With a prefix all five are sent: 0 MATCH <pattern> COUNT 100. Without one, slots 1 and 2 are
  // overwritten and argCount stays 3, which gives 0 COUNT 100 and leaves the last two unsent.
  ZString args[5] = {ZString("0"), ZString("MATCH"), ZString(), ZString("COUNT"), ZString("100")};
  int argCount = 3;
  if (!r.subTarget.IsEmpty()) {
    // The sub-target is a key prefix, not a pattern: the characters MATCH
    // reads as glob syntax are escaped, so `user:[` finds `user:[x]`.
    args[2] = ZString("");
    for (int i = 0; i < r.subTarget.Length(); i++) {
      char ch = r.subTarget.Data()[i];
      if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') args[2].AppendChar('\\');
      args[2].AppendChar(ch);
    }
    // This star is left unescaped and makes the pattern a prefix match: the sub-target a*b becomes
    // a\*b*.
    args[2].AppendChar('*');
    argCount = 5;
  } else {
    args[1] = "COUNT";
    args[2] = "100";
  }
  ZRedisReply* reply = client.Command("SCAN", args, argCount);
  if (!reply || reply->isError) {
    StringDisplayText(error, reply ? ZRedis::FormatReply(reply) : client.LastError(), kErrorCap, nullptr);
    ZRedisReply::Delete(reply);
    return false;
  }
  // The brackets are added here around the items, so a sample without keys still gives [].
  ZString list("[");
  bool first = true;
  int listed = 0;
  ZString cursor("0");
  // SCAN answers with two elements, the next cursor and the array of keys; the shape is checked
  // before the children are indexed.
  if (reply->isArray && reply->count >= 2) {
    ValueDisplayText(&cursor, reply->children[0]->value, 128, nullptr);
    const ZRedisReply* keys = reply->children[1];
    for (int32_t i = 0; i < keys->count && listed < kScanItemLimit; i++) {
      ZString name;
      ValueDisplayText(&name, keys->children[i]->value, 1024, nullptr);
      AppendExploreItem(&list, &first, name, ZString("key"), ZString("Redis key"));
      listed++;
    }
  }
  // Names and cursor were copied out as display text above, so nothing refers to the reply any
  // more.
  ZRedisReply::Delete(reply);
  list.AppendChar(']');
  char line[160];
  zulvar::snprintf(line, sizeof line, "SCAN 采样 %d 个键 (nextCursor=%s)", listed, cursor.Data());
  *items = list;
  *summary = line;
  return true;
}

// Logs in as OpenRedis does but sends no SELECT: success proves the address, the password and a
// PING, not the saved database number.
bool TestRedisBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZRedis client;
  if (!client.Connect(r.host, r.port, kConnectTimeoutMs)) {
    *error = client.LastError();
    return false;
  }
  if (HasSecret(r)) {
    ZString secret = r.SecretCopy();
    if (!client.Auth(secret)) {
      *error = client.LastError();
      return false;
    }
  }
  // Without a saved secret this is the first command sent here, so a server that demands a
  // password is found out at this point.
  if (!client.Ping()) {
    *error = client.LastError();
    return false;
  }
  *summary = "Redis PONG (连接正常)";
  return true;
}

bool TestRedisClusterBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZRedisCluster cluster;
  SeedCluster(r, &cluster);
  // Connect is the whole test: no further command follows, and the node count is read from what it
  // left in the cluster object.
  if (!cluster.Connect()) {
    *error = cluster.LastError();
    return false;
  }
  char line[128];
  zulvar::snprintf(line, sizeof line, "Redis Cluster 拓扑已同步 (%u 个节点)", static_cast<unsigned>(cluster.NodeCount()));
  *summary = line;
  return true;
}

bool TestMemcachedBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZMemcached client;
  if (!client.Connect(r.host, r.port, kConnectTimeoutMs)) {
    *error = client.LastError();
    return false;
  }
  ZString version = client.Version();
  // Memcached is sent no login here, so a version text is the proof that the server answers; an
  // empty one counts as a failure even when the client has no error to report.
  if (version.IsEmpty()) {
    *error = client.LastError().IsEmpty() ? ZString("Memcached version 无应答") : client.LastError();
    return false;
  }
  ZString text("Memcached 版本: ");
  text.Append(version);
  *summary = text;
  return true;
}

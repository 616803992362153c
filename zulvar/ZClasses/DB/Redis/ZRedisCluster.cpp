/*
 * Keeps a table from hash slot to node index, sends each command to the node found there, and
 * corrects the table as nodes answer with redirections. Commands with one key pass through a
 * shared helper into a single send loop, which resolves the slot, gets an open authenticated
 * client and interprets the reply. Seeds and nodes are separate lists: seeds supply addresses
 * only, while the connections belong to node records. The table stores positions in the node list,
 * so the two must be reset together. Without a prior Connect, commands still work from the first
 * seed and learn slots through MOVED.
 */
#include "ZClasses/DB/Redis/ZRedisCluster.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZChecksum.h"

namespace zulvar {

namespace {

// Serves both as the connect timeout and as the fresh deadline of a request on a kept connection,
// so each redirected send gets its own 5 seconds.
constexpr int kNodeConnectTimeoutMs = 5000;

bool StartsWith(const ZString& text, const char* prefix, int n) {
  if (text.Length() < n) return false;
  for (int i = 0; i < n; i++) {
    if (text.Data()[i] != prefix[i]) return false;
  }
  return true;
}

bool AllDigits(const char* p, int n) {
  if (n <= 0) return false;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

void FreeNode(ZRedisClusterNode* node) {
  if (!node) return;
  delete node->client;
  delete node;
}

}  // namespace

// -1 marks a slot with no known node; 0 would be a valid index.
ZRedisCluster::ZRedisCluster() {
  for (int32_t& s : slots_) s = -1;
}

ZRedisCluster::~ZRedisCluster() {
  CloseNodes();
  ZFree(nodes_);
  for (int i = 0; i < seedCount_; i++) FreeNode(seeds_[i]);
  ZFree(seeds_);
  password_.Wipe();
}

// Capacity goes 8, 16, 32 and so on. On failure count and capacity are unchanged and the caller
// still owns the record, so it must free it.
bool ZRedisCluster::Append(ZRedisClusterNode*** list, int* count, int* capacity, ZRedisClusterNode* node) {
  if (*count == *capacity) {
    int grown = *capacity ? *capacity * 2 : 8;
    void* p = ZRealloc(*list, static_cast<size_t>(grown) * sizeof(ZRedisClusterNode*));
    if (!p) return false;
    *list = static_cast<ZRedisClusterNode**>(p);
    *capacity = grown;
  }
  (*list)[(*count)++] = node;
  return true;
}

void ZRedisCluster::AddSeed(const ZString& host, int port) {
  ZRedisClusterNode* node = new (std::nothrow) ZRedisClusterNode();
  if (!node) return;
  node->host = host;
  node->port = static_cast<uint16_t>(port);
  if (!Append(&seeds_, &seedCount_, &seedCapacity_, node)) FreeNode(node);
}

// Takes effect on connections opened later; a node already connected is not authenticated again.
void ZRedisCluster::SetPassword(const ZString& password) {
  password_.Wipe();
  password_.Clear();
  password_ = ZString(password.Data(), password.Length());
}

// The slots must be cleared along with the nodes, because indices left behind would point at freed
// or different records. The array and its capacity stay for reuse; the destructor frees them.
void ZRedisCluster::CloseNodes() {
  for (int i = 0; i < nodeCount_; i++) FreeNode(nodes_[i]);
  nodeCount_ = 0;
  for (int32_t& s : slots_) s = -1;
}

// The mask keeps 14 bits, giving 0 to 16383, always a valid index into the slot table. Only the
// text between the first { and the next } is hashed, so {user1}.a and {user1}.b share the slot of
// user1. With a{}b{c} the first tag is empty and the whole key counts; the later {c} is not
// considered.
uint16_t ZRedisCluster::KeySlot(const ZString& key) {
  const char* p = key.Data();
  int n = key.Length();
  if (n == 0) return 0;
  int open = -1;
  for (int i = 0; i < n; i++) {
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open >= 0) {
    for (int j = open + 1; j < n; j++) {
      if (p[j] == '}') {
        // An empty tag hashes the whole key.
        if (j > open + 1) return Crc16Xmodem(p + open + 1, j - open - 1) & 0x3FFF;
        break;
      }
    }
  }
  return Crc16Xmodem(p, n) & 0x3FFF;
}

// Finds or adds a node and opens no connection. Hosts are compared byte for byte, so a name and
// its numeric address become two nodes. Records are only appended, so an index stays valid until
// CloseNodes.
int ZRedisCluster::NodeIndex(const ZString& host, int port) {
  for (int i = 0; i < nodeCount_; i++) {
    const ZRedisClusterNode* n = nodes_[i];
    if (n->port == port && n->host.Length() == host.Length() &&
        (host.Length() == 0 || memcmp(n->host.Data(), host.Data(), host.Length()) == 0)) {
      return i;
    }
  }
  ZRedisClusterNode* node = new (std::nothrow) ZRedisClusterNode();
  if (!node) return -1;
  node->host = host;
  node->port = static_cast<uint16_t>(port);
  if (!Append(&nodes_, &nodeCount_, &nodeCapacity_, node)) {
    FreeNode(node);
    return -1;
  }
  return nodeCount_ - 1;
}

ZRedis* ZRedisCluster::NodeClient(int index) {
  if (index < 0 || index >= nodeCount_) return nullptr;
  ZRedisClusterNode* node = nodes_[index];
  if (!node->client) {
    node->client = new (std::nothrow) ZRedis();
    if (!node->client) {
      lastError_ = "OOM";
      return nullptr;
    }
  }
  ZRedis* client = node->client;
  if (client->IsConnected()) {
    // A kept connection: the deadline its Connect armed may have passed long
    // ago, and this is a new request.
    client->BeginRequest(kNodeConnectTimeoutMs);
    return client;
  }
  if (!client->Connect(node->host, node->port, kNodeConnectTimeoutMs)) {
    lastError_ = client->LastError();
    return nullptr;
  }
  if (!password_.IsEmpty()) {
    // Auth zero-fills the buffer it receives, so it gets one built from the bytes; password_ must
    // survive for other nodes and for reconnects.
    ZString copy(password_.Data(), password_.Length());
    if (!client->Auth(copy)) {
      lastError_ = client->LastError();
      // Without this the next call would find the connection open and return it unauthenticated.
      client->Disconnect();
      return nullptr;
    }
  }
  return client;
}

bool ZRedisCluster::LoadSlots(ZRedis* client) {
  ZString arg("SLOTS");
  ZRedisReply* reply = client->Command("CLUSTER", &arg, 1);
  if (!reply) {
    lastError_ = "CLUSTER SLOTS no reply";
    return false;
  }
  if (reply->isError || !reply->isArray) {
    lastError_ = "CLUSTER SLOTS: ";
    lastError_.Append(reply->isError ? reply->Text() : ZRedis::FormatReply(reply));
    ZRedisReply::Delete(reply);
    return false;
  }
  // The old table is dropped only once a usable array has arrived, so a failed load leaves the
  // earlier routing in place.
  for (int32_t& s : slots_) s = -1;
  for (int32_t e = 0; e < reply->count; e++) {
    const ZRedisReply* entry = reply->children[e];
    // An entry is start, end, master, then replicas, which are ignored. Skipped entries leave
    // their slots at -1, and Command then asks the first seed.
    if (!entry->isArray || entry->count < 3) continue;
    const ZRedisReply* master = entry->children[2];
    if (!master->isArray || master->count < 2) continue;
    int64_t start = entry->children[0]->value.ToInt64();
    int64_t end = entry->children[1]->value.ToInt64();
    if (start < 0 || start > end || start >= kRedisClusterSlots) continue;
    ZString host = master->children[0]->Text();
    int64_t port = master->children[1]->value.ToInt64();
    if (host.IsEmpty() || port < 1 || port > 65535) continue;
    int index = NodeIndex(host, static_cast<int>(port));
    if (index < 0) continue;
    // A range of 16000 to 20000 fills 16000 to 16383, staying inside the table.
    if (end >= kRedisClusterSlots) end = kRedisClusterSlots - 1;
    for (int64_t s = start; s <= end; s++) slots_[s] = index;
  }
  ZRedisReply::Delete(reply);
  return true;
}

bool ZRedisCluster::Connect() {
  if (seedCount_ == 0) {
    lastError_ = "no seeds";
    return false;
  }
  // The first seed that delivers a table ends the search. Its connection sits in the node list, so
  // commands reuse it when the table names the same host and port.
  for (int i = 0; i < seedCount_; i++) {
    int index = NodeIndex(seeds_[i]->host, seeds_[i]->port);
    ZRedis* client = NodeClient(index);
    if (client && LoadSlots(client)) return true;
  }
  lastError_ = "all seeds failed";
  return false;
}

bool ParseRedisRedirect(const ZString& rest, ZString* host, int* port) {
  const char* p = rest.Data();
  int n = rest.Length();
  int i = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') i++;
  if (i == 0 || i >= n || p[i] != ' ') return false;
  const char* address = p + i + 1;
  int length = n - i - 1;
  int colon = -1;
  // Searching from the end keeps the colons of an IPv6 host: [::1]:7000 splits at offset 5 and
  // yields ::1.
  for (int k = length - 1; k >= 0; k--) {
    if (address[k] == ':') {
      colon = k;
      break;
    }
  }
  if (colon <= 0) return false;
  const char* digits = address + colon + 1;
  int digitCount = length - colon - 1;
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (!AllDigits(digits, digitCount) || digitCount > 5) return false;
  int value = 0;
  for (int k = 0; k < digitCount; k++) value = value * 10 + (digits[k] - '0');
  if (value < 1 || value > 65535) return false;
  const char* h = address;
  int hostLength = colon;
  if (h[0] == '[') {
    if (hostLength < 3 || h[hostLength - 1] != ']') return false;
    h++;
    hostLength -= 2;
  } else if (h[hostLength - 1] == ']') {
    return false;
  }
  *host = ZString(h, hostLength);
  *port = value;
  return true;
}

ZRedisReply* ZRedisCluster::Command(const ZString& routingKey, const char* name, const ZString* args,
                                    int argCount) {
  // Assumed failed until a reply without an error arrives, so the early returns need not set it.
  // An error reply handed to the caller leaves it true.
  lastCallFailed_ = true;
  answerOverdue_ = false;
  uint16_t slot = KeySlot(routingKey);
  int index = slots_[slot];
  if (index < 0) {
    if (seedCount_ == 0) {
      lastError_ = "no node for slot";
      return nullptr;
    }
    index = NodeIndex(seeds_[0]->host, seeds_[0]->port);
  }
  bool asking = false;
  for (int sends = 0;;) {
    ZRedis* client = NodeClient(index);
    if (!client) return nullptr;
    // ASKING admits just the next command on that connection to a slot still being imported, so it
    // must directly precede the command on the same client.
    if (asking) {
      ZRedisReply* ack = client->Command("ASKING", nullptr, 0);
      if (!ack) {
        lastError_ = client->LastError();
        return nullptr;
      }
      if (ack->isError) {
        lastError_ = ack->Text();
        ZRedisReply::Delete(ack);
        return nullptr;
      }
      ZRedisReply::Delete(ack);
    }
    ZRedisReply* reply = client->Command(name, args, argCount);
    if (!reply) {
      lastError_ = client->LastError();
      answerOverdue_ = client->AnswerOverdue();
      return nullptr;
    }
    if (!reply->isError) {
      lastCallFailed_ = false;
      return reply;
    }
    ZString text = reply->Text();
    bool moved = StartsWith(text, "MOVED ", 6);
    bool ask = StartsWith(text, "ASK ", 4);
    ZString host;
    int port = 0;
    // Other errors, and redirections that cannot be parsed, go back to the caller as the reply
    // itself.
    if ((!moved && !ask) ||
        !ParseRedisRedirect(ZString(text.Data() + (moved ? 6 : 4), text.Length() - (moved ? 6 : 4)), &host,
                            &port)) {
      lastError_ = text;
      return reply;
    }
    ZRedisReply::Delete(reply);
    index = NodeIndex(host, port);
    if (index < 0) {
      lastError_ = "OOM";
      return nullptr;
    }
    asking = ask;
    // MOVED is lasting and updates the table; ASK concerns this one command, so later ones still
    // go to the old node.
    if (moved) slots_[slot] = index;
    // The fifth redirected send gives up, but a MOVED in it has already been recorded for the next
    // call.
    if (++sends >= kRedisClusterMaxSends) {
      lastError_ = "too many redirects";
      return nullptr;
    }
  }
}

// Needs at least one argument, since the first is the routing key. Command has set the error text
// before an error reply is dropped here.
ZRedisReply* ZRedisCluster::KeyCommand(const char* name, const ZString* args, int argCount) {
  ZRedisReply* reply = Command(args[0], name, args, argCount);
  if (reply && reply->isError) {
    ZRedisReply::Delete(reply);
    return nullptr;
  }
  return reply;
}

// A missing key and a failure both give an empty value; LastCallFailed tells them apart.
ZValue ZRedisCluster::Get(const ZString& key) {
  ZRedisReply* reply = KeyCommand("GET", &key, 1);
  if (!reply) return ZValue();
  ZValue value;
  if (!reply->isArray) {
    value = reply->value.tag == ZValue::kBytes ? ZValue(reply->value.bytes.ToString()) : reply->value;
  }
  ZRedisReply::Delete(reply);
  return value;
}

bool ZRedisCluster::Set(const ZString& key, const ZString& value) {
  ZString args[2] = {key, value};
  ZRedisReply* reply = KeyCommand("SET", args, 2);
  bool ok = reply != nullptr;
  ZRedisReply::Delete(reply);
  return ok;
}

// 0 means either no such key or a failure, which LastCallFailed distinguishes.
int64_t ZRedisCluster::Del(const ZString& key) {
  ZRedisReply* reply = KeyCommand("DEL", &key, 1);
  if (!reply) return 0;
  int64_t n = reply->value.ToInt64();
  ZRedisReply::Delete(reply);
  return n;
}

bool ZRedisCluster::Exists(const ZString& key) {
  ZRedisReply* reply = KeyCommand("EXISTS", &key, 1);
  if (!reply) return false;
  bool found = reply->value.ToInt64() > 0;
  ZRedisReply::Delete(reply);
  return found;
}

}  // namespace zulvar

/*
 * Turns bytes from a MySQL-family server into handshake fields, status and rows, and builds the
 * client's login and query payloads, without touching a socket. A login runs from the parsed
 * greeting, whose scramble, plugin name and collation feed the auth response and the charset
 * choice, to the handshake response that carries both. A reply is then read as OK or ERR, or as a
 * result set pulled packet by packet from a MySqlPacketSource. The two length-encoded readers
 * underlie the reply parsers and move a caller's position only on success. No state is kept
 * between calls; positions, results and error texts belong to the caller.
 */
#include "ZClasses/DB/SqlServers/ZMySQLWire.h"

#include <cstring>
#include <new>

#include "ZClasses/Crypto/ZSha1.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

// The extern declarations in the header give these constants external linkage; without them a
// const array at namespace scope would be private to this file.
const char kMySqlNativePlugin[] = "mysql_native_password";
const char kMySqlCachingSha2Plugin[] = "caching_sha2_password";

namespace {

// A ZString carries its own length, so a NUL can sit inside it; this finds one before the text
// goes into a NUL-terminated field.
bool HoldsNul(const ZString& s) {
  for (int i = 0; i < s.Length(); ++i) {
    if (s.Data()[i] == 0) return true;
  }
  return false;
}

int CStrLength(const char* s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

bool SameText(const ZString& a, const char* b) { return a.Compare(b) == 0 && a.Length() == CStrLength(b); }

}  // namespace

int32_t MySqlVersionNumber(const char* text, int length) {
  int pos = 0;
  int32_t parts[3] = {0, 0, 0};
  for (int part = 0; part < 3; ++part) {
    int32_t v = 0;
    int digits = 0;
    while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
      // Further digits are skipped but still consumed once v reaches 100000, so v stays at or
      // below 999999 and cannot overflow, while pos still gets to the dot.
      if (v < 100000) v = v * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    parts[part] = v;
    // Parts not reached stay 0: "8.0" stops at the end of the text after its second part and gives
    // 80000.
    if (digits == 0 || pos >= length || text[pos] != '.') break;
    ++pos;
  }
  // A server may send any digits: the sum is taken wide and held to the
  // 32-bit range instead of overflowing.
  int64_t number = static_cast<int64_t>(parts[0]) * 10000 + static_cast<int64_t>(parts[1]) * 100 + parts[2];
  return number > INT32_MAX ? INT32_MAX : static_cast<int32_t>(number);
}

bool MySqlParseInitialHandshake(const uint8_t* p, int n, MySqlHandshake* out, ZString* error, int32_t* serverCode) {
  if (n < 1) return false;
  // An ERR this early has no SQL state to skip, as the client has not yet announced the 4.1
  // protocol; the message starts right after the two code bytes.
  if (p[0] == 0xFF) {
    if (n < 3) {
      *error = "ERR packet too short";
      return false;
    }
    *serverCode = p[1] | (p[2] << 8);
    *error = n > 3 ? ZString(reinterpret_cast<const char*>(p + 3), n - 3) : ZString("server ERR on initial handshake");
    return false;
  }
  if (p[0] != 10) {
    *error = "Unsupported protocol version";
    return false;
  }
  // v ends on the NUL after the version text, and the offsets of all later fields are counted from
  // it.
  int v = 1;
  while (v < n && p[v] != 0) ++v;
  if (v >= n) return false;  // no terminator: too short for its fields
  out->serverVersion = ZString(reinterpret_cast<const char*>(p + 1), v - 1);
  out->versionNumber = MySqlVersionNumber(out->serverVersion.Data(), out->serverVersion.Length());
  // After the NUL: connection id (4), scramble part 1 (8), filler (1),
  // capability low word (2).
  if (n < v + 16) return false;
  out->connectionId = static_cast<uint32_t>(p[v + 1]) | (static_cast<uint32_t>(p[v + 2]) << 8) |
                      (static_cast<uint32_t>(p[v + 3]) << 16) | (static_cast<uint32_t>(p[v + 4]) << 24);
  // Cleared first because a short greeting brings only 8 of the 20 bytes and out may hold an
  // earlier handshake.
  for (int i = 0; i < kMySqlScrambleBytes; ++i) out->scramble[i] = 0;
  for (int i = 0; i < 8; ++i) out->scramble[i] = p[v + 5 + i];
  out->plugin = ZString();
  out->charset = 0;
  out->capabilities = static_cast<uint32_t>(p[v + 14]) | (static_cast<uint32_t>(p[v + 15]) << 8);
  // A greeting may end here. It then counts as complete, with charset 0 and no plugin name, which
  // MySqlChoosePlugin answers with mysql_native_password.
  if (n == v + 16) return true;
  // Then character set (1), status (2), capability high word (2), length of
  // the auth data (1), 10 reserved bytes, scramble part 2, plugin name.
  if (n < v + 32) return false;
  out->charset = p[v + 16];
  out->capabilities |= (static_cast<uint32_t>(p[v + 19]) << 16) | (static_cast<uint32_t>(p[v + 20]) << 24);
  int authLength = p[v + 21];
  // The announced length covers both scramble parts and a closing NUL: 21 gives 21 - 8 = 13 bytes
  // for part two. A length below 9 says nothing of part two, so 12 is assumed. The result also
  // fixes where the plugin name begins.
  int part2 = authLength >= 9 ? (authLength - 8 > 13 ? 13 : authLength - 8) : 12;
  int at = v + 32;
  if (at + part2 > n) return false;
  // Only 12 bytes are copied, filling the scramble to 8 + 12 = 20; a 13th is the terminator and
  // must not enter the hash.
  for (int i = 0; i < part2 && i < 12; ++i) out->scramble[8 + i] = p[at + i];
  int name = at + part2;
  // The name ends at a NUL or, where the server sends none, at the end of the packet.
  int end = name;
  while (end < n && p[end] != 0) ++end;
  out->plugin = end > name ? ZString(reinterpret_cast<const char*>(p + name), end - name) : ZString();
  return true;
}

const char* MySqlChoosePlugin(const ZString& serverPlugin) {
  if (SameText(serverPlugin, kMySqlCachingSha2Plugin)) return kMySqlCachingSha2Plugin;
  return kMySqlNativePlugin;
}

// The server keeps SHA1(SHA1(pw)), so it can compute mix itself, XOR it with the answer to get
// stage1 back, and hash that once more to compare. scramble and out must each hold 20 bytes.
void MySqlNativePasswordScramble(const uint8_t* password, int length, const uint8_t* scramble, uint8_t* out) {
  uint8_t stage1[20];
  uint8_t buffer[40];
  uint8_t mix[20];
  Sha1(password, length, stage1);
  for (int i = 0; i < 20; ++i) buffer[i] = scramble[i];
  Sha1(stage1, 20, buffer + 20);
  Sha1(buffer, 40, mix);
  for (int i = 0; i < 20; ++i) out[i] = stage1[i] ^ mix[i];
  // stage1 is enough to answer any later challenge without the password, so it must not stay on
  // the stack.
  SecureZero(stage1, sizeof stage1);
  SecureZero(buffer, sizeof buffer);
  SecureZero(mix, sizeof mix);
}

void MySqlCachingSha2Scramble(const uint8_t* password, int length, const uint8_t* scramble, uint8_t* out) {
  uint8_t stage1[32];
  uint8_t buffer[52];
  uint8_t mix[32];
  Sha256(password, length, stage1);
  Sha256(stage1, 32, buffer);
  // Here the scramble follows the double hash, the reverse of the native plugin's order; swapping
  // them gives an answer the server refuses.
  for (int i = 0; i < 20; ++i) buffer[32 + i] = scramble[i];
  Sha256(buffer, 52, mix);
  for (int i = 0; i < 32; ++i) out[i] = stage1[i] ^ mix[i];
  SecureZero(stage1, sizeof stage1);
  SecureZero(buffer, sizeof buffer);
  SecureZero(mix, sizeof mix);
}

ZByteArray MySqlAuthResponse(const char* plugin, const ZString& password, const uint8_t* scramble) {
  if (password.IsEmpty()) return ZByteArray();
  uint8_t out[32];
  // Stays 0 for a plugin matched by neither branch, so no byte of the unfilled buffer reaches the
  // response.
  int length = 0;
  const uint8_t* pw = reinterpret_cast<const uint8_t*>(password.Data());
  if (CStrLength(plugin) == CStrLength(kMySqlCachingSha2Plugin) && ZString(plugin).Compare(kMySqlCachingSha2Plugin) == 0) {
    MySqlCachingSha2Scramble(pw, password.Length(), scramble, out);
    length = 32;
  } else if (ZString(plugin).Compare(kMySqlNativePlugin) == 0) {
    MySqlNativePasswordScramble(pw, password.Length(), scramble, out);
    length = 20;
  }
  ZByteArray response(out, length);
  SecureZero(out, sizeof out);
  return response;
}

// A short greeting leaves charset at 0 and so gets utf8mb4_general_ci as well.
uint8_t MySqlClientCharset(const MySqlHandshake& hello) {
  return hello.charset == kMySqlCharsetUtf8mb4Uca900 ? kMySqlCharsetUtf8mb4Uca900 : kMySqlCharsetUtf8mb4;
}

ZByteArray MySqlQueryPackets(const char* const* texts, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) {
    // Five bytes beside the text: four of header and one of command. This sum must agree with what
    // the second loop writes, or the writes run past the array.
    if (texts[i]) total += 5 + ZStrLen(texts[i]);
  }
  if (total == 0) return ZByteArray();
  ZByteArray packets(total, false);
  // A failed allocation shows only as a wrong size, so this check has to come before the first
  // write.
  if (packets.Size() != total) return ZByteArray();
  uint8_t* w = packets.MutableData();
  for (int i = 0; i < count; ++i) {
    if (!texts[i]) continue;
    // The header's length counts the command byte but not the header: "SELECT 1" has 8 characters,
    // so length is 9 and w moves on by 13.
    const int length = ZStrLen(texts[i]) + 1;  // the command byte and the text
    w[0] = static_cast<uint8_t>(length);
    w[1] = static_cast<uint8_t>(length >> 8);
    w[2] = static_cast<uint8_t>(length >> 16);
    w[3] = 0;
    w[4] = kMySqlComQuery;
    std::memcpy(w + 5, texts[i], static_cast<size_t>(length - 1));
    w += 4 + length;
  }
  return packets;
}

// Builds the payload alone; unlike MySqlQueryPackets it writes no packet header.
bool MySqlBuildHandshakeResponse(const ZString& user, const ZString& database, const char* plugin,
                                 const ZByteArray& authResponse, uint8_t charset, ZByteArray* out,
                                 uint32_t extraCaps) {
  ZString pluginText(plugin);
  // User and database are written NUL-terminated, so a NUL inside one would end it early and shift
  // every field after it.
  if (HoldsNul(user) || HoldsNul(database)) return false;
  bool withDb = !database.IsEmpty();
  // The 32 fixed bytes are capabilities (4), maximum packet (4), character set (1) and 23
  // reserved. User "app", no database, a 20-byte answer and mysql_native_password make 32 + 4 + 1
  // + 20 + 22 = 79. Each term must match a write below.
  int64_t total = 32 + (user.Length() + 1) + 1 + authResponse.Size() + (withDb ? database.Length() + 1 : 0) +
                  pluginText.Length() + 1;
  if (total >= kMySqlHandshakeLimit) return false;
  ZByteArray packet(static_cast<int>(total));
  if (packet.Size() != total) return false;
  uint8_t* w = packet.MutableData();
  // The flags tell the server whether a database field follows, so this choice and the write under
  // withDb must stay in step.
  uint32_t caps = (withDb ? kMySqlCapsWithDb : kMySqlCapsWithoutDb) | extraCaps;
  for (int i = 0; i < 4; ++i) w[i] = static_cast<uint8_t>(caps >> (8 * i));
  uint32_t maxPacket = 0x01000000;
  for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<uint8_t>(maxPacket >> (8 * i));
  w[8] = charset;
  int at = 32;  // bytes 9..31 stay zero
  for (int i = 0; i < user.Length(); ++i) w[at++] = static_cast<uint8_t>(user.Data()[i]);
  w[at++] = 0;
  // The length has a single byte; the answers of MySqlAuthResponse are at most 32 bytes long.
  w[at++] = static_cast<uint8_t>(authResponse.Size());
  for (int i = 0; i < authResponse.Size(); ++i) w[at++] = authResponse.Data()[i];
  if (withDb) {
    for (int i = 0; i < database.Length(); ++i) w[at++] = static_cast<uint8_t>(database.Data()[i]);
    w[at++] = 0;
  }
  for (int i = 0; i < pluginText.Length(); ++i) w[at++] = static_cast<uint8_t>(pluginText.Data()[i]);
  w[at++] = 0;
  *out = packet;
  packet.Wipe();
  return true;
}

// Bytes FC 2C 01 read as 0x012C = 300 and move *pos on by 3; 2C alone reads as 44 and moves it by
// 1.
bool MySqlReadLenEnc(const uint8_t* p, int n, int* pos, uint64_t* value) {
  int at = *pos;
  if (at < 0 || at >= n) return false;
  uint8_t lead = p[at];
  int width = 0;
  if (lead < 0xFB) {
    *value = lead;
    *pos = at + 1;
    return true;
  }
  if (lead == 0xFC) width = 2;
  else if (lead == 0xFD) width = 3;
  else if (lead == 0xFE) width = 8;
  else return false;  // 0xFB is NULL and 0xFF an error marker, not a number
  // Written as a subtraction from n, which cannot overflow, since at is already known to lie below
  // n.
  if (n - at - 1 < width) return false;
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[at + 1 + i]) << (8 * i);
  *value = v;
  *pos = at + 1 + width;
  return true;
}

bool MySqlReadLenEncString(const uint8_t* p, int n, int* pos, int* start, int* length) {
  // Works on a copy, so *pos stays put when the length reads well but the bytes it promises are
  // not there.
  int at = *pos;
  uint64_t len = 0;
  if (!MySqlReadLenEnc(p, n, &at, &len)) return false;
  // Compared in 64 bits before the cast to int; a huge length narrowed first could turn small or
  // negative and pass.
  if (len > static_cast<uint64_t>(n - at)) return false;
  *start = at;
  *length = static_cast<int>(len);
  *pos = at + static_cast<int>(len);
  return true;
}

bool MySqlParseEof(const uint8_t* p, int n, MySqlEndStatus* end) {
  // A row may also start with 0xFE, as the lead of an 8-byte length, but then it has at least 9
  // bytes. The size is what tells the two apart.
  if (n < 1 || n >= 9 || p[0] != 0xFE) return false;
  if (end) {
    *end = MySqlEndStatus();
    // Reset before the size test, so a bare 0xFE leaves known false rather than the status of an
    // earlier reply.
    if (n >= 5) {
      end->known = true;
      end->warnings = static_cast<uint16_t>(p[1] | (p[2] << 8));
      end->status = static_cast<uint16_t>(p[3] | (p[4] << 8));
    }
  }
  return true;
}

MySqlOkErr MySqlParseOkErr(const uint8_t* p, int n, ZMySQLResult* result, ZString* error, int32_t* serverCode,
                           MySqlEndStatus* end) {
  if (end) *end = MySqlEndStatus();
  if (n <= 0) {
    *error = "Empty packet";
    if (result) result->SetError(0, ZString("Empty packet"));
    return MySqlOkErr::kEmpty;
  }
  if (p[0] == 0xFF) {
    if (n < 3) {
      *error = "ERR packet too short";
      return MySqlOkErr::kErr;
    }
    uint32_t code = p[1] | (p[2] << 8);
    // "#" and a five-character SQL state may sit between code and message.
    int start = (n >= 9 && p[3] == '#') ? 9 : 3;
    ZString message(reinterpret_cast<const char*>(p + start), n - start);
    if (n == start) {
      // An ERR without text still names its reason: the code.
      char text[48];
      zulvar::snprintf(text, sizeof text, "server error %u", code);
      message = ZString(text);
    }
    *serverCode = static_cast<int32_t>(code);
    *error = message;
    if (result) result->SetError(static_cast<int32_t>(code), message);
    return MySqlOkErr::kErr;
  }
  if (p[0] == 0x00 || (p[0] == 0xFE && n <= 8)) {
    int pos = 1;
    uint64_t affected = 0, insertId = 0;
    // Once either integer fails to read, it counts as 0 and the status is left unknown, as pos no
    // longer marks where the status begins.
    bool counts = MySqlReadLenEnc(p, n, &pos, &affected);
    if (!counts) affected = 0;
    else if (!(counts = MySqlReadLenEnc(p, n, &pos, &insertId))) insertId = 0;
    if (result) result->SetAffected(affected, insertId);
    if (p[0] == 0xFE) {
      MySqlParseEof(p, n, end);
    } else if (end && counts && n - pos >= 4) {
      end->known = true;
      end->status = static_cast<uint16_t>(p[pos] | (p[pos + 1] << 8));
      end->warnings = static_cast<uint16_t>(p[pos + 2] | (p[pos + 3] << 8));
    }
    return MySqlOkErr::kOk;
  }
  // Any other lead byte, such as the column count that opens a result set, is left to the caller,
  // with result and *error untouched.
  return MySqlOkErr::kOther;
}

bool MySqlReadTransactionState(const uint8_t* p, int n, char state[kMySqlTransactionStateLength]) {
  if (n < 1 || p[0] != 0x00) return false;
  int pos = 1;
  uint64_t ignored = 0;
  if (!MySqlReadLenEnc(p, n, &pos, &ignored) || !MySqlReadLenEnc(p, n, &pos, &ignored)) return false;
  if (n - pos < 4) return false;
  uint16_t status = static_cast<uint16_t>(p[pos] | (p[pos + 1] << 8));
  pos += 4;
  // Without this flag no list of changes follows, so the bytes after the warnings must not be read
  // as one.
  if ((status & kMySqlStatusStateChanged) == 0) return false;
  int start = 0, length = 0;
  if (!MySqlReadLenEncString(p, n, &pos, &start, &length)) return false;  // the info text
  if (!MySqlReadLenEncString(p, n, &pos, &start, &length)) return false;  // the changes
  const uint8_t* changes = p + start;
  bool found = false;
  int at = 0;
  while (at < length) {
    uint8_t type = changes[at++];
    int dataStart = 0, dataLength = 0;
    // A damaged entry ends the walk, but a state copied from an earlier entry still counts.
    if (!MySqlReadLenEncString(changes, length, &at, &dataStart, &dataLength)) return found;
    if (type != kMySqlTrackTransactionState) continue;
    int inner = dataStart, textStart = 0, textLength = 0;
    // The inner text is bounded by its own entry, not by the whole list, so a wrong length cannot
    // reach into the next entry. A matching entry is 05 09 08 and eight characters: type 5, 9
    // bytes of data, a text of 8.
    if (!MySqlReadLenEncString(changes, dataStart + dataLength, &inner, &textStart, &textLength) ||
        textLength != kMySqlTransactionStateLength) {
      continue;
    }
    for (int i = 0; i < kMySqlTransactionStateLength; ++i) state[i] = static_cast<char>(changes[textStart + i]);
    found = true;
  }
  return found;
}

bool MySqlParseColumnDefinition(const uint8_t* p, int n, ZString* name, uint8_t* type) {
  int pos = 0, start = 0, length = 0;
  // catalog, schema, table, org_table, name (kept), org_name
  for (int field = 0; field < 6; ++field) {
    // Each field is read even when not kept, because its length is the only way to find the next
    // one.
    if (!MySqlReadLenEncString(p, n, &pos, &start, &length)) return false;
    if (field == 4) *name = length > 0 ? ZString(reinterpret_cast<const char*>(p + start), length) : ZString("");
  }
  uint64_t fixed = 0;
  // The block's announced length must exceed 9 and fit in the packet; the type then lies at offset
  // 6, behind the character set (2) and the column length (4).
  if (!MySqlReadLenEnc(p, n, &pos, &fixed)) return false;
  // Fixed block: character set (2), column length (4), type (1), flags (2),
  // decimals (1), filler (2).
  if (fixed <= 9 || fixed > static_cast<uint64_t>(n - pos)) return false;
  *type = p[pos + 6];
  return true;
}

bool MySqlDecodeRow(const uint8_t* p, int n, int32_t columns, ZSqlRow* row) {
  if (columns < 0 || !row->Resize(static_cast<uint32_t>(columns))) return false;
  int pos = 0;
  for (int32_t i = 0; i < columns; ++i) {
    if (pos >= n) return false;
    // Tested before the string reader, which refuses 0xFB. An empty string is a length byte of 0
    // instead, so it stays distinct from NULL.
    if (p[pos] == 0xFB) {
      ++pos;  // NULL: the cell stays empty and flagged
      continue;
    }
    int start = 0, length = 0;
    if (!MySqlReadLenEncString(p, n, &pos, &start, &length)) return false;
    row->SetText(static_cast<uint32_t>(i), reinterpret_cast<const char*>(p + start), length);
  }
  return true;
}

int MySqlReadTextResultSet(const ZByteArray& first, MySqlPacketSource* source, ZSqlResult* result,
                           ZString* error, int32_t* serverCode, MySqlEndStatus* end) {
  if (end) *end = MySqlEndStatus();
  int pos = 0;
  uint64_t columns = 0;
  if (first.Size() == 0 || !MySqlReadLenEnc(first.Data(), first.Size(), &pos, &columns)) {
    *error = "bad resultset header";
    return -1;
  }
  // Checked before the three arrays are allocated, so the server's number cannot set their size
  // beyond kMaxColumns.
  if (columns < 1 || columns > static_cast<uint64_t>(ZSqlResult::kMaxColumns)) {
    *error = "resultset col count out of range";
    return -1;
  }
  int32_t count = static_cast<int32_t>(columns);
  ZString* names = new ZString[count];
  uint8_t* types = new uint8_t[count];
  uint32_t* codes = new uint32_t[count];
  // Uses the return codes, with 1 for no failure yet. Failures up to the delete[] lines set it and
  // break instead of returning, so the arrays are freed on every path.
  int outcome = 1;
  const uint8_t* p = nullptr;
  int n = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!source->NextPacket(&p, &n)) {
      outcome = -1;
      break;
    }
    if (!MySqlParseColumnDefinition(p, n, &names[i], &types[i])) {
      *error = "bad column def";
      outcome = -1;
      break;
    }
  }
  if (outcome == 1) {
    // An EOF must stand between columns and rows, as the fixed capability flags do not include the
    // one that drops it.
    if (!source->NextPacket(&p, &n)) {
      outcome = -1;
    } else if (n == 0 || p[0] != 0xFE) {
      *error = "expected EOF after column defs";
      outcome = -1;
    } else if (result) {
      for (int32_t i = 0; i < count; ++i) codes[i] = types[i];
      result->SetColumns(names, codes, static_cast<uint32_t>(count));
      // SetColumns reports nothing here, so a column count that does not match is taken as lack of
      // memory.
      if (result->ColumnCount() != static_cast<uint32_t>(count)) {
        *error = "OOM";
        outcome = -1;
      }
    }
  }
  delete[] names;
  delete[] types;
  delete[] codes;
  if (outcome != 1) return outcome;
  ZRowBudget budget;
  for (;;) {
    // Looked at before the next packet is read, so a set whose last row uses up the budget returns
    // 2 with its EOF still unread.
    if (budget.Exhausted()) {
      if (result) result->SetTruncated(true);
      return 2;
    }
    if (!source->NextPacket(&p, &n)) return -1;
    if (n == 0) {
      *error = "empty row packet";
      return -1;
    }
    // The end test comes before row decoding, where a short 0xFE packet would fail as a truncated
    // length.
    if (MySqlParseEof(p, n, end)) return 1;
    // No row can begin with 0xFF, which is not a valid length lead, so this is an ERR sent in the
    // middle of the rows. Rows already appended stay in the result.
    if (p[0] == 0xFF) {
      MySqlParseOkErr(p, n, result, error, serverCode);
      return 0;
    }
    ZSqlRow* row = new (std::nothrow) ZSqlRow();
    if (!row) {
      *error = "OOM";
      return -1;
    }
    if (!MySqlDecodeRow(p, n, count, row)) {
      delete row;
      *error = "row decode failed";
      return -1;
    }
    // Without a result the row is still decoded and then dropped, so a malformed one fails the
    // same way and the budget still counts it.
    if (!result) {
      delete row;
    } else if (!result->AppendRow(row)) {
      *error = "OOM";
      return -1;
    }
    // The 4 added bytes are the packet header, so even rows with little or no payload use up
    // budget.
    budget.Take(static_cast<uint64_t>(n) + 4);
  }
}

ZString MySqlWarningLine(const ZSqlRow& row) {
  ZString line = row.Cell(0);
  line.AppendChar(' ');
  line.Append(row.Cell(1));
  line.AppendCStr(": ");
  line.Append(row.Cell(2));
  // ServerText runs over the joined line, not over each cell, so its cap covers level, code and
  // message together.
  return ServerText(line.Data(), static_cast<size_t>(line.Length()));
}

}  // namespace zulvar

// MySQL protocol packets as byte strings, for the tests that play a MySQL
// server with a scripted peer: the greeting, an OK, the answer of a server
// that will not say which it is, and text result sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ztest {

inline std::string MySqlPacket(uint8_t seq, const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(seq)} +
         payload;
}

// A v10 greeting (connection id 7) offering plugin; tracking: it offers
// session tracking (CLIENT_SESSION_TRACK) too.
inline std::string MySqlGreeting(const std::string& plugin, bool tracking = false) {
  std::string b = "\x0a" "8.0.34-log" + std::string(1, '\0');
  b += std::string("\x07\x00\x00\x00", 4) + "abcdefgh" + std::string(1, '\0');
  b += std::string(tracking ? "\xff\xf7\x21\x02\x00\xff\x81\x15" : "\xff\xf7\x21\x02\x00\x7f\x81\x15", 8) +
       std::string(10, '\0');
  b += "ABCDEFGHIJKL" + std::string(1, '\0') + plugin + std::string(1, '\0');
  return MySqlPacket(0, b);
}

// An OK packet's payload: nothing affected, autocommit on, no warnings.
inline const std::string kMySqlOk = std::string("\x00\x00\x00\x02\x00\x00\x00", 7);
// The answer to the question the client asks before a session's first
// statement (which server is this?) from a server that will not say.
inline const std::string kMySqlNoIdentity =
    MySqlPacket(1, std::string("\xff\xa9\x04#HY000Unknown system variable 'hostname'", 43));

inline std::string MySqlLenEnc(const std::string& s) {
  if (s.size() < 251) return std::string(1, static_cast<char>(s.size())) + s;
  return std::string{'\xfc', static_cast<char>(s.size()), static_cast<char>(s.size() >> 8)} + s;
}

// The payload of an OK packet on a session that tracks the transaction's
// state: affected rows, status (the state-changed flag added), no
// warnings, no info, and the eight state characters.
inline std::string MySqlOkWithState(uint8_t affected, uint16_t status, const std::string& state) {
  status |= 0x4000;
  std::string entry = std::string(1, '\x05') + MySqlLenEnc(MySqlLenEnc(state));
  return std::string{'\x00', static_cast<char>(affected), '\x00', static_cast<char>(status),
                     static_cast<char>(status >> 8), '\x00', '\x00', '\x00'} +
         MySqlLenEnc(entry);
}

inline std::string MySqlColumnDef(const std::string& name) {
  return MySqlLenEnc("def") + MySqlLenEnc("") + MySqlLenEnc("") + MySqlLenEnc("") + MySqlLenEnc(name) +
         MySqlLenEnc(name) + std::string("\x0c\x21\x00\x00\x01\x00\x00\xfd\x00\x00\x00\x00\x00", 13);
}

// The packets of a text result set, sequence numbers from 1 on; eof is the
// payload of the packet that ends the rows.
inline std::string MySqlResultSet(const std::vector<std::string>& columns,
                                  const std::vector<std::vector<std::string>>& rows, const std::string& eof) {
  uint8_t seq = 1;
  std::string out = MySqlPacket(seq++, std::string(1, static_cast<char>(columns.size())));
  for (const std::string& c : columns) out += MySqlPacket(seq++, MySqlColumnDef(c));
  out += MySqlPacket(seq++, std::string("\xfe\x00\x00\x02\x00", 5));
  for (const auto& row : rows) {
    std::string cells;
    for (const std::string& cell : row) cells += MySqlLenEnc(cell);
    out += MySqlPacket(seq++, cells);
  }
  return out + MySqlPacket(seq, eof);
}

}  // namespace ztest

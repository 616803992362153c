// SASLprep and its NFKC: the normaliser against Python's unicodedata (the
// same Unicode version the tables come from) over every code point and
// random runs of the characters that reorder and compose; the prepared
// password against the lab PostgreSQL, with psycopg2 (libpq) logging in
// with each typed form as the oracle.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ZLab.h"
#include "support/ZTestSupport.h"
#include "ZClasses/DB/Auth/ZSaslPrep.h"
#include "ZClasses/DB/SqlServers/ZPostgres.h"

using namespace zulvar;

namespace {

std::vector<uint32_t> HexPoints(const std::string& field) {
  std::vector<uint32_t> points;
  std::istringstream in(field);
  for (std::string h; in >> h;) points.push_back(static_cast<uint32_t>(std::stoul(h, nullptr, 16)));
  return points;
}

std::string Str(const ZString& s) { return std::string(s.Data(), s.Length()); }

}  // namespace

TEST(SaslPrep, NfkcAsPythonsUnicodedata) {
  // Each line: the input's code points, ';', their NFKC.
  const char* script =
      "import random, sys, unicodedata\n"
      "def line(s): return ' '.join('%x' % ord(c) for c in s) + ';' + "
      "' '.join('%x' % ord(c) for c in unicodedata.normalize('NFKC', s))\n"
      "out = []\n"
      "for cp in range(0x110000):\n"
      "    if 0xD800 <= cp < 0xE000: continue\n"
      "    c = chr(cp)\n"
      "    if unicodedata.normalize('NFKC', c) != c or unicodedata.combining(c): out.append(line(c))\n"
      "pool = [chr(c) for c in list(range(0x300, 0x370)) + list(range(0x591, 0x5C8)) + list(range(0x1100, 0x1113)) +\n"
      "        list(range(0x1161, 0x1176)) + list(range(0x11A8, 0x11C3)) + [0xAC00, 0xAC01, 0xD7A3, 0x0B47, 0x0B3E,\n"
      "        0x0B57, 0x0F71, 0x0F72, 0x0F74, 0x1E0B, 0x1E63, 0x212B, 0xFB2C, 0x0344, 0xFDFA, 0x3200, 0x326E,\n"
      "        0xFF21, 0x00A0, 0x00C5]] + list('aAeEoOuUsS ')\n"
      "rng = random.Random(19)\n"
      "for _ in range(20000): out.append(line(''.join(rng.choice(pool) for _ in range(rng.randint(1, 8)))))\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n";
  ztest::TempDir dir("nfkc");
  std::string path = dir.File("gen.py");
  {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script, f);
    fclose(f);
  }
  std::string cases;
  ASSERT_EQ(ztest::RunCommand(std::string(ZTEST_PYTHON) + " " + path, &cases), 0);
  std::istringstream lines(cases);
  int checked = 0, wrong = 0;
  for (std::string l; std::getline(lines, l);) {
    size_t semi = l.find(';');
    ASSERT_NE(semi, std::string::npos);
    std::vector<uint32_t> in = HexPoints(l.substr(0, semi));
    std::vector<uint32_t> want = HexPoints(l.substr(semi + 1));
    int n = static_cast<int>(in.size());
    std::vector<uint32_t> buffer(in.size() * kNfkdMaxGrowth);
    std::copy(in.begin(), in.end(), buffer.begin());
    ASSERT_TRUE(NormalizeNfkc(buffer.data(), &n, static_cast<int>(buffer.size())));
    buffer.resize(static_cast<size_t>(n));
    ++checked;
    if (buffer != want && ++wrong <= 5) ADD_FAILURE() << l;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(checked, 20000);
  int n = 2;
  uint32_t tooSmall[2] = {0x41, 0x42};
  EXPECT_FALSE(NormalizeNfkc(tooSmall, &n, 2));
}

// The steps on passwords: what is mapped, normalised, and where a refusal
// leaves the password as typed.
TEST(SaslPrep, PasswordsPreparedOrLeftAsTyped) {
  struct Case {
    const char* typed;
    bool prepared;
    const char* sent;
  } cases[] = {
      {"plain ascii\x01", true, "plain ascii\x01"},
      {"\xEF\xBD\x90\xEF\xBD\x97", true, "pw"},              // fullwidth
      {"pass\xC2\xA0word", true, "pass word"},               // no-break space
      {"cafe\xCC\x81", true, "caf\xC3\xA9"},                 // NFD accent
      {"a\xC2\xAD" "b\xE2\x80\x8B", true, "ab"},             // soft hyphen, zero-width space: nothing
      {"\xEF\xAC\x81", true, "fi"},                          // ligature
      {"\xC2\xAD", false, "\xC2\xAD"},                       // nothing left
      {"caf\xC3\xA9\x07", false, "caf\xC3\xA9\x07"},         // a control character
      {"\xD8\xA7" "1", false, "\xD8\xA7" "1"},               // right-to-left, not ending so
      {"\xD8\xA7" "a" "\xD8\xA7", false, "\xD8\xA7" "a" "\xD8\xA7"},  // left-to-right inside
      {"\xD8\xA7" "1" "\xD8\xA8", true, "\xD8\xA7" "1" "\xD8\xA8"},
      {"caf\xC3", false, "caf\xC3"},                         // not UTF-8
      {"\xF3\xA0\x80\x81x", false, "\xF3\xA0\x80\x81x"},      // a tag character (C.9)
  };
  for (const Case& c : cases) {
    ZString out;
    EXPECT_EQ(SaslPrepPassword(ZString(c.typed), &out), c.prepared) << c.typed;
    EXPECT_EQ(Str(out), c.sent) << c.typed;
  }
}

// The server prepares the password it stores; libpq prepares the one it
// sends. Each typed form logs in here exactly when it does through
// psycopg2.
TEST(SaslPrep, TypedFormsLogInAsLibpqLogsIn) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", port);
  struct Case {
    const char* stored;
    const char* typed;
  } cases[] = {
      {"pass word", "\xEF\xBD\x90\xEF\xBD\x81\xEF\xBD\x93\xEF\xBD\x93\xC2\xA0\xEF\xBD\x97\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x84"},
      {"caf\xC3\xA9", "cafe\xCC\x81"},
      {"cafe\xCC\x81", "caf\xC3\xA9"},
      {"a\xC2\xAD" "b", "ab"},
      {"x\x07\xC3\xA9", "x\x07\xC3\xA9"},
      {"x\x07\xC3\xA9", "x\x07" "e\xCC\x81"},
      {"pass word", "pass wordX"},
  };
  auto quoted = [](const std::string& s) {
    std::string hex;
    for (unsigned char c : s) {
      char b[4];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return "bytes.fromhex('" + hex + "').decode('utf-8')";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.typed);
    std::string out;
    std::string set = std::string(ZTEST_PYTHON) + " -c " +
                      ztest::ShellQuote("import psycopg2\n"
                                        "c = psycopg2.connect(host='127.0.0.1', port=" + std::to_string(port) +
                                        ", user='postgres', dbname='postgres')\n"
                                        "c.autocommit = True\n"
                                        "c.cursor().execute(\"SET password_encryption = 'scram-sha-256'\")\n"
                                        "c.cursor().execute('ALTER ROLE zsasl PASSWORD %s', (" + quoted(c.stored) + ",))\n");
    ASSERT_EQ(ztest::RunCommand(set + " 2>&1", &out), 0) << out;
    std::string login = std::string(ZTEST_PYTHON) + " -c " +
                        ztest::ShellQuote("import psycopg2\n"
                                          "try:\n"
                                          "    psycopg2.connect(host='127.0.0.1', port=" + std::to_string(port) +
                                          ", user='zsasl', dbname='ztest', password=" + quoted(c.typed) + ")\n"
                                          "    print('in')\n"
                                          "except psycopg2.OperationalError:\n"
                                          "    print('refused')\n");
    ASSERT_EQ(ztest::RunCommand(login + " 2>&1", &out), 0) << out;
    ZPostgres client;
    bool in = client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zsasl", c.typed, "ztest", 5000);
    EXPECT_EQ(in ? "in\n" : "refused\n", out) << Str(client.LastError());
  }
}

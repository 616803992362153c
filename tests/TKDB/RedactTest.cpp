#include <gtest/gtest.h>

#include "TKDB/Store/Redact.h"

using zulvar::ZString;

namespace {
std::string Redact(const char* s) { return RedactStatement(ZString(s)).Data(); }
}  // namespace

TEST(Redact, MasksSecretsAndKeepsEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 'x';\r\n\tORDER BY 1", "SELECT * FROM t WHERE a = 'x';\r\n\tORDER BY 1"},
      {"AUTH s3cret", "AUTH ***"},
      {"  auth alice s3cret", "  auth alice ***"},
      {"AUTH \"p w\"\nGET k", "AUTH \"***\"\nGET k"},
      {"AUTH a;AUTH b", "AUTH ***;AUTH b"},
      {"postgres://bob:pw@db:5432/x mysql://eve:p2@h/y", "postgres://bob:***@db:5432/x mysql://eve:***@h/y"},
      {"redis://bob@host/0", "redis://bob@host/0"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"CREATE USER u IDENTIFIED BY 'pw'", "CREATE USER u IDENTIFIED BY '***'"},
      {"ALTER USER u IDENTIFIED WITH mysql_native_password BY 'pw'",
       "ALTER USER u IDENTIFIED WITH mysql_native_password BY '***'"},
      {"GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*ABC'", "GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '***'"},
      {"SET PASSWORD FOR 'bob'@'localhost' = 'new'", "SET PASSWORD FOR 'bob'@'localhost' = '***'"},
      {"ALTER USER u PASSWORD EXPIRE", "ALTER USER u PASSWORD EXPIRE"},
      {"ALTER USER u PASSWORD HISTORY 5", "ALTER USER u PASSWORD HISTORY 5"},
      {"ALTER USER u PASSWORD REUSE INTERVAL 30 DAY", "ALTER USER u PASSWORD REUSE INTERVAL 30 DAY"},
      {"ALTER USER u PASSWORD LOCK TIME 2", "ALTER USER u PASSWORD LOCK TIME 2"},
      {"ALTER ROLE r PASSWORD 'x'", "ALTER ROLE r PASSWORD '***'"},
      {"SELECT password_hash, old_password FROM users", "SELECT password_hash, old_password FROM users"},
      {"CONFIG SET requirepass hunter2", "CONFIG SET requirepass ***"},
      {"api_key: abc123", "api_key: ***"},
      {"Aws_Secret_Access_Key=XYZ", "Aws_Secret_Access_Key=***"},
      {"x api_key", "x api_key"},
      {"SET PASSWORD = 'it''s'", "SET PASSWORD = '***'"},
      {"SET PASSWORD = 'a\\'b' rest", "SET PASSWORD = '***' rest"},
      {"SET PASSWORD = 'open", "SET PASSWORD = '***'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(Redact, IsIdempotentAndKeepsEmpty) {
  const char* inputs[] = {"AUTH x", "CONFIG SET requirepass p", "mysql://a:b@c/d", "IDENTIFIED BY 'q'"};
  for (const char* in : inputs) EXPECT_EQ(Redact(Redact(in).c_str()), Redact(in)) << in;
  EXPECT_TRUE(RedactStatement(ZString("")).IsEmpty());
}

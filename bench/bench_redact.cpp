// The redaction of one execution's texts (statement, status, summary), as
// the execute engine runs it before the page and the history see them.
//   bench_redact --benchmark_filter=Execution
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "TKDB/Store/ConnectionStore.h"
#include "TKDB/Store/Redact.h"

namespace {

// A bulk INSERT of mixed rows, about size bytes, with a secret near its end.
std::string BulkInsert(size_t size) {
  std::mt19937 rng(7);
  std::string s = "INSERT INTO people (id, name, city, note) VALUES\n";
  for (int i = 0; s.size() < size; i++) {
    s += "(" + std::to_string(i) + ", 'name_" + std::to_string(rng() % 100000) + "', 'City " +
         std::to_string(rng() % 1000) + "', 'a note, with words: x=1 y=2; done'),\n";
  }
  s += "(0, 'x', 'y', 'z');\nALTER USER app IDENTIFIED BY 'BenchPw1'";
  return s;
}

void Execution(benchmark::State& state) {
  const std::string text = BulkInsert(static_cast<size_t>(state.range(0)));
  const zulvar::ZString statement(text.data(), static_cast<int>(text.size()));
  const zulvar::ZString status("ERROR");
  const zulvar::ZString summary("You have an error in your SQL syntax near 'BenchPw1' at line 1");
  const zulvar::ZString secret("connPw");
  for (auto _ : state) {
    RedactedExecution out;
    RedactExecution(statement, status, summary, secret, kHistoryStatementBytes, &out);
    benchmark::DoNotOptimize(out.summary.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(Execution)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Many short values, each a word or not, whose statement a server quotes
// back whole: every value's place and every name the statement shows are
// searched for in the server's text.
//   bench_redact --benchmark_filter=EchoedPlaces
void EchoedPlaces(benchmark::State& state) {
  std::string text;
  for (int i = 0; static_cast<int64_t>(text.size()) < state.range(0); i++) {
    text += "mysql -h h -u root -p" + std::string(i % 2 ? "root" : "r00") + std::to_string(i % 1000) +
            " ztest; UPDATE users SET password = '$2y$10$" + std::to_string(i) + "abcdefghij/klm' WHERE user = 'root';\n";
  }
  const zulvar::ZString statement(text.data(), static_cast<int>(text.size()));
  const zulvar::ZString summary(("near '" + text + "' at line 1").c_str());
  const zulvar::ZString secret("root");
  for (auto _ : state) {
    RedactedExecution out;
    RedactExecution(statement, zulvar::ZString("ERROR"), summary, secret, kHistoryStatementBytes, &out);
    benchmark::DoNotOptimize(out.summary.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(EchoedPlaces)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Texts of one form's opening repeated without its value, about size bytes:
// each probe must stay bounded (twice the size, twice the time).
//   bench_redact --benchmark_filter=Probes
void Probes(benchmark::State& state) {
  static const char* const kPieces[] = {
      "a:b=",          "file:x?key",  "<password>x",  "sentinel set m ", "u:p@tcp",   "IDENTIFIED VIA a OR ",
      "put('token', ", "consul -token", "NEO4J_AUTH=", "aws configure ", "x, BY ",    "<db_pass> ",
      // options, store keys, logons and dynamic SQL
      "-password ",    "--server.password -", "-pass env:", "authParams=", "SET a:password ", "HSET k pw ",
      "consul kv put ", "sqlplus u/", "exp x ",   "jdbc:oracle:thin:", "password = ''x", "htpasswd -b ",
      "rclone config create ", "vault login -", "{$rename: {pw: 'x', ", "Authorization:x"};
  const std::string piece = kPieces[state.range(1)];
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += piece;
  const zulvar::ZString statement(text.data(), static_cast<int>(text.size()));
  for (auto _ : state) {
    zulvar::ZString out = RedactStatement(statement);
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(Probes)
    ->ArgsProduct({{1 << 18, 1 << 19}, benchmark::CreateDenseRange(0, 27, 1)})
    ->Unit(benchmark::kMillisecond);

// Texts of one opening repeated, or one long token, about size bytes: each
// must cost about what plain SQL of the same size costs (PlainSql), however
// often the opening repeats and whether or not it is closed.
//   bench_redact --benchmark_filter=Openings
void PlainSql(benchmark::State& state) {
  const std::string text = BulkInsert(static_cast<size_t>(state.range(0)));
  const zulvar::ZString statement(text.data(), static_cast<int>(text.size()));
  for (auto _ : state) {
    zulvar::ZString out = RedactStatement(statement);
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(PlainSql)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

struct Opening {
  const char* head;   // written once
  const char* piece;  // repeated
  const char* tail;   // written once
};
const Opening kOpenings[] = {
    {"", "[", ""},
    {"", "-p", ""},
    {"", "auth-", ""},                // one hyphen-joined token
    {"", "hudi(", ""},
    {"", ".credentials(", ""},
    {"", "checkpwd(", ""},
    {"", "{password: ", ""},
    {"", "{\"a\":[", ""},             // deep JSON, never closed
    {"SELECT '", "{\"a\":[", "'"},    // the same inside a literal
    {"INSERT INTO f VALUES ('", "", "')"},  // a base64url literal (a file inserted as text)
    {"SELECT '", "''''k", "'"},       // literals doubled inside literals, never closed
    {"HSET h", " k_password v", ""},  // one command naming a secret at every pair
    {"MSET", " k_password v", ""},     // the same in pairs
    {"", " ldapsearch -w x mysql -px", ""},  // two tools' lines, each option given again
    {"", " mysqlsh u:p@h", ""},              // a URI at every argument, the tool named again
    {"", " http -a u:p mycli -ppassword", ""},
    {"", "create_aws_credentials('", ""},   // a call's literal, never closed
};

std::string OpeningText(const Opening& o, size_t size) {
  std::string text = o.head;
  if (*o.piece) {
    while (text.size() < size) text += o.piece;
  } else {
    static const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::mt19937 rng(11);
    while (text.size() < size) text += kB64Url[rng() % 64];
  }
  return text + o.tail;
}

void Openings(benchmark::State& state) {
  const Opening& o = kOpenings[state.range(1)];
  const std::string text = OpeningText(o, static_cast<size_t>(state.range(0)));
  const zulvar::ZString statement(text.data(), static_cast<int>(text.size()));
  state.SetLabel(std::string(o.head) + o.piece);
  for (auto _ : state) {
    zulvar::ZString out = RedactStatement(statement);
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(Openings)
    ->ArgsProduct({{1 << 20, 16 << 20}, benchmark::CreateDenseRange(0, 16, 1)})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

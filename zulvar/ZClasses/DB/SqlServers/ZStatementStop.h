// What became of a statement that was still running when its request's
// deadline came. The SQL clients do not leave such a statement to the
// server: they ask the server to stop it (PostgreSQL's cancel request,
// KILL QUERY on the MySQL family, a TDS attention) and read its answer for
// kStatementStopGraceMs more, so a reply never calls a statement failed that
// the server then goes on to commit.
#pragma once

#include <cstdint>

namespace zulvar {

enum class ZStatementStop : uint8_t {
  kNone,       // the deadline did not come while the statement ran
  kCancelled,  // the server confirmed it stopped the statement
  kFinished,   // the server finished first: the reply is its own outcome
  kUnknown,    // neither could be learned: the server may still complete it
  kNotAsked,   // no stop was asked, as the client could not tell that the
               // statement it would stop is this request's (a balancer may
               // have sent the second session to another server): the
               // server may still complete it
};

// How long the server's answer to a stop is awaited after the deadline.
constexpr int kStatementStopGraceMs = 2000;

}  // namespace zulvar

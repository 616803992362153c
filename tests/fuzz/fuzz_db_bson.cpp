// The BSON reader and the OP_MSG unwrapper on arbitrary bytes: every getter
// on every name the document may hold, nested documents and arrays read with
// readers of their own (depth-bounded), never a read outside the input.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Mongo/ZBson.h"
#include "ZClasses/DB/Mongo/ZMongoDB.h"
#include "ZClasses/DB/Http/ZRestReply.h"

namespace {

const char* const kNames[] = {"",   "a",          "ok",      "n",    "0",      "1",           "cursor",
                              "id", "firstBatch", "payload", "name", "errmsg", "writeErrors", "code"};

void Walk(const zulvar::ZByteArray& bytes, int depth) {
  using namespace zulvar;
  ZBsonReader r(bytes);
  for (const char* name : kNames) {
    double d;
    ZString s;
    ZByteArray inner;
    uint8_t subtype;
    bool b;
    int32_t i32;
    int64_t i64;
    r.GetDouble(name, &d);
    r.GetString(name, &s);
    r.GetBinary(name, &inner, &subtype);
    r.GetBool(name, &b);
    r.GetInt32(name, &i32);
    r.GetInt64(name, &i64);
    if (depth < 4 && r.GetDocument(name, &inner)) Walk(inner, depth + 1);
    if (depth < 4 && r.GetArray(name, &inner)) Walk(inner, depth + 1);
  }
  // The in-order walk the cursor batches use: every element it hands out
  // lies inside the document.
  uint32_t pos = 0;
  ZBsonElement e;
  while (r.NextElement(&pos, &e)) {
    if (static_cast<uint64_t>(e.offset) + e.size > r.Length()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 20)) return 0;
  ZByteArray bytes(data, static_cast<int>(size));
  Walk(bytes, 0);
  // A write reply's failure text: the server's words, never past the cap.
  if (ZMongoDB::WriteFailure(bytes, "insert").Length() > 64 + kServerTextCap) __builtin_trap();
  ZByteArray body;
  if (ZMongoDB::UnwrapMessage(data, static_cast<uint32_t>(size), &body)) Walk(body, 0);
  return 0;
}

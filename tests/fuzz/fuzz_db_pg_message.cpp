// PostgreSQL backend messages from a hostile server: the input is cut into
// messages by the wire framing and fed to the simple-query reader (which
// keeps the warnings of NoticeResponses and an error's DETAIL and HINT,
// in the encoding the first byte picks); the bytes
// are also read as a SCRAM server-first, an ErrorResponse, a ParameterStatus
// and text in each client encoding the client reads, and prepared as a
// SCRAM password (SASLprep: its in-place NFKC) and scanned as a text for
// its SAVEPOINT, RELEASE and ROLLBACK statements; the CommandComplete tags
// of the messages are filed against that text, as the client files them.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Auth/ZSaslPrep.h"
#include "ZClasses/DB/Auth/ZScram.h"
#include "ZClasses/DB/SqlServers/ZPgTextEncoding.h"
#include "ZClasses/DB/SqlServers/ZPgTransactionTags.h"
#include "ZClasses/DB/SqlServers/ZPostgresWire.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  ZString text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  ZString nonce;
  ZByteArray salt;
  uint32_t iterations = 0;
  ScramParseServerFirst(text, &nonce, &salt, &iterations);
  ZString prepared;
  if (!SaslPrepPassword(text, &prepared) && prepared.Length() != text.Length()) __builtin_trap();
  PgErrorMessageText(data, static_cast<int>(size));
  PgErrorField(data, static_cast<int>(size), 'C');
  PgErrorField(data, static_cast<int>(size), 'D', kPgServerFieldCap);
  ZString name, value, converted;
  PgParameterStatus(data, static_cast<int>(size), &name, &value);
  const PgTextEncoding encodings[] = {PgTextEncoding::kUtf8, PgTextEncoding::kLatin1, PgTextEncoding::kWin1252,
                                      PgTextEncoding::kOther};
  for (PgTextEncoding e : encodings) PgTextToUtf8(e, text.Data(), text.Length(), &converted);
  for (int from = 0, last = -1; from < text.Length();) {
    ZString savepoint;
    if (PgNextSavepointStep(text.Data(), text.Length(), &from, &savepoint) == PgSavepointStep::kNone &&
        from != text.Length()) {
      __builtin_trap();
    }
    if (from <= last || from > text.Length() || savepoint.Length() > kPgMaxSavepointName) __builtin_trap();
    last = from;
  }
  PgTagCountsChange(text.Data(), text.Length());
  PgTransactionTags tags;
  tags.Start(text);

  ZSqlResult result;
  PgWarnings warnings;
  static const char* const kClientEncodings[] = {"UTF8", "LATIN1", "WIN1252", "SJIS"};
  PgQueryReader reader(&result, ZString(kClientEncodings[size > 0 ? data[0] % 4 : 0]), ZString("UTF8"), &warnings);
  size_t pos = 0;
  while (size - pos >= 5) {
    uint8_t type = data[pos];
    uint32_t length = PgReadU32(data + pos + 1);
    if (length < 4 || length - 4 > size - pos - 5) break;
    PgQueryReader::Step step = reader.Handle(type, data + pos + 5, static_cast<int>(length - 4));
    pos += 1 + length;
    if (type == 'C' && step != PgQueryReader::kMalformed) tags.Note(result.CommandTag());
    if (step == PgQueryReader::kDone || step == PgQueryReader::kMalformed) break;
  }
  reader.RowSetEncoding(&name);
  reader.TransactionStatus();
  if (tags.UncommittedWrite() && tags.UncommittedCount() == 0) __builtin_trap();
  tags.UncommittedTags();
  tags.CommittedTags();
  // The rows read as the answer to the open transaction's question.
  PgOpenWrites writes = PgReadOpenTransactionAnswer(result);
  if (writes != PgOpenWrites::kUnknown && (result.ColumnCount() != 3 || result.RowCount() != 1)) __builtin_trap();
  for (uint32_t i = 0; i < warnings.held; ++i) {
    if (warnings.texts[i].Length() > 1024) __builtin_trap();
  }
  for (uint32_t i = 0; i < result.RowCount(); ++i) {
    ZSqlRow* row = result.RowAt(i);
    ZValue v;
    for (uint32_t c = 0; row && c < row->CellCount(); ++c) row->CellAt(&v, c);
  }
  return 0;
}

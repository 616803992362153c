// VIRTUAL generated columns computed on read (see ZSqlGenerated.h).
#include "ZClasses/SQLite/Sql/ZSqlGenerated.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlArithmetic.h"
#include "ZClasses/SQLite/Sql/ZSqlToken.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

// Computes VIRTUAL column values for rows on their way to the statement layer. Prepare finds the
// table's definition and has Parse turn each VIRTUAL expression into nodes in one shared block,
// with a root index per column. Before rows are read, ReadsComputable follows those roots to
// refuse columns that have no usable expression. For each row, Relay calls Fill, which resets the
// per-column states and evaluates the roots; ColumnValue and Eval call each other when one
// generated column reads another. The row block and the states are reused from row to row, so one
// object serves one read at a time.
constexpr int32_t kMaxNodes = 32;  // nodes of one expression
constexpr int32_t kMaxDepth = 8;   // generated columns read through generated columns

enum NodeKind : uint8_t { kConstant, kColumn, kArithmetic, kLower, kUpper };

}  // namespace

// Children are indexes into nodes_, with -1 for none. Arithmetic uses left and right, lower and
// upper use left alone, and a column node uses column. A node left at its defaults is a constant
// with an empty value, which is how the word NULL is stored.
struct ZSqlGeneratedColumns::Node {
  NodeKind kind = kConstant;
  char op = 0;
  int32_t left = -1;
  int32_t right = -1;
  int32_t column = -1;
  ZSqlValue constant;
};

// Defined here because the header merely declares Node and ZSqlTableDef; delete needs the complete
// types to run their destructors.
ZSqlGeneratedColumns::~ZSqlGeneratedColumns() {
  delete def_;
  delete[] nodes_;
  delete[] root_;
  delete[] state_;
  delete[] row_;
}

bool ZSqlGeneratedColumns::IsVirtual(int32_t column) const {
  // any_ is tested first because def_ may still be null when Prepare found nothing. The range test
  // lets callers pass -1 for a result that is no table column.
  return any_ && column >= 0 && column < def_->columnCount &&
         def_->columns[column].generated == kSqlGeneratedVirtual;
}

bool ZSqlGeneratedColumns::Prepare(ZSQLite* db, const char* tableName) {
  any_ = false;
  const ZSqlSchemaEntry* e = db != nullptr ? db->FindSchemaEntry(tableName) : nullptr;
  if (e == nullptr || e->sql.Length() == 0) return false;
  // Most tables have no generated column: their text holds no word AS, and
  // their definition need not be copied out for each read.
  bool as = false;
  const char* t = e->sql.Data();
  for (int32_t i = 0; t[i] != 0 && !as; ++i) {
    // Setting bit 0x20 folds ASCII case. Reading t[i + 1] stays inside the text because t[i] is
    // not the terminator, and t[i + 2] is looked at once both letters have matched. "x AS (y)"
    // passes, "CAST" and "base" do not; a quoted " as " merely costs the full look at the
    // definition.
    const bool word = (t[i] | 0x20) == 'a' && (t[i + 1] | 0x20) == 's';
    auto inName = [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
             static_cast<unsigned char>(ch) >= 0x80;
    };
    as = word && (i == 0 || !inName(t[i - 1])) && !inName(t[i + 2]);
  }
  if (!as) return false;
  if (def_ == nullptr) def_ = new (std::nothrow) ZSqlTableDef;
  // A table whose generated columns are all STORED also ends here, since their values are already
  // in the records.
  if (def_ == nullptr || !SchemaTableDef(db, e->sql.Data(), def_) || !def_->hasVirtual) return false;
  table_ = e->name;
  count_ = def_->columnCount;
  // Each column gets a share of kMaxNodes, so a table of 3 columns has 96 nodes. Parse holds each
  // expression to that share, which keeps the block from overflowing.
  nodes_ = new (std::nothrow) Node[static_cast<size_t>(kMaxNodes) * count_];
  root_ = new (std::nothrow) int32_t[count_];
  state_ = new (std::nothrow) uint8_t[count_];
  row_ = new (std::nothrow) ZSqlValue[count_];
  if (nodes_ == nullptr || root_ == nullptr || state_ == nullptr || row_ == nullptr) return false;
  nodeCount_ = 0;
  const char* sql = e->sql.Data();
  for (int32_t c = 0; c < count_; ++c) {
    root_[c] = -1;
    const ZSqlColumnDef& cd = def_->columns[c];
    if (cd.generated != kSqlGeneratedVirtual || cd.expressionEnd <= cd.expressionStart) continue;
    ZString text(sql + cd.expressionStart, cd.expressionEnd - cd.expressionStart);
    // An expression outside the grammar leaves -1 here and does not fail Prepare. The table stays
    // readable as long as the statement does not use that column; ReadsComputable decides.
    root_[c] = Parse(text.Data(), c);
  }
  // Set last, so that an earlier return leaves the other methods treating the table as having no
  // VIRTUAL column.
  any_ = true;
  return true;
}

// One expression of the grammar above into nodes; the root node, or -1
// when the text is outside the grammar.
int32_t ZSqlGeneratedColumns::Parse(const char* text, int32_t column) {
  ZSqlToken* tk = new (std::nothrow) ZSqlToken[kSqlTokenSlots];
  if (tk == nullptr) return -1;
  int32_t n = ZSQLiteSQL::Tokenize(text, tk, kSqlTokenCapacity);
  const int32_t firstNode = nodeCount_;
  const int32_t limit = firstNode + kMaxNodes;
  int32_t c = 0;
  bool ok = n > 1;
  auto add = [&](const Node& node) {
    // Running out of nodes clears ok like a syntax error does, and the whole expression is
    // dropped.
    if (nodeCount_ >= limit) {
      ok = false;
      return -1;
    }
    nodes_[nodeCount_] = node;
    return nodeCount_++;
  };
  // Recursive descent with an explicit depth bound (parentheses nest).
  struct Parser {
    ZSqlGeneratedColumns* self;
    const ZSqlToken* tk;
    // The position and the ok flag are references to Parse's own variables, so Parse sees where
    // the descent stopped and whether it failed. Once ok is false, nothing sets it back.
    int32_t& c;
    bool& ok;
    decltype(add)& addNode;
    int32_t self_column;
    int32_t Operand(int32_t depth) {
      // Depth grows with each parenthesis or lower/upper call: a value inside 16 of them is
      // accepted, inside 17 refused. The comma expression clears ok and returns -1.
      if (!ok || depth > 16) return ok = false, -1;
      const ZSqlToken& t = tk[c];
      if (t.IsOp("(")) {
        ++c;
        int32_t inner = Sum(depth + 1);
        if (!ok || !tk[c].IsOp(")")) return ok = false, -1;
        ++c;
        // Parentheses get no node; the shape of the tree already holds the grouping.
        return inner;
      }
      // The "(" is required, so a column that is itself named lower or upper can still be read by
      // its bare name below.
      if ((ZSQLiteSQL::TokenIs(&t, "lower") || ZSQLiteSQL::TokenIs(&t, "upper")) && tk[c + 1].IsOp("(")) {
        const bool upper = ZSQLiteSQL::TokenIs(&t, "upper");
        c += 2;
        int32_t arg = Sum(depth + 1);
        if (!ok || !tk[c].IsOp(")")) return ok = false, -1;
        ++c;
        Node node;
        node.kind = upper ? kUpper : kLower;
        node.left = arg;
        return addNode(node);
      }
      if (ZSQLiteSQL::TokenIs(&t, "null") && t.kind == kSqlTokIdent) {
        ++c;
        Node node;
        return addNode(node);
      }
      if (t.kind == kSqlTokIdent && !tk[c + 1].IsOp("(")) {
        for (int32_t k = 0; k < self->count_; ++k) {
          if (!SqlNameEqualsNoCase(self->def_->columns[k].name.Data(), t.text.Data())) continue;
          // An expression that names its own column is refused at once. Longer loops, such as a
          // reading b and b reading a, pass here and are caught by the depth bound in Computable.
          if (k == self_column) break;
          ++c;
          Node node;
          node.kind = kColumn;
          node.column = k;
          return addNode(node);
        }
        return ok = false, -1;
      }
      Node node;
      if (!SqlParseConstant(tk, &c, true, &node.constant)) return ok = false, -1;
      return addNode(node);
    }
    // One level of left-associative binary operators: next (op next)*.
    int32_t Chain(int32_t depth, const char* op1, const char* op2, int32_t (Parser::*next)(int32_t)) {
      // With Sum calling Product and Product calling Operand, * and / bind tighter than + and -.
      // For a - b * 2 - 1, Sum reads a, then b * 2 as one product, makes a - (b * 2) the new left,
      // and subtracts 1 from that.
      int32_t left = (this->*next)(depth);
      while (ok && (tk[c].IsOp(op1) || tk[c].IsOp(op2))) {
        const char op = tk[c].text.Data()[0];
        ++c;
        int32_t right = (this->*next)(depth);
        Node node;
        node.kind = kArithmetic;
        node.op = op;
        node.left = left;
        node.right = right;
        left = addNode(node);
      }
      return left;
    }
    int32_t Product(int32_t depth) { return Chain(depth, "*", "/", &Parser::Operand); }
    int32_t Sum(int32_t depth) { return Chain(depth, "+", "-", &Parser::Product); }
  } parser{this, tk, c, ok, add, column};
  int32_t root = ok ? parser.Sum(0) : -1;
  // The descent stops at the first token it cannot use. In a || b it ends after a, and without
  // this test the column would be computed as plain a.
  if (ok && tk[c].kind != kSqlTokEnd) ok = false;
  delete[] tk;
  if (!ok) {
    // Gives back the nodes of the failed expression, including any with a child of -1, so the next
    // column starts in their place.
    nodeCount_ = firstNode;
    return -1;
  }
  return root;
}

bool ZSqlGeneratedColumns::SubtreeComputable(int32_t node, int32_t depth) const {
  if (node < 0 || node >= nodeCount_) return false;
  const Node& x = nodes_[node];
  if (x.kind == kColumn) {
    // Depth rises when one generated column reads another, not with nesting inside an expression.
    // Columns that are not VIRTUAL need no expression.
    return def_->columns[x.column].generated != kSqlGeneratedVirtual || Computable(x.column, depth + 1);
  }
  if (x.left >= 0 && !SubtreeComputable(x.left, depth)) return false;
  if (x.right >= 0 && !SubtreeComputable(x.right, depth)) return false;
  return true;
}

bool ZSqlGeneratedColumns::Computable(int32_t column, int32_t depth) const {
  // The depth bound also ends loops: with a reading b and b reading a, the walk goes back and
  // forth until depth 9 and answers false.
  if (depth > kMaxDepth || root_[column] < 0) return false;
  return SubtreeComputable(root_[column], depth);
}

bool ZSqlGeneratedColumns::ReadsComputable(ZSQLite* db, const uint8_t* used, int32_t count) const {
  if (!any_) return true;
  for (int32_t c = 0; c < count_; ++c) {
    if (def_->columns[c].generated != kSqlGeneratedVirtual) continue;
    // A column past the end of the flags counts as not read.
    if (used != nullptr && (c >= count || !used[c])) continue;
    // A computable column reads only computable columns.
    const bool computable = Computable(c, 0);
    if (!computable) {
      ZString why("generated column ");
      why.Append(def_->columns[c].name);
      why.AppendCStr(" of table ");
      why.Append(table_);
      why.AppendCStr(" is computed from an expression this engine does not evaluate (");
      const ZSqlSchemaEntry* e = db->FindSchemaEntry(table_.Data());
      const ZSqlColumnDef& cd = def_->columns[c];
      // The offsets were taken from the schema text seen by Prepare. The entry is looked up again
      // here, so they are checked against its length before the text is cut.
      if (e != nullptr && cd.expressionEnd <= e->sql.Length() && cd.expressionEnd > cd.expressionStart)
        why.Append(ZString(e->sql.Data() + cd.expressionStart, cd.expressionEnd - cd.expressionStart));
      why.AppendCStr("): a statement that reads it is refused");
      db->SetLastError(why);
      return false;
    }
  }
  return true;
}

bool ZSqlGeneratedColumns::ColumnValue(int32_t column, int32_t depth, ZSqlValue* out) {
  // The rowid column is answered from the row's rowid, whatever the values block holds in its
  // place.
  if (column == def_->rowidColumn) {
    *out = ZSqlValue::Integer(rowid_);
    return true;
  }
  if (def_->columns[column].generated != kSqlGeneratedVirtual) {
    // A row may hold fewer values than the table has columns; the columns past its end read as
    // cleared.
    if (column < inCount_) *out = in_[column];
    else out->Clear();
    return true;
  }
  if (state_[column] == 2) {
    *out = row_[column];
    return true;
  }
  if (state_[column] == 1 || depth > kMaxDepth || root_[column] < 0) return false;  // a cycle, or not computable
  // Marked before the evaluation, so an expression that leads back to this column meets state 1
  // and fails instead of recursing without end. After a failure the mark stays until the next
  // Fill.
  state_[column] = 1;
  ZSqlValue v;
  if (!Eval(root_[column], depth + 1, &v)) return false;
  // Affinity is applied before the value is kept, so other generated columns see the converted
  // value: a TEXT column computed as 1 + 2 is read by them as '3'.
  SqlApplyAffinity(SqlTypeAffinity(def_->columns[column].type.Data()), &v);
  row_[column] = v;
  state_[column] = 2;
  *out = v;
  return true;
}

bool ZSqlGeneratedColumns::Eval(int32_t node, int32_t depth, ZSqlValue* out) {
  if (node < 0 || node >= nodeCount_) return false;
  const Node& x = nodes_[node];
  switch (x.kind) {
    case kConstant:
      *out = x.constant;
      return true;
    case kColumn:
      // The depth is handed on so that ColumnValue can count the chain of columns as Computable
      // does.
      return ColumnValue(x.column, depth, out);
    case kArithmetic: {
      ZSqlValue a, b;
      if (!Eval(x.left, depth, &a) || !Eval(x.right, depth, &b)) return false;
      SqlArithmetic(x.op, a, b, out);
      return true;
    }
    case kLower:
    case kUpper: {
      ZSqlValue a;
      if (!Eval(x.left, depth, &a)) return false;
      SqlFoldCase(a, x.kind == kUpper, out);
      return true;
    }
  }
  return false;
}

bool ZSqlGeneratedColumns::OrderedOutputAllowed(ZSQLite* db, const int32_t* outputs, int32_t count) const {
  if (!any_) return true;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t c = outputs[i];
    // IsVirtual comes first because it also rejects positions outside the table, which must not
    // index the column array.
    if (!IsVirtual(c) || SqlTypeAffinity(def_->columns[c].type.Data()) != kSqlAffReal) continue;
    ZString why("ORDER BY over the REAL generated column ");
    why.Append(def_->columns[c].name);
    why.AppendCStr(" of table ");
    why.Append(table_);
    why.AppendCStr(" is refused: sqlite3 answers its whole values there as INTEGERs, which this engine does not copy");
    db->SetLastError(why);
    return false;
  }
  return true;
}

const ZSqlValue* ZSqlGeneratedColumns::Fill(int64_t rowid, const ZSqlValue* values, int32_t count, int32_t* outCount) {
  rowid_ = rowid;
  in_ = values;
  inCount_ = count;
  // All states are reset before anything is computed, since an expression may read a column that
  // stands later in the table.
  for (int32_t c = 0; c < count_; ++c) state_[c] = def_->columns[c].generated == kSqlGeneratedVirtual ? 0 : 2;
  for (int32_t c = 0; c < count_; ++c) {
    if (state_[c] == 2) {
      row_[c] = c < count ? values[c] : ZSqlValue();
      continue;
    }
  }
  for (int32_t c = 0; c < count_; ++c) {
    if (def_->columns[c].generated != kSqlGeneratedVirtual) continue;
    ZSqlValue v;
    // ColumnValue puts the result into row_ itself, so v is not used further. A column already
    // computed for an earlier one is answered from row_.
    if (!ColumnValue(c, 0, &v)) row_[c].Clear();  // refused before any read (ReadsComputable)
  }
  *outCount = count_;
  return row_;
}

bool ZSqlGeneratedColumns::Relay(int64_t rowid, const ZSqlValue* values, int32_t count, void* self) {
  // The object itself is the callback context, and next must be set before the scan starts. The
  // answer of next is returned unchanged, so a false from it reaches the scan.
  ZSqlGeneratedColumns* g = static_cast<ZSqlGeneratedColumns*>(self);
  int32_t n = 0;
  const ZSqlValue* row = g->Fill(rowid, values, count, &n);
  return g->next(rowid, row, n, g->nextContext);
}

}  // namespace zulvar

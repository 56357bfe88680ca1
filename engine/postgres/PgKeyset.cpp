#include "engine/postgres/PgKeyset.h"

#include <libpq-fe.h>

#include "engine/postgres/PgTypes.h"

namespace pg {

namespace {

int cursorsOpened = 0;

}  // namespace

PgKeyset::PgKeyset(Connection& connection, const PgTable& table, const SelectQuery& query, std::vector<int> keyColumns,
                   const RecordsetOptions& options)
    : connection_(connection), table_(table), keyColumns_(std::move(keyColumns)), options_(options) {
  const Text doing = "Cannot read the table " + table_.name;
  auto quoted = [&](int place) { return table_.Quoted(place); };
  const Text key = quoted(table_.primaryKey);
  // A column whose collation orders as the bytes do is sorted in the "C"
  // collation, the same order, which the server sorts by comparing bytes
  // (and their first few at once) rather than through the C library; unless
  // an index of the table holds the rows in that order already, which the
  // server reads in its own collation only.
  bool byBytes = false;
  for (int place : keyColumns_) {
    const PgTable::Column& c = table_.At(place);
    byBytes = byBytes || (c.isText && c.deterministic && c.byteOrder);
  }
  if (byBytes) {
    Text names = "{";
    for (size_t i = 0; i < keyColumns_.size(); ++i) {
      if (i > 0) names += ',';
      names += '"';
      for (char ch : table_.At(keyColumns_[i]).name) {
        if (ch == '"' || ch == '\\') names += '\\';
        names += ch;
      }
      names += '"';
    }
    names += '}';
    pg::Result indexed = connection_.Exec(
        "SELECT EXISTS (SELECT 1 FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
        "JOIN pg_am m ON m.oid = x.relam WHERE i.indrelid = $1::oid AND i.indisvalid AND m.amname = 'btree' "
        "AND (SELECT array_agg(a.attname::text ORDER BY k.n) FROM unnest(i.indkey::int2[]) WITH ORDINALITY "
        "AS k(attnum, n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
        "WHERE k.n <= cardinality($2::text[])) = $2::text[])",
        doing, {table_.oid, names});
    byBytes = PQgetvalue(indexed.get(), 0, 0)[0] != 't';
  }
  auto sorted = [&](int place) {
    const PgTable::Column& c = table_.At(place);
    return quoted(place) + (byBytes && c.isText && c.deterministic && c.byteOrder ? " COLLATE \"C\"" : "");
  };
  // In the database's collation, then, among rows it holds equal, exactly
  // equal values together, then by row identity.
  std::vector<Text> order;
  for (int place : keyColumns_) order.push_back(sorted(place));
  // (A deterministic collation holds equal only values that are exactly
  // equal: nothing to add there.)
  for (int place : keyColumns_) {
    const PgTable::Column& c = table_.At(place);
    if (c.isText && !c.deterministic) order.push_back(quoted(place) + " COLLATE \"C\"");
  }
  order.push_back(key);

  // The cursor carries the row identity and the values it is ordered by;
  // any other column is read by row identity when asked for. (The ORDER BY
  // expressions are the list's own, which the server then sorts without
  // carrying them twice.)
  std::vector<Text> list{key};
  for (int place : keyColumns_) list.push_back(sorted(place));
  const Text select = "SELECT " + Joined(list, ", ") + " FROM " + table_.sqlName +
                      (query.where.empty() ? "" : " WHERE " + query.where) + " ORDER BY " + Joined(order, ", ");

  if (options_.progress) options_.progress({CursorProgress::Phase::Reading, -1});
  if (options_.checkpoint) options_.checkpoint();
  cursorName_ = "twinsweep_cursor_" + std::to_string(++cursorsOpened);
  {
    Transaction reading(connection_, doing, Transaction::Kind::ReadOnlySnapshot);
    connection_.Exec("DECLARE " + cursorName_ + " NO SCROLL CURSOR WITH HOLD FOR " + select, doing);
    // The commit runs the query whole and keeps its result for the cursor.
    reading.Commit(Wait::WholeTable);
  }
  open_ = true;
  if (options_.progress) options_.progress({CursorProgress::Phase::Walking, -1});
  Fetch();
}

PgKeyset::~PgKeyset() { Close(); }

void PgKeyset::Close() noexcept {
  if (!open_) return;
  connection_.ExecQuietly("CLOSE " + cursorName_);
  open_ = false;
}

void PgKeyset::Fetch() {
  if (options_.checkpoint) options_.checkpoint();
  batch_ = connection_.Exec("FETCH FORWARD " + std::to_string(kFetchRows) + " FROM " + cursorName_,
                            "Cannot read the table " + table_.name);
  rows_ = PQntuples(batch_.get());
  index_ = 0;
  if (rows_ == 0) {
    batch_.reset();
    Close();
  }
}

bool PgKeyset::Next(std::int64_t& rowId, std::vector<DbValue>& keys) {
  if (open_ && index_ >= rows_) Fetch();
  if (!open_) return false;
  rowId = std::get<std::int64_t>(ValueOf(batch_.get(), index_, 0));
  keys.resize(keyColumns_.size());
  for (size_t i = 0; i < keyColumns_.size(); ++i) keys[i] = ValueOf(batch_.get(), index_, static_cast<int>(i) + 1);
  ++index_;
  return true;
}

}  // namespace pg

/*
 * Builds a keyset for a query over one SQLite table: a temporary table holding, for each matching
 * row, its position in the query's order, its row id and its ORDER BY values. Read then serves
 * this table in pages that follow a given position. The constructor first copies row ids and key
 * values into a scan table in row-id slices, so no single read holds the lock for long. It then
 * sorts that copy into the cursor table and drops the copy. The destructor releases the read
 * statement before dropping the cursor table.
 */
#include "engine/SqliteKeyset.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace {

/// How long one slice of the table's scan may keep its read lock.
constexpr auto kSliceTime = std::chrono::milliseconds(20);
// The first slice asks for 8192 rows. After each slice the size is halved when it took over 20 ms,
// down to no fewer than 256, or doubled when it took under 10 ms, up to no more than 1 << 20.
constexpr std::int64_t kFirstSliceRows = 8192;
constexpr std::int64_t kSmallestSliceRows = 256;
constexpr std::int64_t kLargestSliceRows = 1 << 20;

// Shared by every keyset in the process so each gets its own pair of table names; being atomic,
// concurrent constructions draw distinct numbers.
std::atomic<unsigned> tableCounter{0};

Text Quoted(const Text& name) {
  Text quoted = "\"";
  for (char c : name) quoted += c == '"' ? Text("\"\"") : Text(1, c);
  return quoted + "\"";
}

Text KeyNames(size_t count) {
  Text names;
  for (size_t i = 0; i < count; ++i) names += ", k" + std::to_string(i);
  return names;
}

}  // namespace

SqliteKeyset::SqliteKeyset(sqlite::Connection& connection, const SelectQuery& query, const Text& from,
                           const Text& rowIdName, const Text& sql)
    : connection_(connection), keyCount_(query.orderExpressions.size()) {
  const unsigned n = tableCounter++;
  const Text doing = "Cannot open the query \"" + sql + "\"";
  const Text scanTable = "twinsweep_scan_" + std::to_string(n);
  table_ = "twinsweep_cursor_" + std::to_string(n);
  const Text keys = KeyNames(keyCount_);
  // On any failure both temporary tables are dropped and the error is raised again. DROP TABLE IF
  // EXISTS makes dropping a table never created harmless.
  try {
    connection_.Exec("CREATE TEMP TABLE " + scanTable + " (row_id INTEGER PRIMARY KEY" + keys + ")", doing);
    Scan(query, from, rowIdName, scanTable, doing);

    connection_.Exec("CREATE TEMP TABLE " + table_ + " (position INTEGER PRIMARY KEY, row_id INTEGER NOT NULL" +
                         keys + ")",
                     doing);
    Text order;
    for (size_t i = 0; i < keyCount_; ++i) {
      // The term's own words after its expression: ASC/DESC, NULLS FIRST/LAST.
      const Text& term = query.orderTerms[i];
      // The suffix is what follows the expression, for example " DESC" for the term "name DESC"
      // with expression "name".
      const Text suffix = term.substr(std::min(term.size(), query.orderExpressions[i].size()));
      order.append("k").append(std::to_string(i)).append(" COLLATE ").append(Quoted(Collation(query, i)));
      order.append(suffix).append(", ");
    }
    // row_id is the last sort key, so rows with equal keys get a fixed order. Positions come from
    // the INTEGER PRIMARY KEY as rows are inserted in that order.
    connection_.Exec("INSERT INTO temp." + table_ + " (row_id" + keys + ") SELECT row_id" + keys + " FROM temp." +
                         scanTable + " ORDER BY " + order + "row_id",
                     doing);
    Drop(scanTable);
    read_ = std::make_unique<sqlite::Statement>(connection_,
                                                "SELECT position, row_id" + keys + " FROM temp." + table_ +
                                                    " WHERE position > ?1 ORDER BY position LIMIT ?2",
                                                "Cannot read the rows of \"" + sql + "\"");
  } catch (...) {
    Drop(scanTable);
    Drop(table_);
    throw;
  }
}

SqliteKeyset::~SqliteKeyset() {
  // The read statement is released first so the table it reads is no longer in use when it is
  // dropped.
  read_.reset();
  Drop(table_);
}

void SqliteKeyset::Drop(const Text& table) noexcept {
  sqlite3_exec(connection_.Handle(), ("DROP TABLE IF EXISTS temp." + table).c_str(), nullptr, nullptr, nullptr);
}

void SqliteKeyset::Scan(const SelectQuery& query, const Text& from, const Text& rowIdName, const Text& scanTable,
                        const Text& doing) {
  Text select = "SELECT " + rowIdName;
  for (const Text& e : query.orderExpressions) select += ", " + e;
  // Each slice reads rows whose id is at least ?1, in id order, at most ?2 of them; the query's
  // own WHERE is added in parentheses.
  select += " FROM " + from + " WHERE " + rowIdName + " >= ?1";
  if (!query.where.empty()) select += " AND (" + query.where + ")";
  select += " ORDER BY " + rowIdName + " LIMIT ?2";
  sqlite::Statement slice(connection_, "INSERT INTO temp." + scanTable + " " + select, doing);
  sqlite::Statement last(connection_, "SELECT max(row_id) FROM temp." + scanTable, doing);

  // Each slice is its own read: between slices other connections may write.
  std::int64_t firstId = std::numeric_limits<std::int64_t>::min();
  std::int64_t rows = kFirstSliceRows;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    slice.Bind(1, firstId);
    slice.Bind(2, rows);
    slice.Step();
    slice.Reset();
    // Fewer rows copied than asked for means the table has no more matching rows.
    if (connection_.Changes() < rows) return;  // the table's end
    const auto took = std::chrono::steady_clock::now() - start;
    last.Step();
    const std::int64_t lastId = last.ColumnInt64(0);
    last.Reset();
    // A last id at the largest int64 leaves no id to follow, and adding 1 to it would overflow.
    if (lastId == std::numeric_limits<std::int64_t>::max()) return;
    // The next slice starts right after the largest id copied, for example 8193 after 8192.
    firstId = lastId + 1;
    if (took > kSliceTime) rows = std::max(kSmallestSliceRows, rows / 2);
    if (took < kSliceTime / 2) rows = std::min(kLargestSliceRows, rows * 2);
  }
}

Text SqliteKeyset::Collation(const SelectQuery& query, size_t term) const {
  // As SQLite orders a term: its own COLLATE, else a bare column's declared
  // collation, else BINARY.
  if (!query.orderCollations[term].empty()) return query.orderCollations[term];
  if (!query.orderColumns[term].empty()) {
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(connection_.Handle(), "main", query.tableName.c_str(),
                                      query.orderColumns[term].c_str(), nullptr, &collation, nullptr, nullptr,
                                      nullptr) == SQLITE_OK &&
        collation != nullptr)
      return collation;
  }
  return "BINARY";
}

// Returns up to `count` rows whose position is greater than `afterPosition`, in order. Automatic
// positions in a new table start at 1, so 0 reads from the first row. Keys are read from column 2
// onward.
std::vector<SqliteKeyset::Row> SqliteKeyset::Read(std::int64_t afterPosition, int count) {
  sqlite::Statement& read = *read_;
  read.Bind(1, afterPosition);
  read.Bind(2, static_cast<std::int64_t>(count));
  std::vector<Row> rows;
  while (read.Step()) {
    Row row;
    row.position = read.ColumnInt64(0);
    row.rowId = read.ColumnInt64(1);
    for (size_t i = 0; i < keyCount_; ++i) row.keys.push_back(read.Column(static_cast<int>(i) + 2));
    rows.push_back(std::move(row));
  }
  read.Reset();
  return rows;
}

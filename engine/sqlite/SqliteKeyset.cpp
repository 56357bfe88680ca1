#include "engine/sqlite/SqliteKeyset.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include "engine/SqlNames.h"

namespace sqlite {

namespace {

/// How long one slice of the table's scan may keep its read lock.
constexpr auto kSliceTime = std::chrono::milliseconds(20);
constexpr std::int64_t kFirstSliceRows = 8192;
constexpr std::int64_t kSmallestSliceRows = 256;
constexpr std::int64_t kLargestSliceRows = 1 << 20;
/// The key values one read of the sorted copy brings into memory, at most
/// (one row more when a single row is larger).
constexpr size_t kMostBatchBytes = 1 << 20;
/// Each of the sorter's two buffers. Larger ones sort a little faster, but
/// the deletions' page cache (4 MiB, SqliteRecordset.cpp) comes on top.
constexpr size_t kSorterBufferBytes = size_t{8} << 20;

std::atomic<unsigned> tableCounter{0};

/// What a value takes in memory beyond its fixed size.
size_t ValueBytes(const DbValue& value) {
  if (const Text* t = std::get_if<Text>(&value)) return t->size();
  if (const Blob* b = std::get_if<Blob>(&value)) return b->bytes.size();
  return 0;
}

/// The program's sorter's rule for `collation`, where it has one: SQLite's
/// own collations, named in any letter case.
std::optional<keysort::SortTerm::Collation> OwnCollation(const Text& collation) {
  const Text name = AsciiUpper(collation);
  if (name == "BINARY") return keysort::SortTerm::Collation::Binary;
  if (name == "NOCASE") return keysort::SortTerm::Collation::NoCase;
  if (name == "RTRIM") return keysort::SortTerm::Collation::RTrim;
  return std::nullopt;
}

/// The sort terms for KeySorter, or nothing when it cannot sort a term.
std::optional<std::vector<keysort::SortTerm>> OwnSortTerms(const std::vector<BoundOrderTerm>& orderBy) {
  std::vector<keysort::SortTerm> terms;
  for (const BoundOrderTerm& bound : orderBy) {
    if (!bound.sortedHere) return std::nullopt;
    keysort::SortTerm term;
    term.collation = *OwnCollation(bound.collation);
    term.descending = bound.descending;
    term.nullsFirst = bound.nullsFirst;
    terms.push_back(term);
  }
  return terms;
}

Text KeyNames(size_t count) {
  Text names;
  for (size_t i = 0; i < count; ++i) names += ", k" + std::to_string(i);
  return names;
}

}  // namespace

OrderRules SqliteOrderRules(sqlite::Connection& connection, const Text& table, const std::vector<Text>& columns) {
  OrderRules rules;
  rules.findColumn = [&connection, table, columns](const Text& name) -> std::optional<TableColumn> {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!SameName(columns[i], name)) continue;
      const char* collation = nullptr;
      if (sqlite3_table_column_metadata(connection.Handle(), "main", table.c_str(), columns[i].c_str(), nullptr,
                                        &collation, nullptr, nullptr, nullptr) != SQLITE_OK)
        collation = nullptr;
      return TableColumn{static_cast<int>(i), columns[i], collation ? collation : ""};
    }
    return std::nullopt;
  };
  rules.defaultCollation = "BINARY";
  rules.nulls = NullsSortAs::Smallest;
  rules.sortsHere = [](const BoundOrderTerm& term) { return OwnCollation(term.collation).has_value(); };
  return rules;
}

SqliteKeyset::SqliteKeyset(sqlite::Connection& connection, const SelectQuery& query,
                           const std::vector<BoundOrderTerm>& orderBy, const Text& from, const Text& rowIdName,
                           const Text& sql, const RecordsetOptions& options)
    : connection_(connection), keyCount_(orderBy.size()), options_(options) {
  const unsigned n = tableCounter++;
  const Text doing = "Cannot open the query \"" + sql + "\"";
  scanTable_ = "twinsweep_scan_" + std::to_string(n);
  table_ = "twinsweep_cursor_" + std::to_string(n);
  try {
    // Any commit by another connection from here on changes this.
    dataVersion_ = connection_.DataVersion();
    // One slice of the table: the rows from row identity ?1 on, ?2 of them.
    Text select = "SELECT " + rowIdName;
    for (const BoundOrderTerm& term : orderBy) select += ", " + term.expression;
    select += " FROM " + from + " WHERE " + rowIdName + " >= ?1";
    if (!query.where.empty()) select += " AND (" + query.where + ")";
    select += " ORDER BY " + rowIdName + " LIMIT ?2";
    if (auto terms = OwnSortTerms(orderBy)) {
      SortWhileReading(std::move(*terms), from, rowIdName, select, doing);
    } else {
      SortInSqlite(orderBy, from, rowIdName, select, doing);
      read_ = std::make_unique<sqlite::Statement>(connection_,
                                                  "SELECT position, row_id" + KeyNames(keyCount_) + " FROM temp." +
                                                      table_ + " WHERE position > ?1 ORDER BY position LIMIT ?2",
                                                  "Cannot read the rows of \"" + sql + "\"");
    }
  } catch (...) {
    Drop(scanTable_);
    Drop(table_);
    throw;
  }
}

void SqliteKeyset::SortWhileReading(std::vector<keysort::SortTerm> terms, const Text& from, const Text& rowIdName,
                                    const Text& select, const Text& doing) {
  const size_t bufferBytes = options_.sortBufferBytes > 0 ? options_.sortBufferBytes : kSorterBufferBytes;
  sorter_ = std::make_unique<keysort::KeySorter>(std::move(terms), keysort::KeySorter::Options{bufferBytes});
  sqlite::Statement slice(connection_, select, doing);
  std::vector<DbValue> values(keyCount_);
  Scan(from, rowIdName, doing, [&](std::int64_t firstId, std::int64_t rows) {
    sqlite::ResetOnExit reset(slice);
    slice.Bind(1, firstId);
    slice.Bind(2, rows);
    Slice read;
    while (slice.Step()) {
      read.lastId = slice.ColumnInt64(0);
      for (size_t i = 0; i < keyCount_; ++i) values[i] = slice.Column(static_cast<int>(i) + 1);
      sorter_->Add(read.lastId, values.data());
      ++read.rows;
    }
    return read;
  });
  Report(CursorProgress::Phase::Sorting, -1);
  sorter_->Finish();
  rowCount_ = sorter_->Count();
}

void SqliteKeyset::SortInSqlite(const std::vector<BoundOrderTerm>& orderBy, const Text& from, const Text& rowIdName,
                                const Text& select, const Text& doing) {
  // A copy of the table's keys in row-identity order, read a slice at a time.
  const Text keys = KeyNames(keyCount_);
  connection_.Exec("CREATE TEMP TABLE " + scanTable_ + " (row_id INTEGER PRIMARY KEY" + keys + ")", doing);
  sqlite::Statement slice(connection_, "INSERT INTO temp." + scanTable_ + " " + select, doing);
  sqlite::Statement last(connection_, "SELECT max(row_id) FROM temp." + scanTable_, doing);
  Scan(from, rowIdName, doing, [&](std::int64_t firstId, std::int64_t rows) {
    slice.Bind(1, firstId);
    slice.Bind(2, rows);
    {
      sqlite::ResetOnExit reset(slice);
      slice.Step();
    }
    Slice read;
    read.rows = connection_.Changes();
    sqlite::ResetOnExit reset(last);
    last.Step();
    read.lastId = last.ColumnInt64(0);
    return read;
  });
  Report(CursorProgress::Phase::Sorting, -1);

  // The copy sorted into a table numbered in the query's order.
  connection_.Exec(
      "CREATE TEMP TABLE " + table_ + " (position INTEGER PRIMARY KEY, row_id INTEGER NOT NULL" + keys + ")", doing);
  Text order;
  for (size_t i = 0; i < keyCount_; ++i) {
    order.append("k").append(std::to_string(i)).append(" COLLATE ").append(QuotedName(orderBy[i].collation));
    order.append(orderBy[i].OrderWords()).append(", ");
  }
  // Among rows that the order holds equal, exactly equal rows come
  // together: by their values as stored, then by row identity.
  for (size_t i = 0; i < keyCount_; ++i) order.append("k").append(std::to_string(i)).append(" COLLATE BINARY, ");
  connection_.Exec("INSERT INTO temp." + table_ + " (row_id" + keys + ") SELECT row_id" + keys + " FROM temp." +
                       scanTable_ + " ORDER BY " + order + "row_id",
                   doing);
  sqlite::Statement count(connection_, "SELECT count(*) FROM temp." + table_, doing);
  sqlite::ResetOnExit reset(count);
  count.Step();
  rowCount_ = count.ColumnInt64(0);
  Drop(scanTable_);
}

SqliteKeyset::~SqliteKeyset() {
  read_.reset();
  Drop(table_);
  Drop(scanTable_);
}

void SqliteKeyset::Report(CursorProgress::Phase phase, double fraction) const {
  if (options_.progress) options_.progress(CursorProgress{phase, fraction});
}

void SqliteKeyset::Drop(const Text& table) noexcept {
  sqlite3_exec(connection_.Handle(), ("DROP TABLE IF EXISTS temp." + table).c_str(), nullptr, nullptr, nullptr);
}

void SqliteKeyset::Scan(const Text& from, const Text& rowIdName, const Text& doing,
                        const std::function<Slice(std::int64_t, std::int64_t)>& readSlice) {
  // The range of row identities, for telling how far the read has come.
  double low = 0, high = 0;
  {
    sqlite::Statement range(connection_, "SELECT min(" + rowIdName + "), max(" + rowIdName + ") FROM " + from, doing);
    sqlite::ResetOnExit reset(range);
    range.Step();
    low = static_cast<double>(range.ColumnInt64(0));
    high = static_cast<double>(range.ColumnInt64(1));
  }

  // Each slice is its own read: between slices other connections may write.
  std::int64_t firstId = std::numeric_limits<std::int64_t>::min();
  std::int64_t rows = kFirstSliceRows;
  for (;;) {
    Report(CursorProgress::Phase::Reading,
           high > low ? std::clamp((static_cast<double>(firstId) - low) / (high - low), 0.0, 1.0) : 0.0);
    if (options_.checkpoint) options_.checkpoint();
    const auto start = std::chrono::steady_clock::now();
    const Slice read = readSlice(firstId, rows);
    if (read.rows < rows) return;  // the table's end
    const auto took = std::chrono::steady_clock::now() - start;
    if (read.lastId == std::numeric_limits<std::int64_t>::max()) return;
    firstId = read.lastId + 1;
    if (took > kSliceTime) rows = std::max(kSmallestSliceRows, rows / 2);
    if (took < kSliceTime / 2) rows = std::min(kLargestSliceRows, rows * 2);
  }
}

std::vector<SqliteKeyset::Row> SqliteKeyset::Read(std::int64_t afterPosition, int count) {
  std::vector<Row> rows;
  size_t bytes = 0;
  if (!read_) {
    if (!sorter_) return rows;  // read to the end already
    // The sorter gives its rows in order, once: positions count them.
    Row row;
    while (bytes < kMostBatchBytes && static_cast<int>(rows.size()) < count && sorter_->Next(row.rowId, row.keys)) {
      row.position = ++position_;
      for (const DbValue& key : row.keys) bytes += ValueBytes(key);
      rows.push_back(row);
    }
    // At the end its memory goes back before the deletions are applied.
    if (rows.empty()) {
      sorterMostHeld_ = sorter_->MostHeldBytes();
      sorter_.reset();
    }
    return rows;
  }
  sqlite::Statement& read = *read_;
  sqlite::ResetOnExit reset(read);
  read.Bind(1, afterPosition);
  read.Bind(2, static_cast<std::int64_t>(count));
  // Huge key values: fewer rows at a time, so that memory stays bounded.
  while (bytes < kMostBatchBytes && read.Step()) {
    Row row;
    row.position = read.ColumnInt64(0);
    row.rowId = read.ColumnInt64(1);
    for (size_t i = 0; i < keyCount_; ++i) {
      row.keys.push_back(read.Column(static_cast<int>(i) + 2));
      bytes += ValueBytes(row.keys.back());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace sqlite

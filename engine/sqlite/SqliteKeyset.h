#pragma once
/// The rows of a one-table query, in the query's order: their row
/// identities and ORDER BY values, copied out of the main database.
///
/// The table is read in row-identity order, a short slice at a time, so that
/// the read never keeps other connections from writing for long. Where every
/// ORDER BY term sorts by one of SQLite's own collations (BINARY, NOCASE,
/// RTRIM), the program's KeySorter sorts the copy while it is being read;
/// otherwise SQLite sorts it in the connection's temporary storage. Either
/// way rows that the order holds equal come by their values as stored, then
/// in row-identity order, and memory does not grow with the table.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Engine.h"
#include "engine/OrderBinding.h"
#include "engine/SelectQuery.h"
#include "engine/sort/KeySorter.h"
#include "engine/sqlite/SqliteHandles.h"

namespace sqlite {

class SqliteKeyset {
 public:
  struct Row {
    std::int64_t position = 0;
    std::int64_t rowId = 0;
    std::vector<sqlite::Value> keys;  ///< One per ORDER BY term.
  };

  /// `orderBy` is the query's ORDER BY bound by SqliteOrderRules; `from` the
  /// table as the query names it (with its alias); `rowIdName` a name of the
  /// row identity that no column hides.
  SqliteKeyset(sqlite::Connection& connection, const SelectQuery& query, const std::vector<BoundOrderTerm>& orderBy,
               const Text& from, const Text& rowIdName, const Text& sql, const RecordsetOptions& options);
  ~SqliteKeyset();
  SqliteKeyset(const SqliteKeyset&) = delete;
  SqliteKeyset& operator=(const SqliteKeyset&) = delete;

  /// Up to `count` rows that follow `afterPosition` (0: from the start; the
  /// rows come in order, each once), fewer when their values are large.
  std::vector<Row> Read(std::int64_t afterPosition, int count);

  /// PRAGMA data_version when the read started.
  std::int64_t DataVersionAtStart() const { return dataVersion_; }
  /// How many rows the query gave.
  std::int64_t RowCount() const { return rowCount_; }
  /// The most bytes the program's sorter held at once (0 where SQLite sorts).
  size_t SorterMostHeldBytes() const { return sorter_ ? sorter_->MostHeldBytes() : sorterMostHeld_; }

 private:
  /// What one slice of the table's read gave: how many rows, and the last
  /// row identity.
  struct Slice {
    std::int64_t rows = 0;
    std::int64_t lastId = 0;
  };
  /// Sorts with the program's own sorter, while the table is still being
  /// read with `select` (see Scan).
  void SortWhileReading(std::vector<keysort::SortTerm> terms, const Text& from, const Text& rowIdName,
                        const Text& select, const Text& doing);
  /// Copies the table's keys with `select` into temporary storage, then has
  /// SQLite sort them into table_, numbered in the query's order.
  void SortInSqlite(const std::vector<BoundOrderTerm>& orderBy, const Text& from, const Text& rowIdName,
                    const Text& select, const Text& doing);
  /// Reads the table a slice at a time with `readSlice(firstId, rows)`.
  void Scan(const Text& from, const Text& rowIdName, const Text& doing,
            const std::function<Slice(std::int64_t, std::int64_t)>& readSlice);
  void Drop(const Text& table) noexcept;
  void Report(CursorProgress::Phase phase, double fraction) const;

  sqlite::Connection& connection_;
  size_t keyCount_;
  RecordsetOptions options_;
  Text scanTable_;
  Text table_;
  std::int64_t dataVersion_ = 0;
  std::int64_t rowCount_ = 0;
  std::unique_ptr<sqlite::Statement> read_;
  std::unique_ptr<keysort::KeySorter> sorter_;
  std::int64_t position_ = 0;
  size_t sorterMostHeld_ = 0;
};

/// SQLite's rules for binding ORDER BY terms against `table` of the main
/// database, whose columns are `columns` (by position, as pragma_table_xinfo
/// lists them): names matched with ASCII letter case folded, the declared
/// collations as the schema gives them (BINARY by default), nulls as the
/// smallest values, and the program's sorter for SQLite's own collations.
OrderRules SqliteOrderRules(sqlite::Connection& connection, const Text& table, const std::vector<Text>& columns);

}  // namespace sqlite

#pragma once
/// The rows of a one-table query, in the query's order: their row
/// identities and ORDER BY values, copied into the connection's temporary
/// storage (outside the main database; dropped on destruction).
///
/// The table is read in row-identity order, a short slice at a time, so that
/// the read never keeps other connections from writing for long; the copy is
/// then sorted in temporary storage; rows that the order holds equal come
/// by their values as stored, then in row-identity order. Memory does not
/// grow with the table.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/SqliteHandles.h"

class SqliteKeyset {
 public:
  struct Row {
    std::int64_t position = 0;
    std::int64_t rowId = 0;
    std::vector<sqlite::Value> keys;  ///< One per ORDER BY term.
  };

  /// `from` is the table as the query names it (with its alias); `rowIdName`
  /// a name of the row identity that no column hides.
  SqliteKeyset(sqlite::Connection& connection, const SelectQuery& query, const Text& from, const Text& rowIdName,
               const Text& sql, const RecordsetOptions& options);
  ~SqliteKeyset();
  SqliteKeyset(const SqliteKeyset&) = delete;
  SqliteKeyset& operator=(const SqliteKeyset&) = delete;

  /// Up to `count` rows that follow `afterPosition` (0: from the start),
  /// fewer when their values are large.
  std::vector<Row> Read(std::int64_t afterPosition, int count);

  /// PRAGMA data_version when the read started.
  std::int64_t DataVersionAtStart() const { return dataVersion_; }
  /// How many rows the query gave.
  std::int64_t RowCount() const { return rowCount_; }

 private:
  void Scan(const SelectQuery& query, const Text& from, const Text& rowIdName, const Text& scanTable,
            const Text& doing);
  Text Collation(const SelectQuery& query, size_t term) const;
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
};

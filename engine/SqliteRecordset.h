#pragma once
/// An updatable cursor over a one-table SELECT on an SQLite database.
///
/// On opening, the row identities and ORDER BY values of the query's rows are
/// copied, in order, into a table of the connection's temporary storage (so
/// rows with equal keys always come in row-identity order, and memory does not
/// grow with the table). The cursor then reads that copy a small batch at a
/// time. No statement on the main database stays open between calls, so the
/// cursor holds no lock there and each Delete commits at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/SqliteHandles.h"

class SqliteRecordset : public Recordset {
 public:
  SqliteRecordset(std::shared_ptr<sqlite::Connection> connection, const Text& sql);
  ~SqliteRecordset() override;

  bool Eof() const override;
  Field Fields(const Text& name) override;
  void MoveNext() override;

  /// Deletes the current row, but only if it still holds the ORDER BY values
  /// and matches the WHERE condition it had when the cursor read it: a row
  /// that another connection changed in the meantime is left alone, and one it
  /// deleted is simply gone.
  void Delete() override;

  /// Rows that Delete found changed or already deleted by another connection.
  std::int64_t SkippedDeletes() const { return skippedDeletes_; }

 private:
  struct Row {
    std::int64_t position = 0;
    std::int64_t rowId = 0;
    std::vector<sqlite::Value> keys;
  };

  Text ChooseRowIdName() const;
  void Release() noexcept;
  void CheckTable() const;
  void LoadBatch();
  const Row& Current() const;

  std::shared_ptr<sqlite::Connection> connection_;
  Text sql_;
  SelectQuery query_;
  Text rowIdName_;
  Text keysetTable_;
  std::unique_ptr<sqlite::Statement> readBatch_;
  std::unique_ptr<sqlite::Statement> deleteRow_;
  std::unique_ptr<sqlite::Statement> fetchRow_;

  std::vector<Row> batch_;
  size_t index_ = 0;
  bool eof_ = false;
  bool deleted_ = false;
  std::int64_t skippedDeletes_ = 0;
};

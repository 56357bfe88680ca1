#pragma once
/// An updatable cursor over a one-table SELECT on an SQLite database.
///
/// On opening, the row identities and ORDER BY values of the query's rows are
/// copied out of the main database and sorted (SqliteKeyset); the cursor
/// reads that copy a small batch at a time. No statement on the
/// main database stays open between calls, so the cursor holds no lock there.
/// Delete records the deletion in the shared deletion pass
/// (engine/DeletionPass.h); the deletions are applied through the file's
/// writer (SqliteDeletionWriter) when the cursor reaches its end, when very
/// many have gathered, and, quietly, when the cursor is released before its
/// end. They are applied in row-identity order, so that each page of the
/// table is written about once (where an index is in the cursor's order, in
/// stripes of row order each taken in that order; see RowOrder).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/DeletionPass.h"
#include "engine/Engine.h"
#include "engine/OrderBinding.h"
#include "engine/SelectQuery.h"
#include "engine/sqlite/RowOrder.h"
#include "engine/sqlite/SqliteDeletionWriter.h"
#include "engine/sqlite/SqliteHandles.h"
#include "engine/sqlite/SqliteKeyset.h"

namespace sqlite {

class SqliteRecordset : public Recordset {
 public:
  /// How many deletions gather, and how their transactions are paced.
  struct Limits : DeletionQueue::Limits, SqliteDeletionWriter::Limits {};

  SqliteRecordset(std::shared_ptr<sqlite::Connection> connection, const Text& sql,
                  const RecordsetOptions& options = {});
  ~SqliteRecordset() override;

  bool Eof() const override;
  Field Fields(const Text& name) override;
  int FieldNumber(const Text& name) override;
  Field Fields(int number) override;
  DbValue RowIdentity() const override;
  void MoveNext() override;

  void Delete() override;
  CursorCounts Counts() const override;

  /// Applies every deletion recorded so far.
  void CommitDeletions();

  /// How deletions are applied.
  void SetLimits(const Limits& limits);

  /// The most bytes the cursor's sorter and its gathered deletions each
  /// held at once, by their own accounting.
  struct PeakBytes {
    size_t sorter = 0;
    size_t deletions = 0;
  };
  PeakBytes MostHeldBytes() const { return {keyset_->SorterMostHeldBytes(), pass_->Waiting().MostHeldBytes()}; }

 private:
  using Row = SqliteKeyset::Row;

  /// The names of the table's columns, by position (as pragma_table_xinfo lists them).
  std::vector<Text> ReadColumns() const;
  Text ChooseRowIdName() const;
  void CheckTable() const;
  void LoadBatch();
  const Row& Current() const;
  /// Where the column `name` comes from; raises NoSuchField when the query
  /// has no such column.
  FieldSource SourceOf(const Text& name) const;

  std::shared_ptr<sqlite::Connection> connection_;
  Text sql_;
  RecordsetOptions options_;
  SelectQuery query_;
  std::vector<Text> columns_;  ///< The table's columns' names, by position.
  std::vector<BoundOrderTerm> orderBy_;
  Text rowIdName_;
  std::unique_ptr<SqliteKeyset> keyset_;
  std::unique_ptr<SqliteDeletionWriter> writer_;
  std::unique_ptr<DeletionPass<RecordedDeletion, RowOrder>> pass_;
  std::unique_ptr<sqlite::Statement> fetchRow_;
  FieldNumbers fieldNumbers_;

  std::vector<Row> batch_;
  std::int64_t lastPosition_ = 0;
  size_t index_ = 0;
  bool eof_ = false;
  CursorWalk<> walk_;
  std::int64_t cacheSize_ = 0;
};

}  // namespace sqlite

#pragma once
/// An updatable cursor over a one-table SELECT on an SQLite database.
///
/// On opening, the row identities and ORDER BY values of the query's rows are
/// copied, in order, into the connection's temporary storage (SqliteKeyset);
/// the cursor reads that copy a small batch at a time. No statement on the
/// main database stays open between calls, so the cursor holds no lock there.
/// Deletions are applied in short groups (PendingDeletes): each is committed
/// within about 100 ms of being made, and all of them before the cursor is
/// released, reaches its end, or lets a failure out.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Engine.h"
#include "engine/PendingDeletes.h"
#include "engine/SelectQuery.h"
#include "engine/SqliteHandles.h"
#include "engine/SqliteKeyset.h"

class SqliteRecordset : public Recordset {
 public:
  SqliteRecordset(std::shared_ptr<sqlite::Connection> connection, const Text& sql,
                  const RecordsetOptions& options = {});
  ~SqliteRecordset() override;

  bool Eof() const override;
  Field Fields(const Text& name) override;
  DbValue RowIdentity() const override;
  void MoveNext() override;
  CursorCounts Counts() const override;

  /// Deletes the current row, but only while it still holds the ORDER BY
  /// values and matches the WHERE condition it had when the cursor read it:
  /// a row that another connection changed in the meantime is left alone,
  /// and one it deleted is simply gone. A row whose values equal those of
  /// the last row the cursor passed without deleting it is a repeat of that
  /// row, and is deleted only while that row still holds them too.
  void Delete() override;

  /// Commits every deletion made so far.
  void CommitDeletions();

  /// How deletions are grouped into commits.
  void SetGrouping(const PendingDeletes::Limits& limits) { deletes_->SetLimits(limits); }

  /// Deletions found changed or already gone by the time they were applied.
  std::int64_t SkippedDeletes() const { return deletes_->Skipped(); }

 private:
  using Row = SqliteKeyset::Row;

  Text ChooseRowIdName() const;
  void CheckTable() const;
  void LoadBatch();
  const Row& Current() const;
  /// Runs `step`; a failure that leaves it first commits what was deleted.
  template <typename Step>
  auto Guarded(Step step) -> decltype(step());

  std::shared_ptr<sqlite::Connection> connection_;
  Text sql_;
  RecordsetOptions options_;
  SelectQuery query_;
  Text rowIdName_;
  std::unique_ptr<SqliteKeyset> keyset_;
  std::unique_ptr<PendingDeletes> deletes_;
  std::unique_ptr<sqlite::Statement> fetchRow_;

  std::vector<Row> batch_;
  std::int64_t lastPosition_ = 0;
  size_t index_ = 0;
  bool eof_ = false;
  bool deleted_ = false;
  /// The last row passed without being deleted: the one a repeat repeats.
  std::optional<Row> kept_;
  std::int64_t cacheSize_ = 0;
};

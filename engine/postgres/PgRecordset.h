#pragma once
/// An updatable cursor over a one-table SELECT on a PostgreSQL server.
///
/// On opening, the row identities and ORDER BY values of the query's rows
/// are read in the query's order (PgKeyset); any other column is read by row
/// identity when asked for. Delete records the deletion in the shared
/// deletion pass (engine/DeletionPass.h); the deletions are applied through
/// the server's writer (PgDeletionWriter) when the cursor reaches its end, when very many
/// have gathered, and, quietly, when it is released. They are applied by the
/// row each repeats, then by row identity, so that a row repeated is found,
/// checked against and locked once for all its repeats.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/DeletionPass.h"
#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/StepClock.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgDeletePlan.h"
#include "engine/postgres/PgDeletionWriter.h"
#include "engine/postgres/PgKeyset.h"

namespace pg {

class PgRecordset : public Recordset {
 public:
  using Limits = PgDeletionWriter::Limits;

  /// `opened` is the table the database found as it opened, if any: where
  /// the query names it as the opening did, the catalog is not read again.
  PgRecordset(std::shared_ptr<pg::Connection> connection, const Text& sql, const RecordsetOptions& options = {},
              const FoundTable* opened = nullptr);
  ~PgRecordset() override;

  bool Eof() const override;
  Field Fields(const Text& name) override;
  int FieldNumber(const Text& name) override;
  Field Fields(int number) override;
  DbValue RowIdentity() const override;
  void MoveNext() override;
  void Delete() override;
  CursorCounts Counts() const override;

  /// How deletions are applied.
  void SetLimits(const Limits& limits) {
    writer_->SetLimits(limits);
    pass_->SetPacing(writer_->Pacing());
  }
  /// How many deletions wait in memory before the others wait in a
  /// temporary file.
  void SetWaitingInMemory(size_t deletions);
  /// Applies every deletion recorded so far.
  void ApplyAll();
  /// The plans of finding the rows of `batch` by their places.
  std::vector<Text> Plans(std::span<const VersionedDeletion> batch) { return writer_->Plans(batch); }

 private:
  /// Moves to the next row of the keyset.
  void Advance();
  /// Where the column `name` comes from; raises NoSuchField when the query
  /// does not select it.
  FieldSource SourceOf(const Text& name) const;

  std::shared_ptr<pg::Connection> connection_;
  RecordsetOptions options_;
  PgTable table_;
  SelectQuery query_;
  std::vector<int> selected_;    ///< Columns of table_ that the query selects.
  std::vector<int> keyColumns_;  ///< The ORDER BY columns.
  std::unique_ptr<PgKeyset> keyset_;
  /// How deletions are made, built once; writer_ holds on to it.
  std::unique_ptr<PgDeletePlan> plan_;
  std::unique_ptr<PgDeletionWriter> writer_;
  std::unique_ptr<DeletionPass<VersionedDeletion, PlaceOrder>> pass_;

  FieldNumbers fieldNumbers_;
  Text rowList_;    ///< The select list, for reading a whole row.
  pg::Result row_;  ///< The last row read whole, and its identity.
  std::int64_t rowId_ = 0;
  /// The current row: its identity, ORDER BY values and the version read.
  std::int64_t currentId_ = 0;
  std::vector<DbValue> keys_;
  RowVersion currentVersion_;
  bool eof_ = false;
  /// The walk, which keeps the version read of the kept row.
  CursorWalk<RowVersion> walk_;
  std::int64_t rowsRead_ = 0;
  std::int64_t deletesMade_ = 0;
  /// The walk's time, from the first row to the deletions (StepClock).
  std::optional<StepTimer> walking_;
};

}  // namespace pg

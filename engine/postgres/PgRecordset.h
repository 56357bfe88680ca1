#pragma once
/// An updatable cursor over a one-table SELECT on a PostgreSQL server.
///
/// On opening, the query's rows are read through one server-side cursor
/// declared WITH HOLD: the server sorts them and keeps the result for the
/// cursor once its transaction commits, so that no transaction stays open
/// and no lock is held between calls. The rows come a batch at a time.
/// Delete records the deletion (16 bytes); the deletions are applied in
/// row-identity order in short transactions when the cursor reaches its
/// end, when very many have gathered, and, quietly, when it is released.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/postgres/PgDatabase.h"

namespace pg {

class PgRecordset : public Recordset {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    /// How long a transaction of deletions may hold its row locks, commit
    /// included: a colleague's update of one of those rows waits this long
    /// at most.
    Clock::duration maxHold = std::chrono::milliseconds(80);
    /// How long a deletion waits for a row that a colleague holds locked
    /// before its transaction is undone and tried again later.
    int lockTimeoutMs = 50;
    /// How often a transaction is tried again before the rows it could not
    /// lock are tried one by one, and left when still locked.
    int retries = 20;
    /// Deletions gathered before they are applied, while the walk goes on.
    size_t maxPending = size_t{1} << 20;
    /// Rows fetched from the server at a time.
    int fetchRows = 20000;
    /// The most deletions one transaction makes, however quick the server:
    /// their returned rows are held in memory until the restore file has them.
    size_t maxBatchRows = 20000;
  };

  PgRecordset(std::shared_ptr<pg::Connection> connection, const Text& sql, const RecordsetOptions& options = {});
  ~PgRecordset() override;

  bool Eof() const override;
  Field Fields(const Text& name) override;
  int FieldPlace(const Text& name) override;
  Field Fields(int place) override;
  DbValue RowIdentity() const override;
  void MoveNext() override;
  void Delete() override;
  CursorCounts Counts() const override;

  void SetLimits(const Limits& limits) { limits_ = limits; }
  /// Applies every deletion recorded so far.
  void ApplyAll();

 private:
  using Deletion = RecordedDeletion;
  struct Reference {
    Text childTable;  ///< As stored, for the counts.
    Text condition;   ///< Whether a row of it refers to the row `t`.
  };

  void Fetch();
  void CloseCursor() noexcept;
  /// What became of one transaction of deletions.
  enum class Outcome {
    Applied,  ///< Committed: its rows deleted, or left for a check that failed.
    Locked,   ///< A row lock could not be had in time: nothing applied.
    Refused,  ///< The server refused a deletion: nothing applied.
  };
  /// Applies the `count` deletions from `first` on in one transaction, and
  /// gives their deleted rows to the journal before the commit. `alone` (a
  /// single deletion) counts a row that stays locked as left, and raises the
  /// server's refusal as a Failure instead of returning Refused.
  Outcome ApplyBatch(const Deletion* first, size_t count, bool alone);
  static DbValue Convert(const PGresult* result, int row, int column);

  std::shared_ptr<pg::Connection> connection_;
  RecordsetOptions options_;
  Limits limits_;
  PgTable table_;
  SelectQuery query_;
  std::vector<int> selected_;    ///< Columns of table_ that the query selects.
  std::vector<int> keyColumns_;  ///< The ORDER BY columns.
  std::vector<Reference> references_;
  Text cursorName_;
  bool cursorOpen_ = false;

  std::map<Text, int> fieldPlaces_;  ///< Column names asked for, and where their values are.
  Text rowList_;                     ///< The select list, for reading a whole row.
  pg::Result row_;                   ///< The last row read whole, and its identity.
  std::int64_t rowId_ = 0;
  pg::Result batch_;
  int rows_ = 0;
  int index_ = 0;
  bool eof_ = false;
  CursorWalk walk_;

  std::vector<Deletion> pending_;
  CursorCounts counts_;
  bool journalStarted_ = false;
  /// The role may lock the rows repeated while a transaction checks them.
  bool lockKept_ = false;
  size_t batchSize_ = 256;
};

}  // namespace pg

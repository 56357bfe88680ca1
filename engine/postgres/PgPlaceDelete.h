#pragma once
/// The quick way to delete a group of recorded repeats: each row, and the
/// row it repeats, found again by its place (a TID scan, no index) and held
/// to the version that was read.
///
/// The walk compared both rows exactly when it read them, so while neither
/// version changed they still repeat each other and no value needs
/// comparing on the server. The rows repeated are locked (FOR SHARE, where
/// the role may) by place; each row found where a repeated row was must be
/// that row in the version read, or it is not counted as found. Then the
/// rows whose repeated row was found are deleted by place, leaving rows
/// that others refer to; each row deleted must be the row and version read
/// at that place. What changed since the read (a colleague's update of any
/// column, a row deleted, a table rewritten by VACUUM FULL or CLUSTER, a
/// row that others refer to) is left to the caller, which checks it by its
/// identity and values (PgGuardedDelete). Both statements are built once for
/// a cursor from its plan (PgDeletePlan). They may go in one round trip, the
/// deletions as if every row repeated were found as read; where one was not,
/// the caller undoes the transaction and makes the batch again, the
/// deletions then waiting for the lock's answer.
#include <span>
#include <vector>

#include "engine/postgres/PgConnection.h"
#include "engine/postgres/PgDeletePlan.h"
#include "engine/postgres/PgRowVersion.h"

namespace pg {

class PgPlaceDelete {
 public:
  /// As `plan` says: rows that others refer to are left, the rows repeated
  /// locked where the role may, and each row deleted returns the plan's
  /// values after its place and version. The plan must outlive the statement.
  PgPlaceDelete(Connection& connection, const PgDeletePlan& plan);

  struct Done {
    /// The rows deleted, each as the plan's returned values, in results of
    /// the server's (after the first Leading() columns: the place and
    /// version).
    std::vector<pg::Result> deleted;
    /// The deletions not tried here, for the caller to check by identity.
    std::vector<VersionedDeletion> left;
    /// The deletions tried here but not made: a trigger may have left their
    /// rows (then they are not to be asked again), or they changed meanwhile.
    std::vector<VersionedDeletion> tried;
    /// A row deleted was not the row or version read at its place (a table
    /// rewritten, or a row updated while the statement waited for it): the
    /// transaction must be undone and its deletions made by identity.
    bool moved = false;
    /// Sent together, a row repeated was not found as read, after its
    /// repeats were deleted with the others: the transaction must be undone
    /// and the batch made again step by step.
    bool stepwise = false;
  };

  /// Deletes what it can of `batch` in the transaction open on the
  /// connection. `doing` opens the message of a failure. `together` sends
  /// the lock of the rows repeated and the deletions in one round trip, as
  /// if every row repeated is found as read; else the deletions wait for
  /// the lock's answer and take only the rows whose repeated row was found.
  Done Delete(std::span<const VersionedDeletion> batch, const Text& doing, bool together = false);

  /// The server's plans (EXPLAIN) of the statements Delete would make for
  /// `batch`, one text each, in the transaction open on the connection.
  std::vector<Text> Plans(std::span<const VersionedDeletion> batch, const Text& doing);

  /// The columns that come before the plan's returned values in each row
  /// deleted (PgDeletePlan::kPlaceColumns).
  static constexpr int Leading() { return static_cast<int>(PgDeletePlan::kPlaceColumns.size()); }

 private:
  /// Locks (or reads) the rows that `batch` repeats by their places; true
  /// at the first deletion of each such row when it is the row and version
  /// read.
  std::vector<bool> FindKept(std::span<const VersionedDeletion> batch, const Text& doing);
  /// The parameters of either: the places of `versions`, and the table
  /// that holds them where the table has partitions or children.
  std::vector<Parameter> Parameters(const std::vector<const RowVersion*>& versions) const;

  Connection& connection_;
  const PgTable& table_;
  /// The statement that locks, or reads, the rows at a list of places.
  Text kept_;
  /// The statement that deletes the rows at a list of places.
  Text delete_;
};

}  // namespace pg

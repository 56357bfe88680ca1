#pragma once
/// How one cursor deletes its repeats on the server, worked out once from
/// the table the engine hands over: the foreign keys that refer to the
/// table, whether the role may lock the rows repeated, the triggers that
/// may keep a row, the values each deleted row gives the restore file, and
/// the exact comparison of a row with the row it repeats. The statements
/// (PgGuardedDelete, PgPlaceDelete, PgLeftRows) each build their own SQL
/// from it; the plan holds the pieces they share.
#include <array>
#include <string_view>
#include <vector>

#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgConnection.h"

namespace pg {

class PgDeletePlan {
 public:
  /// For the rows of `table` that repeat each other in the columns at
  /// `keyColumns`; reads the references, the privilege and the triggers.
  /// `table` must outlive the plan.
  PgDeletePlan(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns);

  /// The columns, over `t`, that come first in each row a statement finds
  /// or deletes by place: the place and the version's xmin, in this order.
  static constexpr std::array<std::string_view, 2> kPlaceColumns{"ctid", "xmin"};

  const PgTable& Table() const { return table_; }
  /// The table's primary key, quoted.
  const Text& Key() const { return key_; }
  /// The foreign keys that refer to the table.
  const std::vector<Reference>& References() const { return references_; }
  /// " AND NOT " each reference's condition: no row refers to the row `t`.
  const Text& Unreferenced() const { return unreferenced_; }
  /// Whether the role may lock the rows repeated against change (it has
  /// the UPDATE privilege, which FOR SHARE takes).
  bool LockKept() const { return lockKept_; }
  /// The enabled BEFORE DELETE row triggers, each of which may keep a row.
  const std::vector<Text>& KeepingTriggers() const { return keepingTriggers_; }

  /// The names of the values each deleted row carries.
  const std::vector<Text>& ReturnedColumns() const { return returnedColumns_; }
  /// Those values as a RETURNING list over `t`, the row identity first.
  const Text& Returned() const { return returned_; }

  /// The key columns of the row repeated `k`, as ", k.<column> AS k<i>"
  /// for each, to follow a select list.
  const Text& KeptKeys() const { return keptKeys_; }
  /// " AND (...) IS TRUE": the row `t` holds exactly the key values of the
  /// row repeated `k` (as KeptKeys names them); empty without key columns.
  const Text& SameKeys() const { return sameKeys_; }

 private:
  const PgTable& table_;
  Text key_;
  std::vector<Reference> references_;
  Text unreferenced_;
  bool lockKept_ = false;
  std::vector<Text> keepingTriggers_;
  std::vector<Text> returnedColumns_;
  Text returned_;
  Text keptKeys_;
  Text sameKeys_;
};

}  // namespace pg

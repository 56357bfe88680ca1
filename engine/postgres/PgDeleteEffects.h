#pragma once
/// What the server itself may make of the program's deletions from a table:
/// triggers that keep a row instead of deleting it (a soft delete: a BEFORE
/// DELETE row trigger that returns NULL), and rules that replace deletions
/// (ON DELETE DO INSTEAD), which the program refuses to work beside.
#include <cstdint>
#include <set>
#include <vector>

#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgConnection.h"

namespace pg {

class PgDeletePlan;

/// The names of the enabled BEFORE DELETE row triggers of `table` (and of
/// its partitions and children), each of which may keep a row.
std::vector<Text> KeepingTriggers(Connection& connection, const PgTable& table);

/// Raises ServerDeleteRule, naming the rule and what to do, when a rule
/// replaces the deletions of `table` (ON DELETE DO INSTEAD, not disabled).
void RefuseDeleteRules(Connection& connection, const PgTable& table);

/// Tells the rows a trigger left in place (a soft delete) from those another
/// program changed, after a DELETE of this transaction left them.
class PgLeftRows {
 public:
  /// For the table and its triggers as `plan` gives them.
  PgLeftRows(Connection& connection, const PgDeletePlan& plan);

  /// Whether a trigger may keep rows at all; without one Find is never
  /// needed (and plain tables pay nothing).
  bool Possible() const { return !triggers_.empty(); }

  /// Of the rows `ids`, those still there that this transaction locked or
  /// wrote: a DELETE of this transaction reached them and a trigger kept
  /// them (another program's change would have kept the DELETE from them).
  std::set<std::int64_t> Find(const std::vector<std::int64_t>& ids, const Text& doing);

 private:
  Connection& connection_;
  std::vector<Text> triggers_;
  Text find_;
};

}  // namespace pg

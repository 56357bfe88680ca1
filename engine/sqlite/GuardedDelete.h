#pragma once
/// The statement that deletes one recorded repeat, with its checks: the SQL
/// and the binding of its parameters, in one place.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/OrderBinding.h"
#include "engine/SelectQuery.h"
#include "engine/sqlite/SqliteHandles.h"

namespace sqlite {

/// A declared foreign key of some table that refers to the cursor's table.
struct Reference {
  Text childTable;
  std::vector<Text> childColumns;
  std::vector<Text> parentColumns;  ///< Names in the cursor's table.
};

/// Every declared foreign key in the main database that refers to `table`.
std::vector<Reference> FindReferences(sqlite::Connection& connection, const Text& table);

/// Whether an index of the query's table starts with the column of the first
/// term of `orderBy` (the query's ORDER BY, bound).
bool KeyIndexed(sqlite::Connection& connection, const SelectQuery& query, const std::vector<BoundOrderTerm>& orderBy);

/// Whether the main database has a trigger, which may change rows within
/// the connection's own transactions (`table` names the cursor's table in
/// messages).
bool HasTriggers(sqlite::Connection& connection, const Text& table);

/// The names of the DELETE triggers of `table` that may keep a row it is
/// asked to delete (their body has RAISE(IGNORE)); empty when there are none.
std::vector<Text> TriggersThatMayKeep(sqlite::Connection& connection, const Text& table);

class GuardedDelete {
 public:
  enum class Check {
    /// The table is as the cursor read it: delete by row identity alone.
    None,
    /// Delete only while the row it repeats still exists and holds the
    /// same values as the row (whatever they are now: both changed alike
    /// are still repeats). A row that repeats no row stays.
    Values,
  };
  enum class Result { Deleted, LeftChanged, LeftReferenced, LeftByDatabase };

  /// With `returnRows`, each deleted row's values (row identity first, then
  /// every column but the generated ones) go to the callback given to Delete.
  /// With `triggersMayKeep`, Delete tells a row that a trigger kept
  /// (LeftByDatabase) from one left for a change, and no range is deleted
  /// at once.
  GuardedDelete(sqlite::Connection& connection, const SelectQuery& query, const Text& rowIdName, Check check,
                std::vector<Reference> references, bool returnRows, bool triggersMayKeep = false);

  /// Deletes `rowId`, a repeat of the row `keptRowId`, if the checks allow.
  /// When `keptRowId` is `rowId` itself the row repeats no other, and only
  /// the row's own checks apply. `referencedBy` gets the tables whose rows refer to
  /// a row that was left for that reason.
  Result Delete(std::int64_t rowId, std::int64_t keptRowId,
                const std::function<void(const std::vector<DbValue>&)>& onRow, std::vector<Text>& referencedBy);

  /// Whether DeleteRange may be used: no check, no foreign key refers to the
  /// table, and no trigger may keep a row.
  bool CanDeleteRanges() const { return range_ != nullptr; }

  /// Deletes every row whose identity lies from `first` to `last`, provided
  /// that there are exactly `expected` of them (the recorded deletions of
  /// that range, so that no other row is among them); false, having done
  /// nothing, when there are not.
  bool DeleteRange(std::int64_t first, std::int64_t last, std::int64_t expected,
                   const std::function<void(const std::vector<DbValue>&)>& onRow);

  /// The names of the values each returned row carries.
  const std::vector<Text>& ReturnedColumns() const { return returnedColumns_; }
  /// The column among them that holds the row identity under a name of its
  /// own: the table's INTEGER PRIMARY KEY, which is its rowid by another
  /// name; empty when there is none.
  const Text& IdentityColumn() const { return identityColumn_; }

 private:
  /// Reads the table's columns, but the generated ones, into
  /// returnedColumns_, and identityColumn_.
  void ReadColumns(sqlite::Connection& connection, const Text& table);

  sqlite::Connection& connection_;
  std::vector<Reference> references_;
  sqlite::Statement delete_;
  /// With returnRows: reads the row about to be deleted.
  std::unique_ptr<sqlite::Statement> fetch_;
  /// For a range of row identities ?1 to ?2: how many rows, their rows (with
  /// returnRows), and their deletion.
  std::unique_ptr<sqlite::Statement> rangeCount_;
  std::unique_ptr<sqlite::Statement> rangeFetch_;
  std::unique_ptr<sqlite::Statement> range_;
  /// One column per reference: whether rows of that table refer to ?1.
  std::unique_ptr<sqlite::Statement> referenced_;
  /// Where a trigger may keep rows: whether the deletion's checks hold for
  /// ?1 (and ?2), asked just before it.
  std::unique_ptr<sqlite::Statement> wouldDelete_;
  std::vector<Text> returnedColumns_;
  Text identityColumn_;
  /// The row being returned, its memory kept from one row to the next.
  std::vector<DbValue> row_;
};

}  // namespace sqlite

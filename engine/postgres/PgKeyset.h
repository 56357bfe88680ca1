#pragma once
/// The rows of a one-table query on a PostgreSQL server, in the query's
/// order: their row identities and ORDER BY values.
///
/// They are read in one statement, COPY (SELECT ...) TO STDOUT, in one
/// read-only transaction, and streamed into the program's KeySorter, which
/// keeps them in bounded memory (and its nameless temporary file). Where
/// every ORDER BY column orders as its bytes do (integers; text and varchar
/// in a deterministic collation that orders as "C" does), the sorter sorts
/// them; elsewhere the server sorts them in that same statement and the
/// sorter keeps them in the order they came. Either way rows that the
/// query's order holds equal come by their exact values (the bytes of their
/// text), then in row-identity order. Nothing is kept on the server once
/// the statement ends.
///
/// Each row comes with the version that was read (PgRowVersion.h), so that
/// its deletion can find it again by its place.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/Engine.h"
#include "engine/OrderBinding.h"
#include "engine/SelectQuery.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgRowVersion.h"
#include "engine/sort/KeySorter.h"

namespace pg {

class PgKeyset {
 public:
  /// Reads the rows of `query` over `table`, ordered by `orderBy` (its
  /// ORDER BY bound by ServerOrderRules, each term a column).
  PgKeyset(Connection& connection, const PgTable& table, const SelectQuery& query,
           const std::vector<BoundOrderTerm>& orderBy, const RecordsetOptions& options);
  ~PgKeyset();
  PgKeyset(const PgKeyset&) = delete;
  PgKeyset& operator=(const PgKeyset&) = delete;

  /// The next row in order: its identity, one value per key column and
  /// the version read; false at the end.
  bool Next(std::int64_t& rowId, std::vector<DbValue>& keys, RowVersion& version);

 private:
  /// Adds the row that COPY wrote as `line`.
  void Add(std::string_view line);

  const PgTable& table_;
  std::vector<int> keyColumns_;
  /// The program sorts the rows (else the server does).
  bool sortedHere_ = false;
  std::unique_ptr<keysort::KeySorter> sorter_;
  /// The values of the row being added or read back, in the sorter's order:
  ///
  ///   the server sorted:  [arrival] [key 1 .. key n]        [ctid xmin tableoid]
  ///   the program sorts:            [key 1 .. key n] [ID]   [ctid xmin tableoid]
  ///                                 ^ firstKey_              ^ firstVersion_
  ///
  /// `arrival` counts the rows as the server sent them, so that the sorter
  /// keeps the server's order. Where the program sorts, the row identity
  /// follows the keys so that rows with equal keys come by it before the
  /// version (the place, xmin and, for a table with children, tableoid),
  /// which is only carried along, could decide anything; its ctid is
  /// packed in one number, and its tableoid is 0 where it was not read. (The
  /// row identity itself travels as the sorter's record identity too.)
  std::vector<DbValue> values_;
  /// Where the key values and the version read begin in values_.
  size_t firstKey_ = 0;
  size_t firstVersion_ = 0;
  /// How many rows the server has sent so far: the arrival of the row
  /// being added, where the server sorted.
  std::int64_t arrivals_ = 0;
  /// A field being unescaped.
  Text field_;
};

/// The server's rules for binding ORDER BY terms against `table`: every
/// term a column (FindColumn), nulls as the largest values, and the
/// program's sorter for columns that order and compare as their bytes.
OrderRules ServerOrderRules(const Connection& connection, const PgTable& table);

}  // namespace pg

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
#include "engine/SelectQuery.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgRowVersion.h"
#include "engine/sort/KeySorter.h"

namespace pg {

class PgKeyset {
 public:
  /// Reads the rows of `query` over `table`, ordered by the columns at
  /// `keyColumns` of the table (the query's ORDER BY terms, in turn).
  PgKeyset(Connection& connection, const PgTable& table, const SelectQuery& query, std::vector<int> keyColumns,
           const RecordsetOptions& options);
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
  /// The values of the row being added or read back: where the server
  /// sorted, first the place it came in; then the key values; where the
  /// program sorts, the row identity again (so that rows with equal keys
  /// come by it, before the values carried along decide anything); then the
  /// version read (place, xmin, tableoid), carried along.
  std::vector<DbValue> values_;
  /// Where the key values and the version read begin in values_.
  size_t firstKey_ = 0;
  size_t firstVersion_ = 0;
  /// The place of the row being added, where the server sorted.
  std::int64_t place_ = 0;
  /// A field being unescaped.
  Text field_;
};

}  // namespace pg

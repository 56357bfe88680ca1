#pragma once
/// The rows of a one-table query on a PostgreSQL server, in the query's
/// order: their row identities and ORDER BY values.
///
/// The query's rows are read through one server-side cursor declared WITH
/// HOLD: the server sorts them and keeps the result for the cursor once its
/// transaction commits, so that no transaction stays open and no lock is
/// held between calls. The rows come a batch at a time. Rows that the
/// query's order holds equal come by their exact values, then in
/// row-identity order.
#include <cstdint>
#include <vector>

#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/postgres/PgCatalog.h"

namespace pg {

class PgKeyset {
 public:
  /// Reads the rows of `query` over `table`, ordered by the columns at
  /// `keyColumns` of the table.
  PgKeyset(Connection& connection, const PgTable& table, const SelectQuery& query, std::vector<int> keyColumns,
           const RecordsetOptions& options);
  /// Closes the cursor.
  ~PgKeyset();
  PgKeyset(const PgKeyset&) = delete;
  PgKeyset& operator=(const PgKeyset&) = delete;

  /// The next row in order: its identity, and one value per key column;
  /// false at the end.
  bool Next(std::int64_t& rowId, std::vector<DbValue>& keys);

 private:
  void Fetch();
  void Close() noexcept;

  /// Rows fetched from the server at a time.
  static constexpr int kFetchRows = 20000;

  Connection& connection_;
  const PgTable& table_;
  std::vector<int> keyColumns_;
  RecordsetOptions options_;
  Text cursorName_;
  bool open_ = false;
  pg::Result batch_;
  int rows_ = 0;
  int index_ = 0;
};

}  // namespace pg

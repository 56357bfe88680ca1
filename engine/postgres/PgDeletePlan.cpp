#include "engine/postgres/PgDeletePlan.h"

#include <libpq-fe.h>

#include "engine/postgres/PgDeleteEffects.h"
#include "engine/postgres/PgTypes.h"

namespace pg {

PgDeletePlan::PgDeletePlan(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns)
    : table_(table), key_(table.Quoted(table.primaryKey)), references_(FindReferences(connection, table)) {
  for (const Reference& r : references_) unreferenced_ += " AND NOT " + r.condition;
  // Locking a row against change (FOR SHARE) takes the UPDATE privilege.
  pg::Result update = connection.Exec("SELECT has_table_privilege($1::oid, 'UPDATE')",
                                      "Cannot look up the privileges on " + table_.name, {table_.oid});
  lockKept_ = PQgetvalue(update.get(), 0, 0)[0] == 't';
  keepingTriggers_ = pg::KeepingTriggers(connection, table_);

  // A row and the row it repeats hold the same key values compared exactly:
  // as text in the "C" collation, which tells apart every two values of one
  // type that differ, whatever the type's equality holds; reals are written
  // in as many digits as read back to the same bits; a null matches nothing.
  std::vector<Text> equal;
  for (size_t i = 0; i < keyColumns.size(); ++i) {
    const Text column = table_.Quoted(keyColumns[i]);
    Text alias = "k";
    alias += std::to_string(i);
    keptKeys_ += ", k." + column + " AS " + alias;
    equal.push_back(table_.ExactText(keyColumns[i], "t." + column) + " = " +
                    table_.ExactText(keyColumns[i], "k." + alias));
  }
  // The comparison is one test of the rows joined (IS TRUE), not a join
  // condition of its own: otherwise the server, which cannot tell how many
  // rows have equal values, may join the rows to delete to the rows
  // repeated by their values first, guess a single row, and then read the
  // whole list of deletions again for each of them.
  if (!equal.empty()) sameKeys_ = " AND (" + Joined(equal, " AND ") + ") IS TRUE";

  // What the restore file gives back: every column but the generated ones,
  // which the server computes again. A boolean and a float4 (or a domain
  // over one) go as their text, which reads back as the same value (read
  // as they are, they would come as an integer and a double).
  returned_ = "t." + key_;
  returnedColumns_.push_back(table_.At(table_.primaryKey).name);
  for (size_t c = 0; c < table_.columns.size(); ++c) {
    const PgTable::Column& column = table_.columns[c];
    if (column.generated) continue;
    returned_ += ", t." + table_.Quoted(static_cast<int>(c));
    if (column.baseType == kBool || column.baseType == kFloat4) returned_ += "::text";
    returnedColumns_.push_back(column.name);
  }
}

}  // namespace pg

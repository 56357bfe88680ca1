#include "engine/postgres/PgGuardedDelete.h"

#include <libpq-fe.h>

#include <algorithm>

#include "engine/postgres/PgTypes.h"

namespace pg {

namespace {

/// The row identities (`rowId`) or the identities of the rows they repeat
/// of `count` deletions, as a PostgreSQL array literal.
Text ArrayOf(const RecordedDeletion* first, size_t count, bool kept) {
  Text array = "{";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) array += ',';
    array += std::to_string(kept ? first[i].keptRowId : first[i].rowId);
  }
  array += '}';
  return array;
}

}  // namespace

PgGuardedDelete::PgGuardedDelete(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns)
    : connection_(connection), table_(table), references_(FindReferences(connection, table)) {
  // Locking a row against change (FOR SHARE) takes the UPDATE privilege.
  pg::Result update = connection_.Exec("SELECT has_table_privilege($1::oid, 'UPDATE')",
                                       "Cannot look up the privileges on " + table_.name, {table_.oid});
  lockKept_ = PQgetvalue(update.get(), 0, 0)[0] == 't';

  const Text key = table_.Quoted(table_.primaryKey);
  // One statement deletes the rows whose checks hold, and the server checks
  // them again on the row as it is if a colleague changed it meanwhile: the
  // row it repeats still exists and holds the same values as the row,
  // compared exactly (as text in the "C" collation, which tells apart every
  // two values of one type that differ, whatever the type's equality holds;
  // reals are written in as many digits as read back to the same bits; a
  // null matches nothing), and no row of
  // another table refers to it. Where the role may lock rows (it has the
  // UPDATE privilege), the rows repeated are locked against change until
  // the commit; otherwise a colleague's change of one of them in the moment
  // between the check and the commit goes unseen.
  Text kColumns;
  std::vector<Text> equal;
  for (size_t i = 0; i < keyColumns.size(); ++i) {
    const Text column = table_.Quoted(keyColumns[i]);
    Text alias = "k";
    alias += std::to_string(i);
    kColumns += ", k." + column + " AS " + alias;
    equal.push_back(table_.ExactText(keyColumns[i], "t." + column) + " = " +
                    table_.ExactText(keyColumns[i], "k." + alias));
  }
  // The comparison is one test of the rows joined (IS TRUE), not a join
  // condition of its own: otherwise the server, which cannot tell how many
  // rows have equal values, may join the rows to delete to the rows
  // repeated by their values first, guess a single row, and then read the
  // whole list of deletions again for each of them.
  const Text same = equal.empty() ? Text() : " AND (" + Joined(equal, " AND ") + ") IS TRUE";
  Text unreferenced;
  for (const Reference& r : references_) unreferenced += " AND NOT " + r.condition;
  // What the restore file gives back: every column but the generated ones,
  // which the server computes again. A boolean and a float4 (or a domain
  // over one) go as their text, which reads back as the same value (read
  // as they are, they would come as an integer and a double).
  Text returned = "t." + key;
  returnedColumns_.push_back(table_.At(table_.primaryKey).name);
  for (size_t c = 0; c < table_.columns.size(); ++c) {
    const PgTable::Column& column = table_.columns[c];
    if (column.generated) continue;
    returned += ", t." + table_.Quoted(static_cast<int>(c));
    if (column.baseType == kBool || column.baseType == kFloat4) returned += "::text";
    returnedColumns_.push_back(column.name);
  }
  returned_ = returned;
  // The rows repeated ($3, each once) and the rows to delete ($1) are each
  // found through the primary key's index in one scan, in row order (said
  // of both, lest the server walk the index from its start to the batch's
  // rows to join them); a deletion with no row before it in the cursor
  // (kept = id) repeats nothing and is left.
  delete_ = "WITH k AS (SELECT k." + key + " AS id" + kColumns + " FROM " + table_.sqlName + " k WHERE k." + key +
            " = ANY($3::int8[])" + (lockKept_ ? " FOR SHARE" : "") +
            ") "
            "DELETE FROM " +
            table_.sqlName +
            " t USING unnest($1::int8[], $2::int8[]) AS d(id, kept) "
            "JOIN k ON k.id = d.kept WHERE t." +
            key + " = ANY($1::int8[]) AND t." + key + " = d.id AND d.kept <> d.id" + same + unreferenced +
            " RETURNING " + returned;
}

pg::Result PgGuardedDelete::Run(const RecordedDeletion* first, size_t count, const Text& doing) {
  std::vector<std::int64_t> repeated;
  for (size_t i = 0; i < count; ++i)
    if (first[i].keptRowId != first[i].rowId) repeated.push_back(first[i].keptRowId);
  std::sort(repeated.begin(), repeated.end());
  repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
  Text repeatedArray = "{";
  for (size_t i = 0; i < repeated.size(); ++i) {
    if (i > 0) repeatedArray += ',';
    repeatedArray += std::to_string(repeated[i]);
  }
  repeatedArray += '}';
  return connection_.Exec(delete_, doing, {ArrayOf(first, count, false), ArrayOf(first, count, true), repeatedArray});
}

void PgGuardedDelete::CountLeft(const RecordedDeletion* first, size_t count, std::int64_t left, const Text& doing,
                                CursorCounts& counts) {
  counts.leftChanged += left;
  if (references_.empty() || left == 0) return;
  const Text key = table_.Quoted(table_.primaryKey);
  Text refers;
  for (const Reference& r : references_) refers += ", " + r.condition;
  pg::Result rows = connection_.Exec(kOnPrimary + ("SELECT t." + key) + refers + " FROM " + table_.sqlName +
                                         " t WHERE t." + key + " = ANY($1::int8[])",
                                     doing, {ArrayOf(first, count, false)});
  for (int row = 0; row < PQntuples(rows.get()); ++row) {
    bool referenced = false;
    for (size_t r = 0; r < references_.size(); ++r) {
      if (PQgetvalue(rows.get(), row, 1 + static_cast<int>(r))[0] != 't') continue;
      ++counts.keptReferencedBy[references_[r].childTable];
      referenced = true;
    }
    if (referenced) {
      ++counts.keptReferenced;
      --counts.leftChanged;
    }
  }
}

}  // namespace pg

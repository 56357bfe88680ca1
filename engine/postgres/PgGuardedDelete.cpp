#include "engine/postgres/PgGuardedDelete.h"

#include <libpq-fe.h>

#include <algorithm>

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

PgGuardedDelete::PgGuardedDelete(Connection& connection, const PgDeletePlan& plan)
    : connection_(connection), plan_(plan) {
  const PgTable& table = plan_.Table();
  const Text& key = plan_.Key();
  // One statement deletes the rows whose checks hold, and the server checks
  // them again on the row as it is if a colleague changed it meanwhile: the
  // row it repeats still exists and holds the same values as the row,
  // compared exactly (PgDeletePlan::SameKeys), and no row of another table
  // refers to it. Where the role may lock rows (it has the UPDATE
  // privilege), the rows repeated are locked against change until the
  // commit; otherwise a colleague's change of one of them in the moment
  // between the check and the commit goes unseen.
  //
  // The rows repeated ($3, each once) and the rows to delete ($1) are each
  // found through the primary key's index in one scan, in row order (said
  // of both, lest the server walk the index from its start to the batch's
  // rows to join them); a deletion with no row before it in the cursor
  // (kept = id) repeats nothing and is left.
  delete_ = "WITH k AS (SELECT k." + key + " AS id" + plan_.KeptKeys() + " FROM " + table.sqlName + " k WHERE k." +
            key + " = ANY($3::int8[])" + (plan_.LockKept() ? " FOR SHARE" : "") +
            ") "
            "DELETE FROM " +
            table.sqlName +
            " t USING unnest($1::int8[], $2::int8[]) AS d(id, kept) "
            "JOIN k ON k.id = d.kept WHERE t." +
            key + " = ANY($1::int8[]) AND t." + key + " = d.id AND d.kept <> d.id" + plan_.SameKeys() +
            plan_.Unreferenced() + " RETURNING " + plan_.Returned();
}

pg::Result PgGuardedDelete::Delete(const RecordedDeletion* first, size_t count, const Text& doing) {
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
  const std::vector<Reference>& references = plan_.References();
  if (references.empty() || left == 0) return;
  const Text& key = plan_.Key();
  Text refers;
  for (const Reference& r : references) refers += ", " + r.condition;
  pg::Result rows = connection_.Exec(kOnPrimary + ("SELECT t." + key) + refers + " FROM " + plan_.Table().sqlName +
                                         " t WHERE t." + key + " = ANY($1::int8[])",
                                     doing, {ArrayOf(first, count, false)});
  for (int row = 0; row < PQntuples(rows.get()); ++row) {
    bool referenced = false;
    for (size_t r = 0; r < references.size(); ++r) {
      if (PQgetvalue(rows.get(), row, 1 + static_cast<int>(r))[0] != 't') continue;
      ++counts.leftReferencedBy[references[r].childTable];
      referenced = true;
    }
    if (referenced) {
      ++counts.leftReferenced;
      --counts.leftChanged;
    }
  }
}

}  // namespace pg

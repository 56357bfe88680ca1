#include "engine/postgres/PgDeletePlan.h"

#include <libpq-fe.h>

#include <algorithm>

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
  // The read (PgKeyset) takes the same values in the same forms, so that a
  // row deleted by place goes to the restore file as it was read. The row
  // identity and the key values of integer and text columns, which the
  // cursor holds as such a result gives them, are not read twice.
  auto add = [&](int place, bool asText) {
    const PgTable::Column& column = table_.At(place);
    const Text value = table_.Quoted(place) + (asText ? "::text" : "");
    returned_ += Text(returned_.empty() ? "" : ", ") + "t." + value;
    returnedTypes_.push_back(asText ? kText : column.baseType);
    returnedColumns_.push_back(column.name);
    const bool heldAsRead = !asText && column.type == column.baseType &&
                            (column.type == kInt2 || column.type == kInt4 || column.type == kInt8 ||
                             column.type == kText || column.type == kVarchar);
    Source source;
    const auto key = std::find(keyColumns.begin(), keyColumns.end(), place);
    if (heldAsRead && place == table_.primaryKey) {
      source.kind = Source::Kind::Identity;
    } else if (heldAsRead && key != keyColumns.end()) {
      source = {Source::Kind::Key, static_cast<size_t>(key - keyColumns.begin())};
    } else {
      readValues_ += (readValues_.empty() ? "" : ", ") + value;
    }
    sources_.push_back(source);
  };
  add(table_.primaryKey, false);
  for (size_t c = 0; c < table_.columns.size(); ++c) {
    const PgTable::Column& column = table_.columns[c];
    if (column.generated) continue;
    add(static_cast<int>(c), column.baseType == kBool || column.baseType == kFloat4);
  }
}

void PgDeletePlan::RestoreFields(std::int64_t rowId, const std::vector<DbValue>& keys, std::string_view read,
                                 Text& out) const {
  out.clear();
  for (const Source& source : sources_) {
    if (!out.empty()) out += '\t';
    switch (source.kind) {
      case Source::Kind::Identity: out += std::to_string(rowId); break;
      case Source::Kind::Key: AppendCopyField(keys.at(source.key), out); break;
      case Source::Kind::Read: out += NextCopyField(read); break;
    }
  }
}

}  // namespace pg

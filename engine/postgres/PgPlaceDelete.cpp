#include "engine/postgres/PgPlaceDelete.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

namespace pg {

namespace {

/// A row's place with the table that holds it: unique among all rows.
using Spot = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>;
Spot SpotOf(const RowVersion& v) { return {v.tableoid, v.block, v.offset}; }

/// The identity and xmin that a row found at a place must have.
struct Expected {
  std::int64_t rowId;
  std::uint32_t xmin;
};

/// Whether the row `row` of `result` (place, xmin, identity first) is, at
/// its place in the table `tableoid`, the row and version `expected` holds.
bool IsExpected(const PGresult* result, int row, std::uint32_t tableoid, const std::map<Spot, Expected>& expected) {
  auto place = ParsePlace(PQgetvalue(result, row, 0));
  if (!place) return false;
  place->tableoid = tableoid;
  const auto found = expected.find(SpotOf(*place));
  if (found == expected.end()) return false;
  std::uint32_t xmin = 0;
  std::int64_t rowId = 0;
  const char* x = PQgetvalue(result, row, 1);
  const char* id = PQgetvalue(result, row, 2);
  std::from_chars(x, x + PQgetlength(result, row, 1), xmin);
  std::from_chars(id, id + PQgetlength(result, row, 2), rowId);
  return xmin == found->second.xmin && rowId == found->second.rowId;
}

/// `versions` grouped by the table that holds them (one group where the
/// table has no partitions or children: all tableoids are 0 then).
std::map<std::uint32_t, std::vector<const RowVersion*>> ByTable(const std::vector<const RowVersion*>& versions) {
  std::map<std::uint32_t, std::vector<const RowVersion*>> groups;
  for (const RowVersion* v : versions) groups[v->tableoid].push_back(v);
  return groups;
}

}  // namespace

PgPlaceDelete::PgPlaceDelete(Connection& connection, const PgTable& table, const std::vector<Reference>& references,
                             bool lockKept, const Text& returned)
    : connection_(connection), table_(table) {
  const Text key = table_.Quoted(table_.primaryKey);
  // Only the table's own scan by place: a TID scan over the list, whatever
  // the server's statistics say (the transaction turns sequential scans
  // off), and with the table that holds the row where places repeat across
  // partitions.
  const Text where = Text(" WHERE t.ctid = ANY($1::tid[])") + (table_.hasChildren ? " AND t.tableoid = $2::oid" : "");
  kept_ = "SELECT t.ctid, t.xmin, t." + key + " FROM " + table_.sqlName + " t" + where +
          (lockKept ? " FOR SHARE" : "");
  Text unreferenced;
  for (const Reference& r : references) unreferenced += " AND NOT " + r.condition;
  delete_ = "DELETE FROM " + table_.sqlName + " t" + where + unreferenced + " RETURNING t.ctid, t.xmin, " + returned;
}

std::vector<Parameter> PgPlaceDelete::Parameters(const std::vector<const RowVersion*>& versions) const {
  Text places = "{";
  for (const RowVersion* v : versions) {
    if (places.size() > 1) places += ',';
    places += '"' + v->Place() + '"';
  }
  places += '}';
  std::vector<Parameter> parameters{places};
  if (table_.hasChildren) parameters.push_back(std::to_string(versions.empty() ? 0 : versions.front()->tableoid));
  return parameters;
}

PgPlaceDelete::Done PgPlaceDelete::Run(std::span<const VersionedDeletion> batch, const Text& doing) {
  Done done;
  // The rows repeated, each once, and what must be found at their places.
  std::map<Spot, Expected> keptExpected;
  std::vector<const RowVersion*> keptVersions;
  for (const VersionedDeletion& d : batch) {
    if (d.keptRowId == d.rowId || !d.kept.Known() || !d.row.Known()) continue;
    if (keptExpected.emplace(SpotOf(d.kept), Expected{d.keptRowId, d.kept.xmin}).second)
      keptVersions.push_back(&d.kept);
  }
  std::set<Spot> keptFound;
  for (const auto& [tableoid, group] : ByTable(keptVersions)) {
    pg::Result found = connection_.Exec(kept_, doing, Parameters(group));
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      if (!IsExpected(found.get(), row, tableoid, keptExpected)) continue;
      auto place = ParsePlace(PQgetvalue(found.get(), row, 0));
      place->tableoid = tableoid;
      keptFound.insert(SpotOf(*place));
    }
  }
  // The rows whose repeated row is as it was read, deleted by place.
  std::map<Spot, Expected> rowExpected;
  std::map<Spot, const VersionedDeletion*> byPlace;
  std::vector<const RowVersion*> rowVersions;
  for (const VersionedDeletion& d : batch) {
    if (d.keptRowId == d.rowId || !d.row.Known() || !keptFound.count(SpotOf(d.kept))) {
      done.left.push_back(d);
      continue;
    }
    rowExpected.emplace(SpotOf(d.row), Expected{d.rowId, d.row.xmin});
    byPlace.emplace(SpotOf(d.row), &d);
    rowVersions.push_back(&d.row);
  }
  for (const auto& [tableoid, group] : ByTable(rowVersions)) {
    pg::Result gone = connection_.Exec(delete_, doing, Parameters(group));
    for (int row = 0; row < PQntuples(gone.get()); ++row) {
      if (!IsExpected(gone.get(), row, tableoid, rowExpected)) {
        done.moved = true;
        return done;
      }
      auto place = ParsePlace(PQgetvalue(gone.get(), row, 0));
      place->tableoid = tableoid;
      byPlace.erase(SpotOf(*place));
    }
    done.deleted.push_back(std::move(gone));
  }
  // Rows not found at their place as read: changed, deleted, moved or
  // referred to since.
  for (const auto& [spot, d] : byPlace) done.left.push_back(*d);
  return done;
}

std::vector<Text> PgPlaceDelete::Plans(std::span<const VersionedDeletion> batch, const Text& doing) {
  std::vector<const RowVersion*> kept, rows;
  for (const VersionedDeletion& d : batch) {
    kept.push_back(&d.kept);
    rows.push_back(&d.row);
  }
  std::vector<Text> plans;
  for (const auto& [statement, versions] : {std::pair{kept_, kept}, std::pair{delete_, rows}}) {
    for (const auto& [tableoid, group] : ByTable(versions)) {
      pg::Result plan = connection_.Exec("EXPLAIN " + statement, doing, Parameters(group));
      Text text;
      for (int row = 0; row < PQntuples(plan.get()); ++row) text += Text(PQgetvalue(plan.get(), row, 0)) + "\n";
      plans.push_back(text);
    }
  }
  return plans;
}

}  // namespace pg

#include "engine/postgres/PgPlaceDelete.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "engine/StepClock.h"

namespace pg {

namespace {

/// A row's place with the table that holds it: unique among all rows.
using TablePlace = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>;
TablePlace TablePlaceOf(const RowVersion& v) { return {v.tableoid, v.block, v.offset}; }

/// What a row found at a place must be, and whose it is: the row read
/// there, in the version read, for the deletion at `index` of the batch.
struct Expected {
  TablePlace tablePlace;
  std::int64_t rowId;
  std::uint32_t xmin;
  size_t index;
  bool operator<(const Expected& other) const { return tablePlace < other.tablePlace; }
};

/// The rows expected at their places, sorted by place to be looked up.
class ExpectedRows {
 public:
  void Add(const RowVersion& v, std::int64_t rowId, size_t index) {
    rows_.push_back({TablePlaceOf(v), rowId, v.xmin, index});
  }
  void Sort() { std::sort(rows_.begin(), rows_.end()); }
  /// The row expected at the place the row `row` of `result` (the place
  /// columns, then the identity) was found at, in the table `tableoid`, if
  /// it is that row in that version; else null.
  const Expected* Match(const PGresult* result, int row, std::uint32_t tableoid) const {
    constexpr int kPlace = 0, kXmin = 1, kIdentity = PgPlaceDelete::Leading();
    auto place = ParsePlace(PQgetvalue(result, row, kPlace));
    if (!place) return nullptr;
    const TablePlace tablePlace{tableoid, place->block, place->offset};
    const auto found = std::lower_bound(rows_.begin(), rows_.end(), Expected{tablePlace, 0, 0, 0});
    if (found == rows_.end() || found->tablePlace != tablePlace) return nullptr;
    std::uint32_t xmin = 0;
    std::int64_t rowId = 0;
    const char* x = PQgetvalue(result, row, kXmin);
    const char* id = PQgetvalue(result, row, kIdentity);
    std::from_chars(x, x + PQgetlength(result, row, kXmin), xmin);
    std::from_chars(id, id + PQgetlength(result, row, kIdentity), rowId);
    return xmin == found->xmin && rowId == found->rowId ? &*found : nullptr;
  }

 private:
  std::vector<Expected> rows_;
};

/// `versions` grouped by the table that holds them (one group where the
/// table has no partitions or children: all tableoids are 0 then).
std::map<std::uint32_t, std::vector<const RowVersion*>> ByTable(const std::vector<const RowVersion*>& versions) {
  std::map<std::uint32_t, std::vector<const RowVersion*>> groups;
  for (const RowVersion* v : versions) groups[v->tableoid].push_back(v);
  return groups;
}

/// The rows a batch repeats, each once (the batch comes by the row
/// repeated), and what must be found at their places.
struct KeptRows {
  ExpectedRows expected;
  std::vector<const RowVersion*> versions;
  /// The index in the batch of the first deletion of each.
  std::vector<size_t> firsts;

  /// Marks in `found`, at the first deletion of each, the rows repeated
  /// that `result` found as read in the table `tableoid`.
  void Found(const PGresult* result, std::uint32_t tableoid, std::vector<bool>& found) const {
    for (int row = 0; row < PQntuples(result); ++row)
      if (const Expected* kept = expected.Match(result, row, tableoid)) found[kept->index] = true;
  }
};

KeptRows KeptOf(std::span<const VersionedDeletion> batch) {
  KeptRows kept;
  for (size_t i = 0; i < batch.size(); ++i) {
    const VersionedDeletion& d = batch[i];
    if (d.keptRowId == d.rowId || !d.kept.Known() || !d.row.Known()) continue;
    if (!kept.versions.empty() && kept.versions.back()->SamePlace(d.kept)) continue;
    kept.expected.Add(d.kept, d.keptRowId, i);
    kept.versions.push_back(&d.kept);
    kept.firsts.push_back(i);
  }
  kept.expected.Sort();
  return kept;
}

}  // namespace

PgPlaceDelete::PgPlaceDelete(Connection& connection, const PgDeletePlan& plan)
    : connection_(connection), table_(plan.Table()) {
  Text leading;
  for (std::string_view column : PgDeletePlan::kPlaceColumns) leading += "t." + Text(column) + ", ";
  // Only the table's own scan by place: a TID scan over the list, whatever
  // the server's statistics say (the transaction turns sequential scans
  // off), and with the table that holds the row where places repeat across
  // partitions.
  const Text where = Text(" WHERE t.ctid = ANY($1::tid[])") + (table_.hasChildren ? " AND t.tableoid = $2::oid" : "");
  kept_ = kOnPrimary + ("SELECT " + leading + "t." + plan.Key()) + " FROM " + table_.sqlName + " t" + where +
          (plan.LockKept() ? " FOR SHARE" : "");
  delete_ =
      "DELETE FROM " + table_.sqlName + " t" + where + plan.Unreferenced() + " RETURNING " + leading + plan.Returned();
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

std::vector<bool> PgPlaceDelete::FindKept(std::span<const VersionedDeletion> batch, const Text& doing) {
  const KeptRows kept = KeptOf(batch);
  std::vector<bool> keptFound(batch.size());
  for (const auto& [tableoid, group] : ByTable(kept.versions))
    kept.Found(connection_.Exec(kept_, doing, Parameters(group)).get(), tableoid, keptFound);
  return keptFound;
}

PgPlaceDelete::Done PgPlaceDelete::Delete(std::span<const VersionedDeletion> batch, const Text& doing, bool together) {
  Done done;
  const KeptRows kept = KeptOf(batch);
  // Together, every row repeated is taken as found, and checked once the
  // answers come.
  std::vector<bool> keptFound(batch.size());
  if (together) {
    for (size_t index : kept.firsts) keptFound[index] = true;
  } else {
    StepTimer finding("batch: kept rows found and locked by place");
    keptFound = FindKept(batch, doing);
  }
  const StepTimer deleting(together ? "batch: kept rows locked and rows deleted by place, together"
                                    : "batch: deleted by place");
  // The rows whose repeated row is as it was read, deleted by place.
  ExpectedRows rowExpected;
  std::vector<const RowVersion*> rowVersions;
  std::vector<bool> deleted(batch.size());
  std::vector<bool> tried(batch.size());
  bool keptOk = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    const VersionedDeletion& d = batch[i];
    // The first deletion of each row repeated carries whether it was found.
    if (i == 0 || !batch[i - 1].kept.SamePlace(d.kept)) keptOk = keptFound[i];
    if (d.keptRowId == d.rowId || !d.row.Known() || !keptOk) continue;
    rowExpected.Add(d.row, d.rowId, i);
    rowVersions.push_back(&d.row);
    tried[i] = true;
  }
  rowExpected.Sort();
  const auto rowGroups = ByTable(rowVersions);
  std::vector<pg::Result> answers;
  if (together) {
    // The lock first, then the deletions, in one round trip: the server
    // runs them in this order, so each row repeated is locked before its
    // repeats go, as when the deletions wait for the lock's answer.
    const auto keptGroups = ByTable(kept.versions);
    std::vector<Statement> statements;
    for (const auto& [tableoid, group] : keptGroups) statements.push_back({kept_, Parameters(group)});
    for (const auto& [tableoid, group] : rowGroups) statements.push_back({delete_, Parameters(group)});
    answers = connection_.ExecTogether(statements, doing);
    std::vector<bool> found(batch.size());
    size_t answer = 0;
    for (const auto& [tableoid, group] : keptGroups) kept.Found(answers[answer++].get(), tableoid, found);
    if (found != keptFound) {
      done.stepwise = true;
      return done;
    }
    answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(keptGroups.size()));
  }
  size_t answer = 0;
  for (const auto& [tableoid, group] : rowGroups) {
    pg::Result gone = together ? std::move(answers[answer++]) : connection_.Exec(delete_, doing, Parameters(group));
    for (int row = 0; row < PQntuples(gone.get()); ++row) {
      const Expected* expected = rowExpected.Match(gone.get(), row, tableoid);
      if (!expected || deleted[expected->index]) {
        done.moved = true;
        return done;
      }
      deleted[expected->index] = true;
    }
    done.deleted.push_back(std::move(gone));
  }
  // Rows not found at their place as read: changed, deleted, moved or
  // referred to since; and those whose repeated row was not found so.
  for (size_t i = 0; i < batch.size(); ++i)
    if (!deleted[i]) (tried[i] ? done.tried : done.left).push_back(batch[i]);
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

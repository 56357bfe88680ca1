// The server engine's deletions by place: each row, and the row it repeats,
// found again by its place and held to the version read. What changed
// between the read and the deletions (a colleague's update, a table
// rewritten, a place that repeats across partitions) must come out as the
// check by identity and values alone makes it, and the statements' plans
// must find rows by place whatever the server's statistics say.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/AddRemove.h"
#include "engine/postgres/PgDatabase.h"
#include "engine/postgres/PgEngine.h"
#include "engine/postgres/PgRecordset.h"
#include "tests/support/Expect.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestDatabase.h"

namespace {

constexpr const char* kQuery = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

/// The row identities a journal was given, and each row's values (but the
/// identity that leads them) as psql shows a row: "1|A|p|1|n1".
class RecordingJournal : public DeletionJournal {
 public:
  void Start(const Text&, const std::vector<Text>&, const Text&) override {}
  void Add(const std::vector<DbValue>& row) override {
    const std::int64_t id = std::get<std::int64_t>(row.at(0));
    ids.insert(id);
    std::string shown;
    for (size_t i = 1; i < row.size(); ++i) {
      if (i > 1) shown += '|';
      if (const auto* text = std::get_if<Text>(&row[i]))
        shown += *text;
      else if (const auto* number = std::get_if<std::int64_t>(&row[i]))
        shown += std::to_string(*number);
      else
        shown += std::holds_alternative<std::monostate>(row[i]) ? "NULL" : "?";
    }
    rows[id] = shown;
  }
  void Sync() override {}
  std::set<std::int64_t> ids;
  std::map<std::int64_t, std::string> rows;
};

/// What a pass did: its counts, the rows left and the rows journalled, with
/// each journalled row's values and the values that row held when the
/// deletions began.
struct Outcome {
  std::int64_t deleted = 0;
  std::int64_t leftChanged = 0;
  std::vector<std::string> left;
  std::set<std::int64_t> journalled;
  std::map<std::int64_t, std::string> journalledRows;
  std::map<std::int64_t, std::string> rowsAtDeletion;
};

class PgPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER(cluster_);
    Reset();
  }
  void Reset() {
    cluster_.Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public; GRANT USAGE ON SCHEMA public TO PUBLIC");
  }
  std::vector<std::string> Ids() { return cluster_.Rows("SELECT ID FROM rPaper2Press ORDER BY 1"); }
  /// The rows a pass should leave: the first of each triple by ID.
  std::vector<std::string> FirstOfEachTriple() {
    return cluster_.Rows(
        "SELECT min(ID) FROM rPaper2Press GROUP BY PressName, PaperName, PaperSize HAVING count(*) > 0 "
        "UNION SELECT ID FROM rPaper2Press WHERE PressName IS NULL OR PaperName IS NULL OR PaperSize IS NULL "
        "ORDER BY 1");
  }

  /// Runs the pass over rPaper2Press, finding rows by place or not; runs
  /// `meanwhile` after the table was read and walked, before any deletion.
  Outcome Pass(bool byPlace, const std::function<void()>& meanwhile = {}) {
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    RecordingJournal journal;
    RecordsetOptions options;
    int checkpoints = 0;
    std::map<std::int64_t, std::string> rowsAtDeletion;
    // The first checkpoint comes before the read, the second before the
    // first transaction of deletions.
    options.checkpoint = [&] {
      if (++checkpoints != 2) return;
      if (meanwhile) meanwhile();
      for (const std::string& row : cluster_.Rows("SELECT * FROM rPaper2Press"))
        rowsAtDeletion[std::stoll(row.substr(0, row.find('|')))] = row;
    };
    options.journal = &journal;
    auto rs = std::dynamic_pointer_cast<pg::PgRecordset>(db->OpenRecordset(kQuery, options));
    EXPECT_TRUE(rs);
    if (!rs) return {};
    pg::PgRecordset::Limits limits;
    limits.byPlace = byPlace;
    limits.maxBatchRows = 40;  // several transactions
    rs->SetLimits(limits);
    AddRemove::WalkRepeats(*rs, [&] { rs->Delete(); });
    const CursorCounts counts = rs->Counts();
    rs.reset();
    return {counts.deleted, counts.leftChanged, Ids(), journal.ids, journal.rows, rowsAtDeletion};
  }

  PgCluster& cluster_ = SharedCluster();
};

TEST_F(PgPlaceTest, AColleaguesChangeBetweenTheReadAndTheDeletionsComesOutAsTheCheckByValuesMakesIt) {
  // Kept: 1 (A), 4 (B), 6 (C), 8 (D); repeats: 2, 3, 5, 7, 9.
  const std::string rows =
      "INSERT INTO rPaper2Press VALUES (1, 'A', 'p', '1', 'n1'), (2, 'A', 'p', '1', 'n2'), (3, 'A', 'p', '1', 'n3'), "
      "(4, 'B', 'p', '1', 'n4'), (5, 'B', 'p', '1', 'n5'), (6, 'C', 'p', '1', 'n6'), (7, 'C', 'p', '1', 'n7'), "
      "(8, 'D', 'p', '1', 'n8'), (9, 'D', 'p', '1', 'n9')";
  struct Case {
    const char* what;
    std::vector<std::string> colleague;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {"1", "4", "6", "8"}},
      {"a repeat's note", {"UPDATE rPaper2Press SET Note = 'x' WHERE ID = 2"}, {"1", "4", "6", "8"}},
      {"a repeated row's note", {"UPDATE rPaper2Press SET Note = 'x' WHERE ID = 4"}, {"1", "4", "6", "8"}},
      {"a repeat's note, then back",
       {"UPDATE rPaper2Press SET Note = 'x' WHERE ID = 5", "UPDATE rPaper2Press SET Note = 'n5' WHERE ID = 5"},
       {"1", "4", "6", "8"}},
      {"a repeated row's size", {"UPDATE rPaper2Press SET PaperSize = '2' WHERE ID = 6"}, {"1", "4", "6", "7", "8"}},
      {"a repeat's size", {"UPDATE rPaper2Press SET PaperSize = '2' WHERE ID = 9"}, {"1", "4", "6", "8", "9"}},
      {"a repeated row deleted", {"DELETE FROM rPaper2Press WHERE ID = 1"}, {"2", "3", "4", "6", "8"}},
      {"a repeat deleted", {"DELETE FROM rPaper2Press WHERE ID = 3"}, {"1", "4", "6", "8"}},
      {"a repeated row deleted and its values inserted again with its ID",
       {"DELETE FROM rPaper2Press WHERE ID = 8", "INSERT INTO rPaper2Press VALUES (8, 'D', 'p', '1', 'n8')"},
       {"1", "4", "6", "8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcomes[2];
    for (const bool byPlace : {false, true}) {
      Reset();
      cluster_.Exec(kPairingsTable);
      cluster_.Exec(rows);
      outcomes[byPlace] = Pass(byPlace, [&] {
        for (const std::string& sql : c.colleague) cluster_.Exec(sql);
      });
    }
    EXPECT_EQ(outcomes[true].left, c.left);
    EXPECT_EQ(outcomes[true].left, outcomes[false].left);
    EXPECT_EQ(outcomes[true].deleted, outcomes[false].deleted);
    EXPECT_EQ(outcomes[true].leftChanged, outcomes[false].leftChanged);
    EXPECT_EQ(outcomes[true].journalled, outcomes[false].journalled);
    EXPECT_EQ(static_cast<std::int64_t>(outcomes[true].journalled.size()), outcomes[true].deleted);
    // Each row goes to the restore file as it was deleted, whether found by
    // its place (its values as read) or by identity after a change (its
    // values as changed).
    for (const bool byPlace : {false, true})
      for (const auto& [id, row] : outcomes[byPlace].journalledRows)
        EXPECT_EQ(row, outcomes[byPlace].rowsAtDeletion.at(id)) << (byPlace ? "by place" : "by identity");
  }
}

TEST_F(PgPlaceTest, ATableRewrittenBetweenTheReadAndTheDeletionsLosesNoRowThatIsNotARepeat) {
  // Rows deleted before the read leave gaps; VACUUM FULL or CLUSTER after
  // it closes them, so that nearly every row lies at another place, and
  // many places now hold rows to keep, with the xmin they had.
  for (const char* rewrite : {"VACUUM FULL rPaper2Press", "CLUSTER rPaper2Press USING rpaper2press_pkey"}) {
    SCOPED_TRACE(rewrite);
    Reset();
    cluster_.Exec(kPairingsTable);
    cluster_.Exec(
        "INSERT INTO rPaper2Press SELECT g, 'P' || (g * 7919 % 97), 'p', '1', 'n' || g "
        "FROM generate_series(1, 3000) g");
    cluster_.Exec("DELETE FROM rPaper2Press WHERE ID % 5 = 0");
    const std::vector<std::string> expected = FirstOfEachTriple();
    const std::string lastPlace = "SELECT ctid FROM rPaper2Press WHERE ID = 2999";
    const std::vector<std::string> before = cluster_.Rows(lastPlace);
    const Outcome outcome = Pass(true, [&] { cluster_.Exec(rewrite); });
    EXPECT_NE(cluster_.Rows(lastPlace), before) << "the rewrite moved no row";
    EXPECT_EQ(outcome.left, expected);
    EXPECT_EQ(outcome.deleted, 2400 - static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(static_cast<std::int64_t>(outcome.journalled.size()), outcome.deleted);
  }
}

TEST_F(PgPlaceTest, PlacesThatRepeatAcrossPartitionsOrChildrenDeleteOnlyTheRowsRead) {
  // Each part's rows lie at (0,1), (0,2), (0,3): 101 (to delete) lies in
  // `high` where 1 (to keep) lies in `low`, and 3 in `low` where 103 in `high`.
  struct Case {
    const char* what;
    std::vector<std::string> schema;
  };
  const std::vector<Case> cases = {
      {"partitions",
       {"CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, "
        "Note TEXT) PARTITION BY RANGE (ID)",
        "CREATE TABLE low PARTITION OF rPaper2Press FOR VALUES FROM (1) TO (100)",
        "CREATE TABLE high PARTITION OF rPaper2Press FOR VALUES FROM (100) TO (200)"}},
      {"children",
       {std::string(kPairingsTable), "CREATE TABLE low () INHERITS (rPaper2Press)",
        "CREATE TABLE high () INHERITS (rPaper2Press)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool byPlace : {false, true}) {
      SCOPED_TRACE(byPlace ? "by place" : "by identity");
      Reset();
      for (const std::string& sql : c.schema) cluster_.Exec(sql);
      cluster_.Exec("INSERT INTO low VALUES (1, 'A', 'p', '1'), (2, 'B', 'p', '1'), (3, 'A', 'p', '1')");
      cluster_.Exec("INSERT INTO high VALUES (101, 'B', 'p', '1'), (102, 'C', 'p', '1'), (103, 'C', 'p', '1')");
      EXPECT_EQ(cluster_.Rows("SELECT ctid FROM low ORDER BY ID"), cluster_.Rows("SELECT ctid FROM high ORDER BY ID"));
      const Outcome outcome = Pass(byPlace);
      EXPECT_EQ(outcome.left, (std::vector<std::string>{"1", "2", "102"}));
      EXPECT_EQ(outcome.deleted, 3);
      EXPECT_EQ(outcome.journalled, (std::set<std::int64_t>{3, 101, 103}));
    }
  }
}

TEST_F(PgPlaceTest, FindsRowsByPlaceWhateverTheStatisticsSay) {
  // The server plans each batch's statements by what it believes of the
  // table: here it has no statistics at all, or statistics of when the
  // table held ten rows. Either way each statement must find its rows by a
  // TID scan over its list, never by reading the table or by a loop over
  // the list.
  for (const char* statistics : {"missing", "stale"}) {
    SCOPED_TRACE(statistics);
    Reset();
    cluster_.Exec(std::string(kPairingsTable) + " WITH (autovacuum_enabled = false)");
    if (std::string(statistics) == "stale") {
      cluster_.Exec("INSERT INTO rPaper2Press SELECT g, 'P', 'p', '1' FROM generate_series(1, 10) g");
      cluster_.Exec("ANALYZE rPaper2Press");
    }
    cluster_.Exec(
        "INSERT INTO rPaper2Press SELECT g, 'P' || (g % 1000), 'p', '1' FROM generate_series(11, 60000) g");
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    auto rs = std::dynamic_pointer_cast<pg::PgRecordset>(db->OpenRecordset(kQuery));
    ASSERT_TRUE(rs);
    // A batch as large as a transaction takes: every later row of a triple
    // with the first of its triple.
    std::vector<pg::VersionedDeletion> batch;
    for (const std::string& row : cluster_.Rows(
             "SELECT r.ID, r.ctid, r.xmin, k.ID, k.ctid, k.xmin FROM rPaper2Press r JOIN rPaper2Press k "
             "ON k.ID = r.ID % 1000 + 1000 WHERE r.ID > 2000 ORDER BY r.ID LIMIT 20000")) {
      std::vector<std::string> f;
      for (size_t start = 0, bar;; start = bar + 1) {
        bar = row.find('|', start);
        f.push_back(row.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
      }
      pg::VersionedDeletion d;
      d.rowId = std::stoll(f[0]);
      d.row = pg::ParsePlace(f[1]).value();
      d.row.xmin = static_cast<std::uint32_t>(std::stoul(f[2]));
      d.keptRowId = std::stoll(f[3]);
      d.kept = pg::ParsePlace(f[4]).value();
      d.kept.xmin = static_cast<std::uint32_t>(std::stoul(f[5]));
      batch.push_back(d);
    }
    ASSERT_EQ(batch.size(), 20000u);
    const std::vector<Text> plans = rs->Plans(batch);
    ASSERT_EQ(plans.size(), 2u);
    for (const Text& plan : plans) {
      EXPECT_TRUE(Contains(plan, "Tid Scan")) << plan;
      EXPECT_FALSE(Contains(plan, "Seq Scan")) << plan;
      EXPECT_FALSE(Contains(plan, "Nested Loop")) << plan;
    }
    // Planning them changed nothing.
    EXPECT_EQ(cluster_.Rows("SELECT count(*) FROM rPaper2Press"),
              std::vector<std::string>{statistics == std::string("stale") ? "60000" : "59990"});
  }
}

}  // namespace

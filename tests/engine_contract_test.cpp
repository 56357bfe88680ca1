// What every engine behind the engine interface must do, run against each:
// the SQLite file and a PostgreSQL server (a private cluster of the tests'
// own). The same statements set up both; each engine names only what its
// SQL says differently (a trigger, a lock that proves none is held).
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/AddRemove.h"
#include "engine/postgres/PgEngine.h"
#include "engine/postgres/PgRecordset.h"
#include "engine/sqlite/SqliteEngine.h"
#include "engine/sqlite/SqliteRecordset.h"
#include "tests/support/Expect.h"
#include "tests/support/PgCluster.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

constexpr const char* kQuery = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

/// One engine with a database of its own, and the tests' own connection to it.
class Backend {
 public:
  virtual ~Backend() = default;
  /// Runs setup statements (the same SQL for every engine unless said).
  virtual void Exec(const std::string& sql) = 0;
  virtual std::vector<std::string> Rows(const std::string& sql) = 0;
  /// Opens the database through the engine under test.
  virtual std::shared_ptr<Database> Open() = 0;
  /// A rule that refuses to delete the row with ID `id`.
  virtual std::string RefuseDeleting(int id) = 0;
  /// Takes and gives back the strongest lock on the table at once, failing
  /// the test if any is held.
  virtual void ProveNoLockHeld() = 0;
  /// The [Data] lines of a settings file that point the program here.
  virtual std::string Settings() = 0;
  /// A colleague's write while the program runs: waits for locks as the
  /// suite's programs do, and fails the test if it cannot be made.
  virtual void ColleagueWrites(const std::string& sql) = 0;
  /// Whether the test can run here, and why not.
  virtual std::string Missing() { return ""; }
  /// Makes the deletions of the engine's cursor `rs` wait beyond memory
  /// after `inMemory` of them, and go in transactions of a few each.
  virtual void SmallLimits(Recordset& rs, size_t inMemory) = 0;
};

class SqliteBackend : public Backend {
 public:
  SqliteBackend() { CreateMainDatabase(path_, {}); }
  void Exec(const std::string& sql) override { TestDatabase(path_).Exec(sql); }
  std::vector<std::string> Rows(const std::string& sql) override { return TestDatabase(path_).Rows(sql); }
  std::shared_ptr<Database> Open() override { return engine_.OpenDatabase(path_); }
  std::string RefuseDeleting(int id) override {
    return "CREATE TRIGGER refuse BEFORE DELETE ON rPaper2Press WHEN old.ID = " + std::to_string(id) +
           " BEGIN SELECT RAISE(ABORT, 'row is booked'); END";
  }
  std::string Settings() override { return "Path=" + dir_.Path().string() + "\n"; }
  void ColleagueWrites(const std::string& sql) override {
    TestDatabase colleague(path_);
    sqlite3_busy_timeout(colleague.Handle(), 10000);
    colleague.Exec(sql);
  }
  void SmallLimits(Recordset& rs, size_t inMemory) override {
    auto& cursor = dynamic_cast<sqlite::SqliteRecordset&>(rs);
    sqlite::SqliteRecordset::Limits limits;
    limits.maxInMemory = inMemory;
    limits.maxLock = std::chrono::microseconds(1);  // a few deletions per transaction
    limits.minGap = std::chrono::milliseconds(0);
    cursor.SetLimits(limits);
  }
  void ProveNoLockHeld() override {
    TestDatabase colleague(path_);  // no busy timeout: a held lock fails at once
    EXPECT_EQ(colleague.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK) << "a lock is held between calls";
  }

 private:
  TempDir dir_;
  std::string path_ = dir_ / "CVNdata.MDB";
  sqlite::SqliteEngine engine_;
};

class PgBackend : public Backend {
 public:
  PgBackend() : cluster_(SharedCluster()) {
    if (!cluster_.Available()) return;
    cluster_.Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public; " + std::string(kPairingsTable));
  }
  void Exec(const std::string& sql) override { cluster_.Exec(sql); }
  std::vector<std::string> Rows(const std::string& sql) override { return cluster_.Rows(sql); }
  std::shared_ptr<Database> Open() override {
    return ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
  }
  std::string RefuseDeleting(int id) override {
    return "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF old.ID = " +
           std::to_string(id) +
           " THEN RAISE EXCEPTION 'row is booked'; END IF; RETURN old; END $$; "
           "CREATE TRIGGER refuse BEFORE DELETE ON rPaper2Press FOR EACH ROW EXECUTE FUNCTION refuse()";
  }
  void SmallLimits(Recordset& rs, size_t inMemory) override {
    auto& cursor = dynamic_cast<pg::PgRecordset&>(rs);
    pg::PgRecordset::Limits limits;
    limits.maxBatchRows = 3;
    cursor.SetLimits(limits);
    cursor.SetWaitingInMemory(inMemory);
  }
  void ProveNoLockHeld() override {
    PgSession colleague(cluster_.Uri());
    EXPECT_NO_THROW(colleague.Exec("BEGIN; LOCK TABLE rPaper2Press IN ACCESS EXCLUSIVE MODE NOWAIT; COMMIT"))
        << "a lock is held between calls";
  }
  std::string Settings() override { return "Server=" + cluster_.Uri() + "\n"; }
  void ColleagueWrites(const std::string& sql) override { cluster_.Exec("SET lock_timeout = '10s'; " + sql); }
  std::string Missing() override { return cluster_.Available() ? "" : cluster_.Missing(); }

 private:
  PgCluster& cluster_;
};

using MakeBackend = std::unique_ptr<Backend> (*)();

struct EngineCase {
  const char* name;
  MakeBackend make;
};

class EngineContract : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    if (const std::string missing = backend_->Missing(); !missing.empty()) {
      if (getenv("CI")) FAIL() << "this engine cannot be tested in CI: " << missing;
      GTEST_SKIP() << missing;
    }
  }
  /// Inserts rows given as "ID, press, paper, size" SQL values.
  void Insert(const std::vector<std::string>& rows) {
    for (const auto& row : rows)
      backend_->Exec("INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES (" + row + ")");
  }
  std::vector<std::string> Ids() { return backend_->Rows("SELECT ID FROM rPaper2Press ORDER BY ID"); }
  static std::vector<std::string> Walk(Recordset& rs) {
    std::vector<std::string> ids;
    for (; !rs.Eof(); rs.MoveNext()) ids.push_back(DescribeValue(rs.RowIdentity()));
    return ids;
  }
  /// The pass's own walk over `rs`, deleting every repeat.
  static void DeleteRepeats(Recordset& rs) {
    AddRemove::WalkRepeats(rs, [&] { rs.Delete(); });
  }
  std::unique_ptr<Backend> backend_;
};

TEST_P(EngineContract, WalksInTheDatabasesOrderWithExactRepeatsTogetherThenByRowIdentity) {
  Insert({"7, 'B', 'p', '1'", "3, 'B', 'p', '1'", "5, 'A', 'q', '2'", "4, 'B', 'p', '1'", "1, 'a', 'p', '1'",
          "2, 'A', 'q', '10'", "6, 'A', 'p', '9'"});
  auto db = backend_->Open();
  auto rs = db->OpenRecordset(kQuery);
  EXPECT_EQ(Walk(*rs), (std::vector<std::string>{"6", "2", "5", "3", "4", "7", "1"}));
  EXPECT_EQ(rs->Counts().rowsRead, 7);
}

TEST_P(EngineContract, GivesEveryColumnOfTheCurrentRowByNameInAnyLetterCase) {
  backend_->Exec("INSERT INTO rPaper2Press VALUES (1, 'A', 'p', '1', 'first note'), (2, 'B', 'p', '1', NULL)");
  auto db = backend_->Open();
  auto rs = db->OpenRecordset(kQuery);
  // Places resolved once serve every row.
  const int notePlace = rs->FieldNumber("note");
  const int pressPlace = rs->FieldNumber("PRESSNAME");
  // A column the query does not have: the same kind on every engine.
  for (const auto& lookUp :
       std::vector<std::function<void()>>{[&] { rs->FieldNumber("NoSuchColumn"); }, [&] { rs->Fields("NoSuchColumn"); },
                                          [&] { rs->Fields(notePlace + 100); }}) {
    const Caught caught = CaughtFailure(lookUp);
    EXPECT_EQ(caught.kind, FailureKind::NoSuchField) << caught.description;
  }
  for (const char* id : {"1", "2"}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(rs->Eof());
    EXPECT_EQ(DescribeValue(rs->Fields("id").Value), id);
    EXPECT_EQ(DescribeValue(rs->Fields("NOTE").Value), id[0] == '1' ? "first note" : "NULL");
    EXPECT_EQ(DescribeValue(rs->Fields("pressname").Value), id[0] == '1' ? "A" : "B");
    EXPECT_EQ(DescribeValue(rs->Fields(notePlace).Value), id[0] == '1' ? "first note" : "NULL");
    EXPECT_EQ(DescribeValue(rs->Fields(pressPlace).Value), id[0] == '1' ? "A" : "B");
    rs->MoveNext();
  }
  EXPECT_TRUE(rs->Eof());
}

TEST_P(EngineContract, RaisesWhereNoRowIsThereToRead) {
  Insert({"1, 'A', 'p', '1'", "2, 'A', 'p', '1'", "3, 'B', 'p', '1'"});
  auto db = backend_->Open();
  auto rs = db->OpenRecordset(kQuery);
  auto kindOf = [](const std::function<void()>& call) { return CaughtFailure(call).kind; };
  // A row this cursor deleted: its identity stays, its values do not.
  rs->MoveNext();
  rs->Delete();
  EXPECT_EQ(DescribeValue(rs->RowIdentity()), "2");
  EXPECT_EQ(kindOf([&] { rs->Fields("PressName"); }), FailureKind::CurrentRowDeleted);
  EXPECT_EQ(kindOf([&] { rs->Delete(); }), FailureKind::CurrentRowDeleted);
  rs->MoveNext();
  // A row another program deleted: the values it was ordered by as read,
  // and no other.
  backend_->ColleagueWrites("DELETE FROM rPaper2Press WHERE ID = 3");
  EXPECT_EQ(DescribeValue(rs->RowIdentity()), "3");
  EXPECT_EQ(DescribeValue(rs->Fields("PressName").Value), "B");
  EXPECT_EQ(kindOf([&] { rs->Fields("Note"); }), FailureKind::CurrentRowDeleted);
  rs->MoveNext();
  // Past the last row.
  ASSERT_TRUE(rs->Eof());
  EXPECT_EQ(kindOf([&] { rs->Fields("PressName"); }), FailureKind::NoCurrentRow);
  EXPECT_EQ(kindOf([&] { rs->RowIdentity(); }), FailureKind::NoCurrentRow);
  EXPECT_EQ(kindOf([&] { rs->Delete(); }), FailureKind::NoCurrentRow);
  EXPECT_EQ(kindOf([&] { rs->MoveNext(); }), FailureKind::NoCurrentRow);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1"}));
}

TEST_P(EngineContract, DeletesOnlyExactRepeats) {
  // Letter case, trailing spaces and nulls make rows different.
  Insert({"1, 'Heidelberg', 'Gloss', 'A4'", "2, 'Heidelberg', 'Gloss', 'A4'", "3, 'HEIDELBERG', 'Gloss', 'A4'",
          "4, 'Heidelberg ', 'Gloss', 'A4'", "5, 'Heidelberg', 'Gloss', 'A4'", "6, 'Komori', 'Matt', NULL",
          "7, 'Komori', 'Matt', NULL", "8, 'Heidelberg', 'gloss', 'A4'"});
  {
    auto db = backend_->Open();
    auto rs = db->OpenRecordset(kQuery);
    DeleteRepeats(*rs);
    EXPECT_EQ(rs->Counts().deleted, 2);
    EXPECT_EQ(rs->Counts().deletesMade, 2);
  }
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "3", "4", "6", "7", "8"}));
}

TEST_P(EngineContract, ChecksEachDeletionAgainstTheTableAsItIsThen) {
  // 1 kept, 2 its repeat; 3 kept, 4 its repeat; 5 kept, 6 its repeat.
  Insert({"1, 'A', 'p', '1'", "2, 'A', 'p', '1'", "3, 'B', 'p', '1'", "4, 'B', 'p', '1'", "5, 'C', 'p', '1'",
          "6, 'C', 'p', '1'"});
  auto db = backend_->Open();
  auto rs = db->OpenRecordset(kQuery);
  std::vector<DbValue> key;
  for (int row = 0; !rs->Eof(); ++row) {
    const DbValue press = rs->Fields("PressName").Value;
    if (!key.empty() && SameValue(press, key[0])) {
      rs->Delete();
    } else {
      key = {press};
    }
    if (row == 5) {
      // A colleague changes the row that 2 repeats and deletes the one
      // that 4 repeats before the deletions are applied.
      backend_->Exec("UPDATE rPaper2Press SET PaperSize = '2' WHERE ID = 1");
      backend_->Exec("DELETE FROM rPaper2Press WHERE ID = 3");
    }
    rs->MoveNext();
  }
  EXPECT_EQ(rs->Counts().deleted, 1);
  EXPECT_EQ(rs->Counts().leftChanged, 2);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "4", "5"}));
}

TEST_P(EngineContract, KeepsRowsThatOtherTablesReferTo) {
  Insert({"1, 'A', 'p', '1'", "2, 'A', 'p', '1'", "3, 'A', 'p', '1'"});
  backend_->Exec("CREATE TABLE jobs (JobID INTEGER PRIMARY KEY, PairingID INTEGER REFERENCES rPaper2Press (ID))");
  backend_->Exec("INSERT INTO jobs VALUES (10, 2)");
  auto db = backend_->Open();
  auto rs = db->OpenRecordset(kQuery);
  DeleteRepeats(*rs);
  EXPECT_EQ(rs->Counts().deleted, 1);
  EXPECT_EQ(rs->Counts().leftReferenced, 1);
  EXPECT_EQ(rs->Counts().leftReferencedBy, (std::map<Text, std::int64_t>{{"jobs", 1}}));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2"}));
}

TEST_P(EngineContract, HoldsNoLockBetweenCalls) {
  Insert({"1, 'A', 'p', '1'", "2, 'A', 'p', '1'", "3, 'B', 'p', '1'", "4, 'B', 'p', '1'"});
  auto db = backend_->Open();
  auto rs = db->OpenRecordset(kQuery);
  backend_->ProveNoLockHeld();
  rs->MoveNext();
  rs->Delete();
  backend_->ProveNoLockHeld();
  rs->MoveNext();
  backend_->ProveNoLockHeld();
}

TEST_P(EngineContract, ARefusedDeletionEndsThePassWithThoseBeforeItCommitted) {
  Insert({"1, 'A', 'p', '1'", "2, 'A', 'p', '1'", "3, 'B', 'p', '1'", "4, 'B', 'p', '1'", "5, 'C', 'p', '1'",
          "6, 'C', 'p', '1'"});
  backend_->Exec(backend_->RefuseDeleting(4));
  auto db = backend_->Open();
  auto rs = db->OpenRecordset(kQuery);
  const std::string failure = FailureOf([&] { DeleteRepeats(*rs); });
  EXPECT_TRUE(Contains(failure, "row is booked")) << failure;
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "3", "4", "5", "6"}));
}

TEST_P(EngineContract, TwoCopiesAtOnceKeepWhatOneWould) {
  Insert({"1, 'A', 'p', '1'", "2, 'A', 'p', '1'", "3, 'A', 'p', '1'", "4, 'B', 'p', '1'", "5, 'B', 'p', '1'"});
  auto first = backend_->Open();
  auto second = backend_->Open();
  auto a = first->OpenRecordset(kQuery);
  auto b = second->OpenRecordset(kQuery);
  DeleteRepeats(*a);
  DeleteRepeats(*b);
  EXPECT_EQ(a->Counts().deleted + b->Counts().deleted, 3);
  EXPECT_EQ(b->Counts().leftChanged, 3) << "the second copy skips what the first deleted";
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "4"}));
}

/// The built program, run on the backend's database.
class ProgramRun {
 public:
  ProgramRun(Backend& backend) {
    WriteFile(SettingsScope::FileFor(files_.config), "[Data]\n" + backend.Settings());
    options.argv = {TWINSWEEP_BINARY};
    options.environment = files_.Environment();
  }
  ProcessOptions options;

 private:
  RunFiles files_;
};

/// 500 triples of 40 rows each, the first of each with the lowest ID.
constexpr const char* kManyRepeats =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
    "INSERT INTO rPaper2Press SELECT i, 'Press ' || (i % 500), 'Paper', 'A4', 'row ' || i FROM n";

TEST_P(EngineContract, KilledAtAnyMomentLeavesOnlyRepeatsGoneAndTheNextRunFinishes) {
  backend_->Exec(kManyRepeats);
  ProgramRun run(*backend_);
  for (const int ms : {30, 120, 400, 900}) {
    SCOPED_TRACE(ms);
    Process process(run.options);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    process.Kill(SIGKILL);
    process.Wait();
    EXPECT_EQ(backend_->Rows("SELECT count(DISTINCT PressName) FROM rPaper2Press"), std::vector<std::string>{"500"});
  }
  const ProcessResult result = RunProcess(run.options, "\n", std::chrono::seconds(240));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(backend_->Rows("SELECT count(*), max(ID) FROM rPaper2Press"), std::vector<std::string>{"500|500"});
}

TEST_P(EngineContract, AColleagueWritingDuringThePassGetsThroughAndIsNotUndone) {
  backend_->Exec(kManyRepeats);
  ProgramRun run(*backend_);
  Process process(run.options);
  // New rows, and changes of rows the run keeps, while it runs: each waits
  // for locks as the suite's programs do, and must get through.
  for (int i = 0; i < 40; ++i) {
    backend_->ColleagueWrites("INSERT INTO rPaper2Press VALUES (" + std::to_string(30000 + i) + ", 'New " +
                              std::to_string(i) + "', 'Paper', 'A4', 'colleague')");
    backend_->ColleagueWrites("UPDATE rPaper2Press SET Note = 'changed' WHERE ID = " + std::to_string(1 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process.Write("\n");
  const ProcessResult result = process.Wait(std::chrono::seconds(240));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(backend_->Rows("SELECT count(*) FROM rPaper2Press WHERE Note = 'colleague' OR Note = 'changed'"),
            std::vector<std::string>{"80"});
  EXPECT_EQ(backend_->Rows("SELECT count(*) FROM rPaper2Press WHERE ID <= 20000"), std::vector<std::string>{"500"});
}

/// The rows a journal was given, in the groups its syncs closed.
class GroupingJournal : public DeletionJournal {
 public:
  void Start(const Text&, const std::vector<Text>&, const Text&) override { ++starts; }
  void Add(const std::vector<DbValue>& row) override {
    open.push_back(std::to_string(std::get<std::int64_t>(row.at(0))));
  }
  void Sync() override {
    for (const std::string& id : open) synced.push_back(id);
    open.clear();
  }
  int starts = 0;
  std::vector<std::string> open;
  std::vector<std::string> synced;
};

TEST_P(EngineContract, TheSharedPassSpillsStopsAndJournalsExactlyTheRowsGone) {
  // 20 triples, in ID order: 3k+1 kept, 3k+2 and 3k+3 its repeats; 40
  // deletions, most waiting beyond memory, a few per transaction.
  constexpr int kTriples = 20;
  struct Case {
    const char* name;
    int refused;         ///< A repeat the database refuses to delete, or 0.
    int stopAtDeleting;  ///< The checkpoint while deleting that stops the pass, or 0.
  };
  const Case cases[] = {
      {"every repeat goes", 0, 0},
      {"a checkpoint stops the pass", 0, 4},
      {"a refusal in the middle", 29, 0},  // last: its rule stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->Exec("DELETE FROM rPaper2Press");
    std::vector<std::string> rows;
    for (int k = 0; k < kTriples; ++k)
      for (int i = 1; i <= 3; ++i)
        rows.push_back(std::to_string(3 * k + i) + ", 'P" + std::to_string(k) + "', 'p', '1'");
    Insert(rows);
    if (c.refused) backend_->Exec(backend_->RefuseDeleting(c.refused));
    GroupingJournal journal;
    RecordsetOptions options;
    options.journal = &journal;
    bool deleting = false;
    int checkpoints = 0;
    options.progress = [&](const CursorProgress& p) {
      deleting = deleting || p.phase == CursorProgress::Phase::Deleting;
    };
    options.checkpoint = [&] {
      if (deleting && c.stopAtDeleting && ++checkpoints == c.stopAtDeleting)
        throw Failure(FailureKind::Interrupted, "stopped");
    };
    CursorCounts counts;
    std::string failure;
    {
      auto db = backend_->Open();
      auto rs = db->OpenRecordset(kQuery, options);
      backend_->SmallLimits(*rs, 7);
      try {
        DeleteRepeats(*rs);
      } catch (const Failure& f) {
        failure = f.Description();
      }
      counts = rs->Counts();
    }
    const std::vector<std::string> left = Ids();
    std::set<int> gone;
    for (int id = 1; id <= 3 * kTriples; ++id)
      if (std::find(left.begin(), left.end(), std::to_string(id)) == left.end()) gone.insert(id);
    // Only repeats went, and those that went are the first in the order of
    // applying (ID order here), none after one that stayed.
    for (const int id : gone) EXPECT_NE(id % 3, 1) << "row " << id << " repeats no row";
    const int repeatsGone = static_cast<int>(gone.size());
    for (int id = 1, seen = 0; id <= 3 * kTriples; ++id) {
      if (id % 3 == 1) continue;
      EXPECT_EQ(gone.contains(id), seen++ < repeatsGone) << "row " << id;
    }
    EXPECT_EQ(counts.deleted, repeatsGone);
    // The restore file holds exactly the rows gone, synced, started once.
    std::set<int> journaled;
    for (const std::string& id : journal.synced) journaled.insert(std::stoi(id));
    EXPECT_EQ(journaled, gone);
    EXPECT_EQ(journal.synced.size(), gone.size()) << "a row went to the restore file twice";
    EXPECT_LE(journal.starts, 1);
    if (c.refused) {
      EXPECT_TRUE(Contains(failure, "row is booked")) << failure;
      EXPECT_EQ(repeatsGone, 18);  // the repeats of the rows 1 to 28
      EXPECT_FALSE(gone.contains(c.refused));
    } else if (c.stopAtDeleting) {
      EXPECT_TRUE(Contains(failure, "stopped")) << failure;
      EXPECT_GT(repeatsGone, 0);
      EXPECT_LT(repeatsGone, 2 * kTriples);
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(repeatsGone, 2 * kTriples);
    }
  }
}

std::unique_ptr<Backend> MakeSqlite() { return std::make_unique<SqliteBackend>(); }
std::unique_ptr<Backend> MakePg() { return std::make_unique<PgBackend>(); }

INSTANTIATE_TEST_SUITE_P(Engines, EngineContract,
                         ::testing::Values(EngineCase{"Sqlite", MakeSqlite}, EngineCase{"PostgreSQL", MakePg}),
                         [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.name); });

}  // namespace

// What the database itself makes of the program's deletions: triggers that
// keep a row (a soft delete), rules that replace or add to deletions on a
// server, and a view or the like in the table's place. On real SQLite files
// and the tests' private PostgreSQL cluster, with the built program run as a
// process where the summary shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/AddRemove.h"
#include "engine/postgres/PgRecordset.h"
#include "tests/support/Expect.h"
#include "tests/support/PgCluster.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

// Ordering by the three columns that make a repeat puts the rows of each triple next to one
// another: rows 1 to 4, then rows 5 and 6.
constexpr const char* kQuery = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

/// Rows 2, 3, 4 repeat row 1, row 6 repeats row 5. Locked 1: the trigger
/// flags the row (an UPDATE) and keeps it; locked 2: it keeps it as it is.
constexpr const char* kRows =
    "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize, Note, Locked) VALUES "
    "(1, 'Heidelberg', 'Gloss', 'A4', 'first', 0), (2, 'Heidelberg', 'Gloss', 'A4', 'flagged', 1), "
    "(3, 'Heidelberg', 'Gloss', 'A4', 'plain', 0), (4, 'Heidelberg', 'Gloss', 'A4', 'held', 2), "
    "(5, 'Komori', 'Matt', 'A3', 'first', 0), (6, 'Komori', 'Matt', 'A3', 'plain', 0)";

// Traced from kRows, rows 1 and 5 are the first of their triples and stay with Gone 0. Row 2 is
// Locked 1, so the trigger sets Gone to 1 and keeps it. Row 4 is Locked 2 and is kept untouched.
// Rows 3 and 6 are deleted.
const std::vector<std::string> kLeftAfterRun = {"1|0", "2|1", "4|0", "5|0"};  // ID|Gone
// The trigger logs every deletion it is asked for, so each repeat (2, 3, 4 and 6) shows once, and
// the firsts (1 and 5) never do. A count above 1 would mean a kept row was asked to go again.
const std::vector<std::string> kLogAfterRun = {"2|1", "3|1", "4|1", "6|1"};   // ID|times asked

/// The row identities a restore file puts back (each row's first value),
/// whichever engine's dialect it is written in.
std::set<std::string> IdsInRestoreFile(const std::filesystem::path& path) {
  // A restore file that is missing reads as an empty stream, so the result is an empty set.
  std::ifstream in(path);
  std::set<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    // This is the last "VALUES (" on the line, so a table or column name that happens to contain
    // those words does not move the start.
    const size_t values = line.rfind("VALUES (");
    // Only lines that begin with INSERT INTO count. Lines that mention "(NEW." are skipped, so an
    // INSERT that refers to NEW values is not taken for a restored row.
    if (line.rfind("INSERT INTO ", 0) != 0 || values == std::string::npos || Contains(line, "(NEW.")) continue;
    // 8 is the length of "VALUES (". For "INSERT INTO t VALUES (3, 'Heidelberg', ...)" the start
    // is the digit 3.
    const size_t start = values + 8;
    // The value ends at the first comma, or at the closing parenthesis when the row has one value.
    // "(3, ..." gives "3".
    ids.insert(line.substr(start, line.find_first_of(",)", start) - start));
  }
  return ids;
}

/// The lines of the summary that count what a run left.
std::string LeftLines(int changed, int leftByDatabase) {
  // The leading newline lets this text continue straight after "Repeats deleted: N", so the tests
  // match the summary as one block.
  return "\nLeft because another program changed or deleted them first: " + std::to_string(changed) +
         "\nLeft by the database (a trigger did not delete them): " + std::to_string(leftByDatabase) + "\n";
}

// ---- The file ----------------------------------------------------------------

class FileKeeps : public ::testing::Test, protected RunFiles {
 protected:
  void SetUp() override {
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
    // The data folder must exist before TestDatabase creates the file inside it.
    std::filesystem::create_directories(data);
    TestDatabase db(file);
    // Every deletion is logged first. Locked 1 rows are then flagged Gone. RAISE(IGNORE) drops the
    // DELETE for Locked 1 and 2 but keeps the trigger's own writes.
    db.Exec(std::string(kPairingsTable) + "; ALTER TABLE rPaper2Press ADD Locked INTEGER DEFAULT 0; " +
            "ALTER TABLE rPaper2Press ADD Gone INTEGER DEFAULT 0; CREATE TABLE deletion_log (ID INTEGER); " + kRows +
            "; CREATE TRIGGER keep_locked BEFORE DELETE ON rPaper2Press BEGIN "
            "INSERT INTO deletion_log VALUES (old.ID); "
            "UPDATE rPaper2Press SET Gone = 1 WHERE ID = old.ID AND old.Locked = 1; "
            "SELECT RAISE(IGNORE) WHERE old.Locked IN (1, 2); END");
  }
  // This opens a new connection on each call, so it sees what the program committed.
  std::vector<std::string> Rows(const std::string& sql) { return TestDatabase(file).Rows(sql); }
  ProcessOptions options_;
};

TEST_F(FileKeeps, ARowATriggerKeepsIsAskedOnceCountedApartAndNotInTheRestoreFile) {
  // The newline on input answers the program's prompt, so the run goes ahead.
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Six rows are read. Of the four repeats, rows 3 and 6 are deleted, and rows 2 and 4 are counted
  // as left by the database rather than as deleted.
  EXPECT_TRUE(Contains(result.out, "Rows read: 6\nRepeats deleted: 2" + LeftLines(0, 2))) << result.out;
  EXPECT_EQ(Rows("SELECT ID, Gone FROM rPaper2Press ORDER BY ID"), kLeftAfterRun);
  EXPECT_EQ(Rows("SELECT ID, count(*) FROM deletion_log GROUP BY ID ORDER BY ID"), kLogAfterRun);
  const std::vector<std::filesystem::path> files = RestoreFiles();
  ASSERT_EQ(files.size(), 1u);
  // Only the rows that really went belong in the restore file. Rows 2 and 4 are still in the
  // table, so restoring them would add copies.
  EXPECT_EQ(IdsInRestoreFile(files[0]), (std::set<std::string>{"3", "6"}));
}

TEST_F(FileKeeps, ThePreviewNamesTheTriggersThatMayKeepRows) {
  options_.argv.push_back("--dry-run");
  const ProcessResult result = RunProcess(options_, "");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // A preview deletes nothing, so it cannot tell which rows the trigger keeps and counts all four
  // repeats.
  EXPECT_TRUE(Contains(result.out,
                       "4 repeats would be deleted. Nothing was changed.\nThe table rPaper2Press has DELETE triggers "
                       "that may keep a row a run deletes (RAISE(IGNORE)): keep_locked."))
      << result.out;
  // A trigger that keeps nothing is not named.
  TestDatabase(file).Exec(
      "DROP TRIGGER keep_locked; CREATE TRIGGER logged BEFORE DELETE ON rPaper2Press BEGIN "
      "INSERT INTO deletion_log VALUES (old.ID); END");
  // The replacing trigger only logs, with no RAISE(IGNORE), so the preview must not mention
  // triggers at all.
  const ProcessResult plain = RunProcess(options_, "");
  EXPECT_TRUE(Contains(plain.out, "4 repeats would be deleted. Nothing was changed.\n")) << plain.out;
  EXPECT_FALSE(Contains(plain.out, "trigger")) << plain.out;
}

// ---- The server --------------------------------------------------------------

class ServerKeeps : public ::testing::Test, protected RunFiles {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER(cluster_);
    // The cluster is shared between tests, so the schema is dropped and rebuilt to give each test
    // the same six rows and no leftover rules, triggers or views.
    cluster_.Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public; GRANT USAGE ON SCHEMA public TO PUBLIC; " +
                  std::string(kPairingsTable) +
                  "; ALTER TABLE rPaper2Press ADD Locked integer DEFAULT 0, ADD Gone integer DEFAULT 0; "
                  "CREATE TABLE deletion_log (ID integer); " +
                  kRows);
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
    // This points the program run as a process at the cluster instead of a file.
    SetServer(cluster_.Uri());
  }
  void AddKeepingTrigger() {
    // In PostgreSQL, returning NULL from a BEFORE ROW trigger skips the row's deletion, and
    // returning old lets it proceed. This mirrors the SQLite trigger: log, flag Locked 1, keep
    // Locked 1 and 2.
    cluster_.Exec(
        "CREATE FUNCTION keep_locked() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO deletion_log VALUES (old.ID); "
        "IF old.Locked = 1 THEN UPDATE rPaper2Press SET Gone = 1 WHERE ID = old.ID; END IF; "
        "IF old.Locked IN (1, 2) THEN RETURN NULL; END IF; RETURN old; END $$; "
        "CREATE TRIGGER keep_locked BEFORE DELETE ON rPaper2Press FOR EACH ROW EXECUTE FUNCTION keep_locked()");
  }
  // All columns are read, so any change to any row shows when two snapshots are compared.
  std::vector<std::string> Table() { return cluster_.Rows("SELECT * FROM rPaper2Press ORDER BY ID"); }
  // This is a reference to the one cluster all server tests use.
  PgCluster& cluster_ = SharedCluster();
  ProcessOptions options_;
};

TEST_F(ServerKeeps, ARowATriggerKeepsIsAskedOnceCountedApartAndNotInTheRestoreFile) {
  AddKeepingTrigger();
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Contains(result.out, "Rows read: 6\nRepeats deleted: 2" + LeftLines(0, 2))) << result.out;
  EXPECT_EQ(cluster_.Rows("SELECT ID, Gone FROM rPaper2Press ORDER BY ID"), kLeftAfterRun);
  EXPECT_EQ(cluster_.Rows("SELECT ID, count(*) FROM deletion_log GROUP BY ID ORDER BY ID"), kLogAfterRun);
  const std::vector<std::filesystem::path> files = RestoreFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(IdsInRestoreFile(files[0]), (std::set<std::string>{"3", "6"}));
}

TEST_F(ServerKeeps, EveryWayToTheRowsAsksEachOnceAndStillBlamesARealColleague) {
  AddKeepingTrigger();
  struct Case {
    const char* name;
    bool byPlace;
    std::string colleague;  ///< run after the walk, before the deletions
    // These are the counters expected from rs->Counts() after the walk.
    std::int64_t deleted, leftChanged, leftByDatabase;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"by place", true, "", 2, 0, 2, kLogAfterRun},
      {"by identity", false, "", 2, 0, 2, kLogAfterRun},
      // A colleague's change of a column the check ignores: the row is found
      // by identity, and its trigger still asked once.
      {"by place, a held row's note changed", true, "UPDATE rPaper2Press SET Note = 'x' WHERE ID = 4", 2, 0, 2,
       kLogAfterRun},
      // A colleague who makes a kept row no repeat: never asked, left to them.
      {"by place, a held row's size changed",
       true,
       "UPDATE rPaper2Press SET PaperSize = 'A5' WHERE ID = 4",
       2,
       1,
       1,
       {"2|1", "3|1", "6|1"}},
      {"by identity, a plain row deleted",
       false,
       "DELETE FROM rPaper2Press WHERE ID = 3",
       1,
       1,
       2,
       {"2|1", "3|1", "4|1", "6|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the original six rows and an empty log, because the previous case deleted
    // rows and logged deletions.
    cluster_.Exec("TRUNCATE deletion_log, rPaper2Press; " + std::string(kRows));
    // The engine is opened in this process rather than run as the program, so the test can set
    // limits and a checkpoint hook on the recordset.
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    RecordsetOptions options;
    int checkpoints = 0;
    // The second checkpoint comes after the walk, before the first deletion.
    options.checkpoint = [&] {
      // With no colleague statement the hook only counts, so the first two cases run undisturbed.
      if (++checkpoints == 2 && !c.colleague.empty()) cluster_.Exec(c.colleague);
    };
    // The cast yields null if the engine returns another recordset type, and the ASSERT then ends
    // the test before SetLimits.
    auto rs = std::dynamic_pointer_cast<pg::PgRecordset>(db->OpenRecordset(kQuery, options));
    ASSERT_TRUE(rs);
    pg::PgRecordset::Limits limits;
    limits.byPlace = c.byPlace;
    rs->SetLimits(limits);
    // WalkRepeats calls the lambda for each repeat it finds, and the lambda deletes the current
    // row.
    AddRemove::WalkRepeats(*rs, [&] { rs->Delete(); });
    // Counts are read before reset releases the recordset.
    const CursorCounts counts = rs->Counts();
    rs.reset();
    EXPECT_EQ(counts.deleted, c.deleted);
    EXPECT_EQ(counts.leftChanged, c.leftChanged);
    EXPECT_EQ(counts.leftByDatabase, c.leftByDatabase);
    EXPECT_EQ(cluster_.Rows("SELECT ID, count(*) FROM deletion_log GROUP BY ID ORDER BY ID"), c.log);
  }
}

TEST_F(ServerKeeps, ThePreviewNamesTheTriggersThatMayKeepRows) {
  AddKeepingTrigger();
  options_.argv.push_back("--dry-run");
  const ProcessResult result = RunProcess(options_, "");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The server wording names RETURN NULL where the file's wording names RAISE(IGNORE).
  EXPECT_TRUE(Contains(result.out,
                       "4 repeats would be deleted. Nothing was changed.\nThe table rPaper2Press has triggers that "
                       "run before each deletion and may keep the row (RETURN NULL): keep_locked."))
      << result.out;
}

TEST_F(ServerKeeps, ARuleThatReplacesDeletionsIsRefusedOnOpeningAndNothingChanges) {
  cluster_.Exec("CREATE TABLE soft_deleted (ID integer)");
  const std::string instead =
      "CREATE RULE soft_delete AS ON DELETE TO rPaper2Press DO INSTEAD "
      "(UPDATE rPaper2Press SET Gone = 1 WHERE ID = old.ID; INSERT INTO soft_deleted VALUES (old.ID))";
  struct Case {
    const char* name;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"without RETURNING", instead},
      {"with RETURNING",
       "CREATE RULE soft_delete AS ON DELETE TO rPaper2Press DO INSTEAD "
       "UPDATE rPaper2Press SET Gone = 1 WHERE ID = old.ID RETURNING rPaper2Press.ID, rPaper2Press.PressName, "
       "rPaper2Press.PaperName, rPaper2Press.PaperSize, rPaper2Press.Note, rPaper2Press.Locked, rPaper2Press.Gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only one rule named soft_delete may exist, so the previous case's rule is dropped first.
    cluster_.Exec("DROP RULE IF EXISTS soft_delete ON rPaper2Press; " + c.rule);
    const std::vector<std::string> before = Table();
    for (const bool preview : {false, true}) {
      SCOPED_TRACE(preview ? "preview" : "run");
      ProcessOptions options = options_;
      if (preview) options.argv.push_back("--dry-run");
      // The program is expected to refuse and exit with 1 whatever the input says.
      const ProcessResult result = RunProcess(options, "cancel\n");
      EXPECT_EQ(result.exitCode, 1) << result.err;
      for (const std::string& part :
           {std::string("** Error opening the main database. **"),
            "The table rpaper2press in the PostgreSQL server " + cluster_.SocketFolder(),
            std::string("has a rule that replaces its deletions (ON DELETE DO INSTEAD): soft_delete."),
            std::string("cannot tell what it removed or changed, nor write an honest restore file; nothing was "
                        "changed. Run the repair with the rule disabled (ALTER TABLE public.rpaper2press DISABLE "
                        "RULE \"soft_delete\"")})
        EXPECT_TRUE(Contains(result.out, part)) << result.out << "\nlacks: " << part;
      // The refusal comes on opening, so even the preview count is never printed.
      EXPECT_FALSE(Contains(result.out, "would be deleted")) << result.out;
    }
    EXPECT_EQ(Table(), before);
    // The rule never fired, because soft_deleted is still empty.
    EXPECT_EQ(cluster_.Rows("SELECT count(*) FROM soft_deleted"), std::vector<std::string>{"0"});
    EXPECT_TRUE(RestoreFiles().empty());
  }
  // Disabled for the repair, as the message says: the repeats go.
  cluster_.Exec("ALTER TABLE rPaper2Press DISABLE RULE soft_delete");
  // This fixture adds no keeping trigger, so all four repeats are deleted and only rows 1 and 5
  // remain.
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(cluster_.Rows("SELECT ID FROM rPaper2Press ORDER BY ID"), (std::vector<std::string>{"1", "5"}));
}

TEST_F(ServerKeeps, ARuleThatAddsToDeletionsWritesOneAuditRowForEachRepeat) {
  cluster_.Exec(
      "CREATE TABLE audit (ID integer, at timestamptz DEFAULT now()); "
      "CREATE RULE audited AS ON DELETE TO rPaper2Press DO ALSO INSERT INTO audit (ID) VALUES (old.ID)");
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // Since the deletions really happen, nothing is counted as left: both left counts are 0.
  EXPECT_TRUE(Contains(result.out, "Repeats deleted: 4" + LeftLines(0, 0))) << result.out;
  EXPECT_EQ(cluster_.Rows("SELECT ID FROM rPaper2Press ORDER BY ID"), (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(cluster_.Rows("SELECT ID, count(*) FROM audit GROUP BY ID ORDER BY ID"),
            (std::vector<std::string>{"2|1", "3|1", "4|1", "6|1"}));
}

TEST_F(ServerKeeps, AViewOrTheLikeInTheTablesPlaceIsRefusedNamingWhatItIs) {
  // The table is renamed so that a view or foreign table can take its name while pairings keeps
  // the six rows.
  cluster_.Exec("ALTER TABLE rPaper2Press RENAME TO pairings");
  struct Case {
    const char* name;
    std::string create;
    std::string is;
    std::string drop;
  };
  std::vector<Case> cases = {
      {"a view", "CREATE VIEW rPaper2Press AS SELECT * FROM pairings", "is a view, not a table",
       "DROP VIEW rPaper2Press"},
      {"a materialized view", "CREATE MATERIALIZED VIEW rPaper2Press AS SELECT * FROM pairings",
       "is a materialized view, not a table", "DROP MATERIALIZED VIEW rPaper2Press"},
  };
  // The foreign table case is added only when the server offers file_fdw.
  const bool fdw = !cluster_.Rows("SELECT 1 FROM pg_available_extensions WHERE name = 'file_fdw'").empty();
  if (fdw) {
    cases.push_back({"a foreign table",
                     "CREATE EXTENSION IF NOT EXISTS file_fdw; CREATE SERVER IF NOT EXISTS files FOREIGN DATA "
                     "WRAPPER file_fdw; CREATE FOREIGN TABLE rPaper2Press (ID integer) SERVER files "
                     "OPTIONS (filename '/dev/null')",
                     "is a foreign table, not a table", "DROP FOREIGN TABLE rPaper2Press"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.Exec(c.create);
    for (const bool preview : {false, true}) {
      ProcessOptions options = options_;
      if (preview) options.argv.push_back("--dry-run");
      const ProcessResult result = RunProcess(options, "cancel\n");
      EXPECT_EQ(result.exitCode, 1) << result.err;
      for (const std::string& part : {"rpaper2press in the PostgreSQL server " + cluster_.SocketFolder(), c.is,
                                      "Set Server in the [Data] section of " + SettingsScope::FileFor(config) +
                                          " to the database that holds the table itself"})
        EXPECT_TRUE(Contains(result.out, part)) << result.out << "\nlacks: " << part;
      // The object exists under the table's name, so it must be described as what it is, not
      // reported as a missing table.
      EXPECT_FALSE(Contains(result.out, "There is no table")) << result.out;
    }
    // The object is dropped so the next case can create its own under the same name.
    cluster_.Exec(c.drop);
  }
  // None of the refused runs touched the real table behind the name.
  EXPECT_EQ(cluster_.Rows("SELECT count(*) FROM pairings"), std::vector<std::string>{"6"});
  // The skip comes after the other cases have run and been checked, so it only records that the
  // foreign table was not tried.
  if (!fdw) GTEST_SKIP() << "file_fdw is not installed with this server: the foreign table was not tried";
}

}  // namespace

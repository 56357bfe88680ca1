// The server engine's own cases, on a private PostgreSQL cluster: what the
// opener refuses and how it says so, the table's names as a server keeps
// them, collations and exact values, rows a colleague holds locked, and the
// built program run with the Server setting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/AddRemove.h"
#include "engine/PgEngine.h"
#include "engine/PgRecordset.h"
#include "tests/support/Expect.h"
#include "tests/support/PgCluster.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

constexpr const char* kQuery = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

class PgEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER(cluster_);
    cluster_.Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public; GRANT USAGE ON SCHEMA public TO PUBLIC; " +
                  std::string(kPairingsTable));
  }
  std::vector<std::string> Ids(const std::string& table = "rPaper2Press", const std::string& id = "ID") {
    return cluster_.Rows("SELECT " + id + " FROM " + table + " ORDER BY 1");
  }
  /// The pass's own walk over `rs`, deleting every repeat; what the cursor did.
  static CursorCounts DeleteRepeats(Recordset& rs) {
    AddRemove::WalkRepeats(rs, [&] { rs.Delete(); });
    return rs.Counts();
  }
  PgCluster& cluster_ = SharedCluster();
};

TEST_F(PgEngineTest, RefusesWhatItCannotUseNamingTheServerAndWhatToDo) {
  const std::string socket = cluster_.SocketFolder();
  struct Case {
    const char* name;
    std::string setup;
    std::string uri;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"a password in the URI", "", "postgresql://postgres:Pa55word@/twinsweep?host=" + socket,
       {"carries a password", "~/.pgpass", "PGPASSWORD"}},
      {"not a URI", "", "host=" + socket + " dbname=twinsweep", {"must start with postgresql:// or postgres://"}},
      {"no such database", "", cluster_.Uri("nosuch"),
       {"Cannot connect to the PostgreSQL server " + socket, "database nosuch, user postgres", "does not exist"}},
      {"no server there", "", "postgres:///twinsweep?host=/nonexistent-twinsweep-socket&user=postgres",
       {"Cannot connect to the PostgreSQL server /nonexistent-twinsweep-socket", "database twinsweep",
        "Check that the server is running"}},
      {"no table", "DROP TABLE rPaper2Press", cluster_.Uri(),
       {"There is no table rPaper2Press in the PostgreSQL server " + socket, "database twinsweep, user postgres"}},
      {"no primary key",
       "DROP TABLE rPaper2Press; CREATE TABLE rPaper2Press (ID integer, PressName text, PaperName text, PaperSize text)",
       cluster_.Uri(), {"The table rpaper2press in the PostgreSQL server", "no primary key of a single column"}},
      {"a key of two columns",
       "DROP TABLE rPaper2Press; CREATE TABLE rPaper2Press (ID integer, PressName text, PaperName text, "
       "PaperSize text, PRIMARY KEY (ID, PressName))",
       cluster_.Uri(), {"The table rpaper2press", "no primary key of a single column"}},
      {"no DELETE privilege",
       "DROP ROLE IF EXISTS clerk; CREATE ROLE clerk LOGIN; GRANT SELECT ON rPaper2Press TO clerk",
       cluster_.Uri("twinsweep", "clerk"),
       {"The user clerk may not delete rows of the table rpaper2press", "user clerk",
        "GRANT DELETE ON public.rpaper2press TO \"clerk\""}},
      {"no SELECT privilege", "DROP ROLE IF EXISTS visitor; CREATE ROLE visitor LOGIN",
       cluster_.Uri("twinsweep", "visitor"), {"The user visitor may not read", "GRANT SELECT, DELETE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.setup.empty()) cluster_.Exec(c.setup);
    const std::string said = FailureOf([&] { OpenServerDatabase(c.uri, "rPaper2Press", false); });
    for (const std::string& part : c.says) EXPECT_TRUE(Contains(said, part)) << said << "\nlacks: " << part;
    EXPECT_FALSE(Contains(said, "Pa55word")) << said;
  }
  // Reading alone needs SELECT alone.
  cluster_.Exec("DROP ROLE IF EXISTS reader; CREATE ROLE reader LOGIN; GRANT SELECT ON rPaper2Press TO reader");
  EXPECT_NO_THROW(OpenServerDatabase(cluster_.Uri("twinsweep", "reader"), "rPaper2Press", true));
}

TEST_F(PgEngineTest, ARoleWithSelectAndDeleteAloneMakesThePass) {
  cluster_.Exec("INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
                "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1')");
  cluster_.Exec("DROP ROLE IF EXISTS clerk; CREATE ROLE clerk LOGIN; GRANT SELECT, DELETE ON rPaper2Press TO clerk");
  auto db = OpenServerDatabase(cluster_.Uri("twinsweep", "clerk"), "rPaper2Press", false);
  auto rs = db->OpenRecordset(kQuery);
  EXPECT_EQ(DeleteRepeats(*rs).deleted, 1);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "3"}));
}

TEST_F(PgEngineTest, FindsTheTableWhetherItsNamesWereFoldedOrQuoted) {
  struct Case {
    const char* name;
    std::string create;
    std::string insert;  ///< Takes "(id, press, paper, size)".
  };
  const std::vector<Case> cases = {
      {"unquoted, folded to lower case", kPairingsTable, "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "},
      {"quoted mixed case, as a migration from the file keeps them",
       "CREATE TABLE \"rPaper2Press\" (\"ID\" integer PRIMARY KEY, \"PressName\" text, \"PaperName\" text, "
       "\"PaperSize\" text, \"Note\" text)",
       "INSERT INTO \"rPaper2Press\" (\"ID\", \"PressName\", \"PaperName\", \"PaperSize\") VALUES "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.Exec("DROP TABLE rPaper2Press; DROP TABLE IF EXISTS \"rPaper2Press\"; " + c.create);
    cluster_.Exec(c.insert + "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1')");
    auto db = OpenServerDatabase(cluster_.Uri(), "rPaper2Press", false);
    auto rs = db->OpenRecordset(kQuery);
    EXPECT_EQ(DeleteRepeats(*rs).deleted, 1);
    EXPECT_EQ(cluster_.Rows("SELECT count(*) FROM " + std::string(c.name[0] == 'u' ? "rPaper2Press" : "\"rPaper2Press\"")),
              std::vector<std::string>{"2"});
  }
}

TEST_F(PgEngineTest, RowsTheCollationHoldsEqualComeWithExactRepeatsTogether) {
  cluster_.Exec("CREATE COLLATION caseless (provider = icu, locale = 'und-u-ks-level2', deterministic = false); "
                "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE text COLLATE caseless; "
                "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
                "(1, 'Heidelberg', 'p', '1'), (2, 'HEIDELBERG', 'p', '1'), (3, 'Heidelberg', 'p', '1'), "
                "(4, 'heidelberg', 'p', '1'), (5, 'HEIDELBERG', 'p', '1')");
  auto db = OpenServerDatabase(cluster_.Uri(), "rPaper2Press", false);
  auto rs = db->OpenRecordset(kQuery);
  EXPECT_EQ(DeleteRepeats(*rs).deleted, 2);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "4"}));
}

TEST_F(PgEngineTest, ComparesValuesOfEachTypeExactly) {
  struct Case {
    const char* type;
    std::vector<std::string> values;  ///< For IDs 1, 2, ...
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"double precision", {"0.3", "0.1::float8 + 0.2::float8", "0.3", "'Infinity'", "'Infinity'"}, {"1", "2", "4"}},
      {"bytea", {"'\\x00ff'", "'\\x00FF'", "'\\x00fe'", "NULL", "NULL"}, {"1", "3", "4", "5"}},
      {"bigint", {"9007199254740993", "9007199254740992", "9007199254740993"}, {"1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    cluster_.Exec("DELETE FROM rPaper2Press; ALTER TABLE rPaper2Press ALTER COLUMN PaperSize TYPE " +
                  std::string(c.type) + " USING NULL");
    for (size_t i = 0; i < c.values.size(); ++i)
      cluster_.Exec("INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES (" + std::to_string(i + 1) +
                    ", 'A', 'p', " + c.values[i] + ")");
    auto db = OpenServerDatabase(cluster_.Uri(), "rPaper2Press", false);
    auto rs = db->OpenRecordset(kQuery);
    DeleteRepeats(*rs);
    EXPECT_EQ(Ids(), c.left);
  }
}

TEST_F(PgEngineTest, LeavesARowThatAColleagueHoldsLockedRatherThanWaitOnIt) {
  cluster_.Exec("INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
                "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1'), (4, 'B', 'p', '1')");
  auto db = OpenServerDatabase(cluster_.Uri(), "rPaper2Press", false);
  auto rs = std::dynamic_pointer_cast<PgRecordset>(db->OpenRecordset(kQuery));
  ASSERT_TRUE(rs);
  PgRecordset::Limits limits;
  limits.retries = 2;
  rs->SetLimits(limits);
  PgSession colleague(cluster_.Uri());
  colleague.Exec("BEGIN; SELECT * FROM rPaper2Press WHERE ID = 2 FOR UPDATE");
  const CursorCounts counts = DeleteRepeats(*rs);
  colleague.Exec("COMMIT");
  EXPECT_EQ(counts.deleted, 1);
  EXPECT_EQ(counts.leftChanged, 1);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "3"}));
}

/// The built program with the Server setting naming the cluster.
class PgRun : public PgEngineTest, protected RunFiles {
 protected:
  void SetUp() override {
    PgEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment["XDG_CONFIG_HOME"] = config.string();
    options_.environment["XDG_STATE_HOME"] = (dir.Path() / "state").string();
    SetServer(cluster_.Uri());
    cluster_.Exec("INSERT INTO rPaper2Press VALUES (1, 'Heidelberg', 'Gloss', 'A4', 'first'), "
                  "(2, 'Heidelberg', 'Gloss', 'A4', E'line one\\r\\nline ''two'''), (3, 'Komori', 'Matt', 'A3', NULL), "
                  "(4, 'Heidelberg', 'Gloss', 'A4', 'again'), (5, 'Heidelberg', 'gloss', 'A4', 'case')");
  }
  void SetServer(const std::string& uri) {
    WriteFile(SettingsScope::FileFor(config), "[Data]\nPath=/nonexistent-twinsweep-data\nServer=" + uri + "\n");
  }
  ProcessOptions options_;
};

TEST_F(PgRun, RemovesTheRepeatsOnTheServerAndItsRestoreFilePutsThemBack) {
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
  EXPECT_TRUE(Contains(result.out, "Rows read: 5\nRepeats deleted: 2\n")) << result.out;
  EXPECT_TRUE(Contains(result.out, "Update completed.")) << result.out;
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "3", "5"}));

  // psql puts the deleted rows back, every value as it was.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "state" / "Corvane" / "twinsweep"))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(Contains(files[0].filename().string(), "twinsweep-")) << "named after the database";
  const std::string psql = FindProgram("psql");
  ASSERT_FALSE(psql.empty()) << "psql comes with the server";
  ProcessOptions restore;
  restore.argv = {psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", cluster_.Uri(), "-f", files[0].string()};
  const ProcessResult restored = RunProcess(restore, "");
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(cluster_.Rows("SELECT ID, Note FROM rPaper2Press WHERE ID IN (2, 4) ORDER BY ID"),
            (std::vector<std::string>{"2|line one\r\nline 'two'", "4|again"}));
}

TEST_F(PgRun, ThePreviewNamesTheServerAndChangesNothing) {
  options_.argv.push_back("--dry-run");
  const ProcessResult result = RunProcess(options_, "");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Contains(result.out, "Repeats that a run would delete from the PostgreSQL server " +
                                       cluster_.SocketFolder() + ", database twinsweep, user postgres"))
      << result.out;
  EXPECT_TRUE(Contains(result.out, "2\tHeidelberg\tGloss\tA4\n4\tHeidelberg\tGloss\tA4\n2 repeats would be deleted."))
      << result.out;
  EXPECT_EQ(Ids().size(), 5u);
}

TEST_F(PgRun, ARefusedDeletionEndsTheRunWithStatus2) {
  cluster_.Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "IF old.ID = 4 THEN RAISE EXCEPTION 'row 4 is booked'; END IF; RETURN old; END $$; "
                "CREATE TRIGGER refuse BEFORE DELETE ON rPaper2Press FOR EACH ROW EXECUTE FUNCTION refuse()");
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 2) << result.out;
  EXPECT_TRUE(Contains(result.err, "refused to delete row 4")) << result.err;
  EXPECT_TRUE(Contains(result.err, "row 4 is booked")) << result.err;
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "3", "4", "5"}));
}

TEST_F(PgRun, FailuresToOpenGoThroughTheRetryPromptWithoutThePassword) {
  struct Case {
    const char* name;
    std::string uri;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a password", "postgresql://postgres:Pa55word@/twinsweep?host=" + cluster_.SocketFolder(),
       "carries a password"},
      {"not a URI", "twinsweep", "Set Server in the [Data] section of " + SettingsScope::FileFor(config)},
      {"no such database", cluster_.Uri("nosuch"), "database nosuch, user postgres"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetServer(c.uri);
    const ProcessResult result = RunProcess(options_, "cancel\n\n");
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(Contains(result.out, "** Error opening the main database. **")) << result.out;
    EXPECT_TRUE(Contains(result.out, c.says)) << result.out;
    EXPECT_TRUE(Contains(result.out, "Update NOT completed.")) << result.out;
    EXPECT_FALSE(Contains(result.out + result.err, "Pa55word"));
  }
}

TEST_F(PgRun, AServerThatNeverAnswersGivesTheRetryPrompt) {
  // A socket that takes connections into its queue and never answers them.
  TempDir silent;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = silent / ".s.PGSQL.5432";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  SetServer("postgresql:///twinsweep?host=" + silent.Path().string() + "&user=postgres");
  Process process(options_);
  // The connection times out after 10 s; the bound leaves a wide margin.
  const bool prompted = process.WaitForOutput(
      [](const std::string& out) { return Contains(out, "c = Cancel): "); }, std::chrono::seconds(120));
  ::close(listener);
  ASSERT_TRUE(prompted) << process.OutputSoFar();
  EXPECT_TRUE(Contains(process.OutputSoFar(), "Cannot connect to the PostgreSQL server " + silent.Path().string()))
      << process.OutputSoFar();
  process.Write("cancel\n\n");
  EXPECT_EQ(process.Wait().exitCode, 1);
}

}  // namespace

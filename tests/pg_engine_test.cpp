// The server engine's own cases, on a private PostgreSQL cluster: what the
// opener refuses and how it says so, the table's names as a server keeps
// them, collations and exact values, rows a colleague holds locked, a server
// that stops answering, and the built program run with the Server setting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/AddRemove.h"
#include "app/RestoreFile.h"
#include "engine/postgres/PgDatabase.h"
#include "engine/postgres/PgEngine.h"
#include "engine/postgres/PgRecordset.h"
#include "tests/support/Expect.h"
#include "tests/support/PgCluster.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

/// Runs the psql command that the first lines of the restore file `file`
/// give, as they say, by a user whose psql stops at the first error unless
/// told otherwise, with `environment` added.
ProcessResult RestoreAsItsHeadingSays(const std::filesystem::path& file,
                                      const std::map<std::string, std::string>& environment = {}) {
  std::ifstream in(file);
  std::string command;
  for (std::string line; command.empty() && std::getline(in, line);)
    if (line.rfind("--   psql ", 0) == 0) command = line.substr(5);
  if (command.empty()) {
    ProcessResult missing;
    missing.err = "no psql command at the top of " + file.string();
    return missing;
  }
  TempDir home;
  WriteFile(home.Path() / "psqlrc", "\\set ON_ERROR_STOP on\n");
  ProcessOptions restore;
  restore.argv = {"/bin/sh", "-c", command};
  restore.environment["PSQLRC"] = home / "psqlrc";
  for (const auto& [name, value] : environment) restore.environment[name] = value;
  return RunProcess(restore, "");
}

constexpr const char* kQuery = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A server process stopped (SIGSTOP), as a hung server or a host gone from
/// the network looks to its client, until the object goes (SIGCONT).
class StoppedServerProcess {
 public:
  explicit StoppedServerProcess(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedServerProcess() { ::kill(pid_, SIGCONT); }
  StoppedServerProcess(const StoppedServerProcess&) = delete;
  StoppedServerProcess& operator=(const StoppedServerProcess&) = delete;

 private:
  pid_t pid_;
};

/// The row identities a journal was given, and a hook on its syncs.
class RecordingJournal : public DeletionJournal {
 public:
  void Start(const Text&, const std::vector<Text>&, const Text&) override {}
  void Add(const std::vector<DbValue>& row) override { ids.insert(std::to_string(std::get<std::int64_t>(row.at(0)))); }
  void Sync() override {
    if (onSync) onSync();
  }
  std::set<std::string> ids;
  std::function<void()> onSync;
};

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
  /// Waits until the server process `pid` has ended (a stopped one that was
  /// let go ends once it finds its client gone).
  void AwaitServerProcessEnd(pid_t pid) {
    PgSession watcher(cluster_.Uri());
    const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
    EXPECT_TRUE(PollUntil(60s, [&] { return watcher.Rows(count) == std::vector<std::string>{"0"}; }))
        << "server process " << pid << " still there";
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
      {"a password in the URI",
       "",
       "postgresql://postgres:Pa55word@/twinsweep?host=" + socket,
       {"carries a password", "~/.pgpass", "PGPASSWORD"}},
      {"not a URI", "", "host=" + socket + " dbname=twinsweep", {"must start with postgresql:// or postgres://"}},
      {"no such database",
       "",
       cluster_.Uri("nosuch"),
       {"Cannot connect to the PostgreSQL server " + socket, "database nosuch, user postgres", "does not exist"}},
      {"no server there",
       "",
       "postgres:///twinsweep?host=/nonexistent-twinsweep-socket&user=postgres",
       {"Cannot connect to the PostgreSQL server /nonexistent-twinsweep-socket", "database twinsweep",
        "Check that the server is running"}},
      {"no table",
       "DROP TABLE rPaper2Press",
       cluster_.Uri(),
       {"There is no table rPaper2Press in the PostgreSQL server " + socket, "database twinsweep, user postgres"}},
      {"no primary key",
       "DROP TABLE rPaper2Press; CREATE TABLE rPaper2Press (ID integer, PressName text, PaperName text, PaperSize "
       "text)",
       cluster_.Uri(),
       {"The table rpaper2press in the PostgreSQL server", "no primary key of a single column"}},
      {"a key of two columns",
       "DROP TABLE rPaper2Press; CREATE TABLE rPaper2Press (ID integer, PressName text, PaperName text, "
       "PaperSize text, PRIMARY KEY (ID, PressName))",
       cluster_.Uri(),
       {"The table rpaper2press", "no primary key of a single column"}},
      {"no DELETE privilege",
       "DROP ROLE IF EXISTS clerk; CREATE ROLE clerk LOGIN; GRANT SELECT ON rPaper2Press TO clerk",
       cluster_.Uri("twinsweep", "clerk"),
       {"The user clerk may not delete rows of the table rpaper2press", "user clerk",
        "GRANT DELETE ON public.rpaper2press TO \"clerk\""}},
      {"no SELECT privilege",
       "DROP ROLE IF EXISTS visitor; CREATE ROLE visitor LOGIN",
       cluster_.Uri("twinsweep", "visitor"),
       {"The user visitor may not read", "GRANT SELECT, DELETE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.setup.empty()) cluster_.Exec(c.setup);
    const std::string said = FailureOf([&] { ServerEngine().OpenDatabase(c.uri, {.table = "rPaper2Press"}); });
    for (const std::string& part : c.says) EXPECT_TRUE(Contains(said, part)) << said << "\nlacks: " << part;
    EXPECT_FALSE(Contains(said, "Pa55word")) << said;
  }
  // Reading alone needs SELECT alone.
  cluster_.Exec("DROP ROLE IF EXISTS reader; CREATE ROLE reader LOGIN; GRANT SELECT ON rPaper2Press TO reader");
  EXPECT_NO_THROW(
      ServerEngine().OpenDatabase(cluster_.Uri("twinsweep", "reader"), {.readOnly = true, .table = "rPaper2Press"}));
}

TEST_F(PgEngineTest, ARoleWithSelectAndDeleteAloneMakesThePass) {
  cluster_.Exec(
      "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
      "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1')");
  cluster_.Exec("DROP ROLE IF EXISTS clerk; CREATE ROLE clerk LOGIN; GRANT SELECT, DELETE ON rPaper2Press TO clerk");
  auto db = ServerEngine().OpenDatabase(cluster_.Uri("twinsweep", "clerk"), {.table = "rPaper2Press"});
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
      {"unquoted, folded to lower case", kPairingsTable,
       "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "},
      {"quoted mixed case, as a migration from the file keeps them",
       "CREATE TABLE \"rPaper2Press\" (\"ID\" integer PRIMARY KEY, \"PressName\" text, \"PaperName\" text, "
       "\"PaperSize\" text, \"Note\" text)",
       "INSERT INTO \"rPaper2Press\" (\"ID\", \"PressName\", \"PaperName\", \"PaperSize\") VALUES "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.Exec("DROP TABLE rPaper2Press; DROP TABLE IF EXISTS \"rPaper2Press\"; " + c.create);
    cluster_.Exec(c.insert + "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1')");
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    auto rs = db->OpenRecordset(kQuery);
    EXPECT_EQ(DeleteRepeats(*rs).deleted, 1);
    EXPECT_EQ(
        cluster_.Rows("SELECT count(*) FROM " + std::string(c.name[0] == 'u' ? "rPaper2Press" : "\"rPaper2Press\"")),
        std::vector<std::string>{"2"});
  }
}

TEST_F(PgEngineTest, ReadsTheColumnsTheSelectListNamesAndRefusesAnythingElse) {
  // The select list is split where the query's own commas stand, its names
  // unquoted; an item that is not a column is named whole.
  cluster_.Exec("INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES (1, 'A', 'p', '1')");
  auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
  auto rs = db->OpenRecordset(
      "Select \"PressName\", t.PaperName, PaperSize From rPaper2Press AS t Order By PressName, PaperName, PaperSize");
  EXPECT_EQ(DescribeValue(rs->Fields("PressName").Value), "A");
  EXPECT_EQ(DescribeValue(rs->Fields("PaperName").Value), "p");
  EXPECT_EQ(DescribeValue(rs->Fields("PaperSize").Value), "1");
  const std::string said =
      FailureOf([&] { db->OpenRecordset("Select ID, coalesce(Note, 'a, b') From rPaper2Press Order By PressName"); });
  EXPECT_TRUE(Contains(said, "selects coalesce(Note, 'a, b'), which is not a column")) << said;
}

TEST_F(PgEngineTest, KeyValuesComeThroughCopysEscapesAsStored) {
  // COPY writes tabs, line breaks and backslashes escaped and a null as \N:
  // each key value is read back as stored (a text "\N" is no null), and
  // repeats among them are found exactly.
  cluster_.Exec(
      "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
      "(1, E'a\\tb', 'p', '1'), (2, E'a\\nb\\r', 'p', '1'), (3, E'a\\\\b', 'p', '1'), (4, E'\\\\N', 'p', '1'), "
      "(5, NULL, 'p', '1'), (6, E'a\\tb', 'p', '1'), (7, E'\\\\N', 'p', '1'), (8, NULL, 'p', '1'), "
      "(9, E'\\\\', 'p', '1'), (10, E'\\\\x41\\t', 'p', '1')");
  const std::map<std::int64_t, NullableText> stored = {
      {1, "a\tb"}, {2, "a\nb\r"}, {3, "a\\b"},       {4, "\\N"}, {5, std::nullopt},
      {6, "a\tb"}, {7, "\\N"},    {8, std::nullopt}, {9, "\\"},  {10, "\\x41\t"}};
  auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
  std::map<std::int64_t, NullableText> read;
  for (auto rs = db->OpenRecordset(kQuery); !rs->Eof(); rs->MoveNext())
    read[std::get<std::int64_t>(rs->RowIdentity())] = TextOf(rs->Fields("PressName").Value);
  EXPECT_EQ(read, stored);
  auto rs = db->OpenRecordset(kQuery);
  EXPECT_EQ(DeleteRepeats(*rs).deleted, 2);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "3", "4", "5", "8", "9", "10"}));
}

TEST_F(PgEngineTest, RowsTheCollationHoldsEqualComeWithExactRepeatsTogether) {
  cluster_.Exec(
      "CREATE COLLATION caseless (provider = icu, locale = 'und-u-ks-level2', deterministic = false); "
      "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE text COLLATE caseless; "
      "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
      "(1, 'Heidelberg', 'p', '1'), (2, 'HEIDELBERG', 'p', '1'), (3, 'Heidelberg', 'p', '1'), "
      "(4, 'heidelberg', 'p', '1'), (5, 'HEIDELBERG', 'p', '1')");
  auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
  auto rs = db->OpenRecordset(kQuery);
  EXPECT_EQ(DeleteRepeats(*rs).deleted, 2);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "4"}));
}

TEST_F(PgEngineTest, WalksInTheColumnsCollationOrderHoweverTheServerSortsIt) {
  // Where the collation orders as the bytes do, the server is asked to sort
  // in "C"; elsewhere, and where an index already holds the order, in the
  // column's own. Either way the walk comes in the column's order.
  struct Case {
    const char* name;
    const char* setup;
  } cases[] = {
      {"the database's C.UTF-8, sorted as bytes", ""},
      {"C.UTF-8 with an index on the three columns",
       "CREATE INDEX pairing ON rPaper2Press (PressName, PaperName, PaperSize)"},
      {"a collation that does not order as the bytes do",
       "CREATE COLLATION english (provider = icu, locale = 'en-US'); "
       "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE text COLLATE english"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (*c.setup) cluster_.Exec(c.setup);
    cluster_.Exec(
        "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
        "(1, 'b', 'p', '1'), (2, 'B', 'p', '1'), (3, '\u00e9', 'p', '1'), (4, 'a', 'p', '1'), "
        "(5, 'Z', 'p', '1'), (6, 'b', 'p', '1'), (7, 'e', 'p', '1'), (8, 'B', 'p', '1'), (9, NULL, 'p', '1'), "
        "(10, 'a', NULL, '1')");
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    auto rs = db->OpenRecordset(kQuery);
    std::vector<std::string> walked;
    for (; !rs->Eof(); rs->MoveNext()) walked.push_back(std::to_string(std::get<std::int64_t>(rs->RowIdentity())));
    EXPECT_EQ(walked, cluster_.Rows("SELECT ID FROM rPaper2Press ORDER BY PressName, PaperName, PaperSize, ID"));
  }
}

TEST_F(PgEngineTest, WalksInEachTermsDirectionWhoeverSortsTheRows) {
  // The program sorts rows whose columns order as their bytes do, the server
  // the others: either way each term's direction and place of nulls is the
  // query's, and rows equal in every term come by ID.
  const char* collations[] = {"",
                              "CREATE COLLATION english (provider = icu, locale = 'en-US'); "
                              "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE text COLLATE english"};
  const char* orders[] = {"PressName DESC, PaperName, PaperSize",
                          "PressName DESC NULLS LAST, PaperName DESC, PaperSize",
                          "PressName NULLS FIRST, PaperName ASC NULLS LAST, PaperSize"};
  for (const char* collation : collations) {
    for (const char* order : orders) {
      SCOPED_TRACE(std::string(*collation ? "en-US, " : "C.UTF-8, ") + order);
      SetUp();
      if (*collation) cluster_.Exec(collation);
      cluster_.Exec(
          "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
          "(1, 'b', 'p', '1'), (2, 'B', 'q', '1'), (3, NULL, 'p', '1'), (4, 'a', NULL, '1'), (5, 'b', 'p', '1'), "
          "(6, 'a', 'q', '1'), (7, NULL, 'p', '1'), (8, 'a', NULL, '1'), (9, 'B', 'q', '1')");
      auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
      auto rs = db->OpenRecordset(std::string("Select * From rPaper2Press Order By ") + order);
      std::vector<std::string> walked;
      for (; !rs->Eof(); rs->MoveNext()) walked.push_back(std::to_string(std::get<std::int64_t>(rs->RowIdentity())));
      EXPECT_EQ(walked, cluster_.Rows(std::string("SELECT ID FROM rPaper2Press ORDER BY ") + order + ", ID"));
    }
  }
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
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    auto rs = db->OpenRecordset(kQuery);
    DeleteRepeats(*rs);
    EXPECT_EQ(Ids(), c.left);
  }
}

TEST_F(PgEngineTest, FindsEveryExactRepeatWhateverTheKeyColumnsType) {
  // Rows whose press names are the same value byte for byte are repeats,
  // whatever the column's type and collation hold equal; the first of them
  // by row identity is kept. Integers and text in a collation that orders as
  // the bytes do are sorted by the program, the rest by the server.
  struct Case {
    const char* name;
    std::string setup;
    std::vector<std::string> values;  ///< Press names for IDs 1, 2, ...
    std::vector<std::string> left;
  };
  const std::vector<std::string> heidel = {"'Heidel'", "'HEIDEL'", "'Heidel'", "'heidel'", "'HEIDEL'"};
  const std::vector<std::string> firstOfEach = {"1", "2", "4"};
  const std::vector<Case> cases = {
      {"citext, equal whatever the letter case",
       "CREATE EXTENSION citext; ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE citext", heidel, firstOfEach},
      {"a nondeterministic ICU collation",
       "CREATE COLLATION ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false); "
       "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE text COLLATE ci",
       heidel, firstOfEach},
      {"a deterministic ICU collation, not in the bytes' order",
       "CREATE COLLATION english (provider = icu, locale = 'en-US'); "
       "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE text COLLATE english",
       heidel, firstOfEach},
      {"text in the database's collation", "", heidel, firstOfEach},
      {"text in \"C\"", "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE text COLLATE \"C\"", heidel, firstOfEach},
      {"varchar", "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE varchar(20)", heidel, firstOfEach},
      {"char, padded", "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE char(8)", heidel, firstOfEach},
      {"char without a length, trailing spaces kept",
       "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE bpchar",
       {"'a'", "'a '", "'a'", "'a '", "'a  '"},
       {"1", "2", "5"}},
      {"numeric, equal at another scale",
       "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE numeric USING NULL",
       {"1.0", "1.00", "1.0", "1", "1.00"},
       {"1", "2", "4"}},
      {"integer",
       "ALTER TABLE rPaper2Press ALTER COLUMN PressName TYPE integer USING NULL",
       {"7", "-7", "7", "NULL", "NULL"},
       {"1", "2", "4", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.setup.empty()) cluster_.Exec(c.setup);
    for (size_t i = 0; i < c.values.size(); ++i)
      cluster_.Exec("INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES (" + std::to_string(i + 1) +
                    ", " + c.values[i] + ", 'p', '1')");
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    auto rs = db->OpenRecordset(kQuery);
    const CursorCounts counts = DeleteRepeats(*rs);
    EXPECT_EQ(counts.leftChanged, 0) << "the walk and the guarded deletion disagree on what is a repeat";
    EXPECT_EQ(Ids(), c.left);
  }
}

TEST_F(PgEngineTest, EachTransactionStandsAloneSoThatAPoolerMayHandItToAnyServerConnection) {
  // A transaction pooler hands each transaction to whichever server
  // connection is free: nothing that one transaction declares, prepares or
  // sets may be used by the next. Here the session is wiped (DISCARD ALL)
  // between every two transactions of the run, as a new connection would
  // be, and the run must come out as a run on an untouched session does,
  // which in turn leaves nothing behind on it.
  for (const bool wiped : {false, true}) {
    SCOPED_TRACE(wiped ? "session wiped between transactions" : "session untouched");
    SetUp();
    cluster_.Exec(
        "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) "
        "SELECT g, 'P' || (g % 50), 'p', '1' FROM generate_series(1, 3000) g");
    auto db = std::dynamic_pointer_cast<pg::PgDatabase>(
        ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"}));
    ASSERT_TRUE(db);
    pg::Connection& session = db->Connection();
    int between = 0;
    RecordsetOptions options;
    options.checkpoint = [&] {
      ++between;
      if (wiped) session.Exec("DISCARD ALL", "Cannot wipe the session");
    };
    auto rs = std::dynamic_pointer_cast<pg::PgRecordset>(db->OpenRecordset(kQuery, options));
    ASSERT_TRUE(rs);
    pg::PgRecordset::Limits limits;
    limits.maxBatchRows = 100;  // many transactions of deletions
    rs->SetLimits(limits);
    const CursorCounts counts = DeleteRepeats(*rs);
    EXPECT_EQ(counts.deleted, 2950);
    EXPECT_GT(between, 20);
    std::vector<std::string> expected;
    for (int id = 1; id <= 50; ++id) expected.push_back(std::to_string(id));
    EXPECT_EQ(Ids(), expected);
    rs.reset();
    if (wiped) continue;
    pg::Result left = session.Exec(
        "SELECT (SELECT count(*) FROM pg_cursors WHERE name <> ''), "
        "(SELECT count(*) FROM pg_prepared_statements WHERE name <> ''), "
        "(SELECT coalesce(string_agg(name, ', '), '') FROM pg_settings WHERE source = 'session')",
        "Cannot look at the session");
    EXPECT_STREQ(PQgetvalue(left.get(), 0, 0), "0") << "cursors left open";
    EXPECT_STREQ(PQgetvalue(left.get(), 0, 1), "0") << "statements left prepared";
    EXPECT_STREQ(PQgetvalue(left.get(), 0, 2), "") << "settings made for the session";
  }
}

TEST_F(PgEngineTest, LeavesARowThatAColleagueHoldsLockedRatherThanWaitOnIt) {
  // The colleague holds the repeat, which the deletion waits for; or the
  // row it repeats, which the transaction's first statement locks, sent
  // with its BEGIN and its bound on lock waits: the wait is bounded all the
  // same, and the transaction undone and tried again on the same session.
  struct Case {
    const char* locked;
    int id;
  };
  for (const Case& c : {Case{"the repeat", 2}, Case{"the row it repeats", 1}}) {
    SCOPED_TRACE(c.locked);
    SetUp();
    cluster_.Exec(
        "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
        "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1'), (4, 'B', 'p', '1')");
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    auto rs = std::dynamic_pointer_cast<pg::PgRecordset>(db->OpenRecordset(kQuery));
    ASSERT_TRUE(rs);
    pg::PgRecordset::Limits limits;
    limits.retries = 2;
    rs->SetLimits(limits);
    PgSession colleague(cluster_.Uri());
    colleague.Exec("BEGIN; SELECT * FROM rPaper2Press WHERE ID = " + std::to_string(c.id) + " FOR UPDATE");
    const CursorCounts counts = DeleteRepeats(*rs);
    colleague.Exec("COMMIT");
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_EQ(counts.leftChanged, 1);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "3"}));
  }
}

TEST_F(PgEngineTest, ACallThatTheServerDoesNotAnswerEndsWithinItsBoundLeavingNothingHalfDone) {
  // The server process serving the cursor is stopped just before the call
  // named, or the call takes longer than its bound; every call is bounded,
  // here to 1 s.
  struct Case {
    const char* call;
    int checkpoint;  ///< The cursor's checkpoint before the call, 0 for the commit of deletions, -1 for none.
    std::string says;
    std::string query = kQuery;
  };
  const std::vector<Case> cases = {
      {"the read's transaction", 1,
       "Cannot read the table rpaper2press on the PostgreSQL server " + cluster_.SocketFolder() +
           " port 5432, database twinsweep, user postgres: "
           "the server did not answer within 1 second (it was starting a transaction)"},
      {"the read of the whole table, slower than its bound", -1,
       "Cannot read the table rpaper2press on the PostgreSQL server " + cluster_.SocketFolder() +
           " port 5432, database twinsweep, user postgres: "
           "the server did not answer within 1 second (it was reading the whole table)",
       "Select * From rPaper2Press Where slowly(true) Order By PressName, PaperName, PaperSize"},
      {"a transaction of deletions", 2,
       "Cannot delete repeated rows of rpaper2press on the PostgreSQL server " + cluster_.SocketFolder() +
           " port 5432, database twinsweep, user postgres: the server did not answer within 1 second (it was starting "
           "a transaction)"},
      {"the commit of deletions", 0, "(it was committing a transaction)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    SetUp();
    cluster_.Exec(
        "CREATE FUNCTION slowly(b boolean) RETURNS boolean LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM pg_sleep(0.6); RETURN b; END$$; "
        "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
        "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1'), (4, 'B', 'p', '1')");
    auto db = std::dynamic_pointer_cast<pg::PgDatabase>(
        ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"}));
    ASSERT_TRUE(db);
    pg::Bounds bounds;
    bounds.statement = bounds.wholeTable = 1s;
    db->Connection().SetBounds(bounds);
    const pid_t server = PQbackendPID(db->Connection().Handle());
    std::optional<StoppedServerProcess> stopped;
    int checkpoints = 0;
    RecordingJournal journal;
    journal.onSync = [&] {
      if (c.checkpoint == 0) stopped.emplace(server);
    };
    RecordsetOptions options;
    options.checkpoint = [&] {
      if (++checkpoints == c.checkpoint) stopped.emplace(server);
    };
    options.journal = &journal;

    const auto start = Clock::now();
    const auto [kind, number, said] = CaughtFailure([&] {
      auto rs = db->OpenRecordset(c.query, options);
      DeleteRepeats(*rs);
    });
    const auto took = Clock::now() - start;
    ASSERT_TRUE(stopped || c.checkpoint < 0) << "the call was never reached";
    EXPECT_EQ(kind, FailureKind::ServerNoAnswer) << said;
    EXPECT_LT(took, 30s) << "a wide margin over the 1 s bound";
    EXPECT_TRUE(Contains(said, c.says)) << said << "\nlacks: " << c.says;
    EXPECT_TRUE(Contains(said, "then try again")) << said;
    // The connection is closed: the next call says so at once.
    EXPECT_TRUE(Contains(FailureOf([&] { db->OpenRecordset(kQuery); }), "did not answer within 1 second"));

    stopped.reset();
    AwaitServerProcessEnd(server);
    // What the server kept is whole: the rows kept are there, and a deleted
    // row was committed only with its transaction, after the journal had it.
    const std::vector<std::string> left = Ids();
    for (const std::string id : {"1", "3"}) EXPECT_TRUE(std::count(left.begin(), left.end(), id)) << id;
    for (const std::string id : {"2", "4"}) {
      if (!std::count(left.begin(), left.end(), id)) {
        EXPECT_TRUE(journal.ids.count(id)) << id << " deleted unjournaled";
      }
    }
    if (c.checkpoint != 0) {
      EXPECT_EQ(left.size(), 4u) << "nothing was committed";
    } else {
      EXPECT_TRUE(Contains(said, "its rows are in the restore file either way")) << said;
      EXPECT_EQ(journal.ids, (std::set<std::string>{"2", "4"}));
    }
  }
}

TEST_F(PgEngineTest, ALostConnectionEndsTheDeletionsSayingWhetherTheLastCommitIsInDoubt) {
  // The server process serving the cursor is ended (as a failover or a
  // crash ends it) at the moment named.
  struct Case {
    const char* moment;
    bool atCommit;  ///< When the journal syncs, just before the commit; else before the first transaction.
    std::string says;
  };
  const std::vector<Case> cases = {
      {"before a transaction of deletions", false,
       "It was lost before this transaction's commit was sent: its deletions were not committed."},
      {"as the commit is sent", true,
       "It was lost once this transaction's commit was sent: whether the server made that commit cannot be told; "
       "its rows are in the restore file either way."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    SetUp();
    cluster_.Exec(
        "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize) VALUES "
        "(1, 'A', 'p', '1'), (2, 'A', 'p', '1'), (3, 'B', 'p', '1'), (4, 'B', 'p', '1')");
    auto db = std::dynamic_pointer_cast<pg::PgDatabase>(
        ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"}));
    ASSERT_TRUE(db);
    const pid_t server = PQbackendPID(db->Connection().Handle());
    bool ended = false;
    auto end = [&] {
      if (ended) return;
      ended = true;
      PgSession administrator(cluster_.Uri());
      administrator.Exec("SELECT pg_terminate_backend(" + std::to_string(server) + ")");
      AwaitServerProcessEnd(server);
    };
    RecordingJournal journal;
    journal.onSync = [&] {
      if (c.atCommit) end();
    };
    RecordsetOptions options;
    // The deletions' progress is told just before each transaction.
    options.progress = [&](const CursorProgress& progress) {
      if (progress.phase == CursorProgress::Phase::Deleting && progress.fraction < 1 && !c.atCommit) end();
    };
    options.journal = &journal;

    const auto [kind, number, said] = CaughtFailure([&] {
      auto rs = db->OpenRecordset(kQuery, options);
      DeleteRepeats(*rs);
    });
    ASSERT_TRUE(ended) << "the moment was never reached";
    EXPECT_EQ(kind, FailureKind::ServerConnectionLost) << said;
    for (const std::string& part :
         {"Cannot delete repeated rows of rpaper2press on the PostgreSQL server " + cluster_.SocketFolder() +
              " port 5432, database twinsweep, user postgres: ",
          std::string("The connection to the server was lost."), c.says, std::string("then run Twinsweep again.")})
      EXPECT_TRUE(Contains(said, part)) << said << "\nlacks: " << part;
    // Every later call says so too, at once.
    EXPECT_TRUE(Contains(FailureOf([&] { db->OpenRecordset(kQuery); }), "The connection to the server was lost."));
    // The server undid the transaction it had not committed.
    EXPECT_EQ(Ids().size(), 4u);
    const std::set<std::string> journaled = c.atCommit ? std::set<std::string>{"2", "4"} : std::set<std::string>{};
    EXPECT_EQ(journal.ids, journaled);
  }
}

TEST_F(PgEngineTest, DeletionsWaitingBeyondMemoryGiveTheRestoreFileEveryValueAsDeleted) {
  // Values with line breaks, tabs, backslashes and quotes, JSON, bytes,
  // booleans and reals, nulls and a long value, in keys too, with the
  // deletions waiting in the queue's temporary file and applied in small
  // transactions: each row deleted comes back from the restore file exactly
  // as it was, whoever sorted the rows.
  const std::string rows =
      "INSERT INTO rPaper2Press SELECT i, E'Press \\\\N\\\\ ' || (i % 3), E'Gloss\\n\\tcoated', '4', "
      "E'line one\\r\\nline ''two'' \\\\ ' || i, jsonb_build_object('n', i, 'text', E'a\\nb\\\\c'), "
      "decode(repeat('00ff0d0a5c', i), 'hex'), i % 2 = 0, i / 7.0 FROM generate_series(1, 40) i; "
      "INSERT INTO rPaper2Press VALUES (41, E'Press \\\\N\\\\ 2', E'Gloss\\n\\tcoated', '4', repeat(E'x\\n', 5000), "
      "NULL, NULL, NULL, 'NaN')";
  struct Case {
    const char* name;
    const char* pressCollation;
    const char* sizeType;
  } cases[] = {
      {"the program sorts", "", "text"},
      {"the server sorts", " COLLATE english", "text"},
      {"a key of integers", "", "integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.Exec(
        "DROP TABLE rPaper2Press; DROP COLLATION IF EXISTS english; "
        "CREATE COLLATION english (provider = icu, locale = 'en-US'); "
        "CREATE TABLE rPaper2Press (ID integer PRIMARY KEY, PressName text" +
        std::string(c.pressCollation) + ", PaperName text, PaperSize " + c.sizeType +
        ", Note text, Doc jsonb, Picture bytea, Active boolean, Ratio real); " + rows);
    const std::string table = "SELECT t::text FROM rPaper2Press t ORDER BY ID";
    const std::vector<std::string> before = cluster_.Rows(table);
    ASSERT_EQ(before.size(), 41u);
    TempDir folder;
    auto db = ServerEngine().OpenDatabase(cluster_.Uri(), {.table = "rPaper2Press"});
    RestoreFile restore(db->Restore(), folder.Path(), std::chrono::system_clock::now());
    RecordsetOptions options;
    options.journal = &restore;
    auto rs = std::dynamic_pointer_cast<pg::PgRecordset>(db->OpenRecordset(kQuery, options));
    ASSERT_TRUE(rs);
    rs->SetWaitingInMemory(2);
    pg::PgRecordset::Limits limits;
    limits.maxBatchRows = 5;  // several transactions
    rs->SetLimits(limits);
    EXPECT_EQ(DeleteRepeats(*rs).deleted, 38);
    rs.reset();
    ASSERT_EQ(Ids(), (std::vector<std::string>{"1", "2", "3"}));
    const ProcessResult restored = RestoreAsItsHeadingSays(restore.Path());
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    EXPECT_EQ(cluster_.Rows(table), before);
  }
}

/// The built program with the Server setting naming the cluster.
class PgRun : public PgEngineTest, protected RunFiles {
 protected:
  void SetUp() override {
    PgEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
    SetServer(cluster_.Uri());
    cluster_.Exec(
        "INSERT INTO rPaper2Press VALUES (1, 'Heidelberg', 'Gloss', 'A4', 'first'), "
        "(2, 'Heidelberg', 'Gloss', 'A4', E'line one\\r\\nline ''two'''), (3, 'Komori', 'Matt', 'A3', NULL), "
        "(4, 'Heidelberg', 'Gloss', 'A4', 'again'), (5, 'Heidelberg', 'gloss', 'A4', 'case')");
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
  for (const auto& entry : std::filesystem::directory_iterator(state / "Corvane" / "twinsweep"))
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
  cluster_.Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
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
    std::string answerSeconds = "";  // ServerAnswerSeconds, unless empty
  };
  const std::vector<Case> cases = {
      {"a password", "postgresql://postgres:Pa55word@/twinsweep?host=" + cluster_.SocketFolder(), "carries a password"},
      {"not a URI", "twinsweep", "Set Server in the [Data] section of " + SettingsScope::FileFor(config)},
      {"no such database", cluster_.Uri("nosuch"), "database nosuch, user postgres"},
      {"a database without the table", cluster_.Uri("postgres"),
       "database postgres, user postgres (nor one whose name differs only in letter case). Check that Server in the "
       "[Data] section of " +
           SettingsScope::FileFor(config) + " names the suite's database"},
      {"a bound on the answer that is no number of seconds", cluster_.Uri(),
       "ServerAnswerSeconds in the [Data] section of " + SettingsScope::FileFor(config) +
           " is \"half a minute\", not a whole number of seconds from 1 to 86400",
       "half a minute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetServer(c.uri, c.answerSeconds);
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
  const bool prompted = process.WaitForOutput([](const std::string& out) { return Contains(out, "c = Cancel): "); },
                                              std::chrono::seconds(120));
  ::close(listener);
  ASSERT_TRUE(prompted) << process.OutputSoFar();
  EXPECT_TRUE(Contains(process.OutputSoFar(), "Cannot connect to the PostgreSQL server " + silent.Path().string()))
      << process.OutputSoFar();
  process.Write("cancel\n\n");
  EXPECT_EQ(process.Wait().exitCode, 1);
}

TEST_F(PgRun, AServerThatStopsAnsweringWhileItDeletesEndsTheRunWithinTheBound) {
  // Each press entered three times, in three passes: rows 1 to 3000 are
  // kept, 3001 to 9000 repeat them; rows without a press repeat nothing.
  // Every deletion takes a moment, so that the run is caught deleting.
  cluster_.Exec(
      "DELETE FROM rPaper2Press; INSERT INTO rPaper2Press SELECT g, 'Press ' || (g % 3000), 'Gloss', 'A4', "
      "'pass ' || ((g - 1) / 3000) FROM generate_series(1, 9000) g; "
      "INSERT INTO rPaper2Press VALUES (9001, NULL, 'Gloss', 'A4', 'a'), (9002, NULL, 'Gloss', 'A4', 'a'); "
      "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.001); "
      "RETURN old; END $$; "
      "CREATE TRIGGER slowly BEFORE DELETE ON rPaper2Press FOR EACH ROW EXECUTE FUNCTION slowly()");
  std::vector<std::string> kept;
  for (int id = 1; id <= 3000; ++id) kept.push_back(std::to_string(id));
  kept.insert(kept.end(), {"9001", "9002"});
  std::sort(kept.begin(), kept.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });

  SetServer(cluster_.Uri(), "5");
  Process run(options_);
  run.Write("\n");
  // The server process that serves the run, once it has committed some
  // deletions.
  PgSession watcher(cluster_.Uri());
  pid_t server = 0;
  PollUntil(120s, [&] {
    const auto found = watcher.Rows(
        "SELECT pid FROM pg_stat_activity WHERE application_name = 'twinsweep' AND "
        "(query LIKE 'DELETE FROM%' OR query LIKE 'WITH k AS%') AND (SELECT count(*) FROM rPaper2Press) < 9002");
    if (!found.empty()) server = std::stoi(found[0]);
    return server != 0;
  });
  ASSERT_NE(server, 0) << "the run was never seen deleting: " << run.OutputSoFar();
  std::optional<StoppedServerProcess> stopped(std::in_place, server);
  const auto stoppedAt = Clock::now();
  const ProcessResult result = run.Wait(180s);
  const auto took = Clock::now() - stoppedAt;
  stopped.reset();

  EXPECT_FALSE(result.timedOut) << "the run waited on the stopped server";
  EXPECT_LT(took, 5s + 60s) << "a wide margin over the 5 s bound";
  EXPECT_EQ(result.exitCode, 2) << result.err;
  for (const std::string& part :
       {"Cannot delete repeated rows of rpaper2press on the PostgreSQL server " + cluster_.SocketFolder() +
            " port 5432, database twinsweep, user postgres: the server did not answer within 5 seconds (it was ",
        std::string("Check that the server is running and reachable"), std::string("then try again"),
        std::string("Rows already deleted stay deleted")})
    EXPECT_TRUE(Contains(result.err, part)) << result.err << "\nlacks: " << part;

  // Once the server goes on, it undoes what it had not committed. No row
  // that is not a repeat is lost, and each row gone is in the restore file.
  AwaitServerProcessEnd(server);
  const std::vector<std::string> left = Ids();
  const std::set<std::string> present(left.begin(), left.end());
  for (const std::string& id : kept) EXPECT_TRUE(present.count(id)) << "row " << id << " lost";
  EXPECT_LT(left.size(), 9002u) << "some repeats were deleted before the stop";
  const std::vector<std::filesystem::path> files = RestoreFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(Contains(result.err, "The restore file of this run is " + files[0].string() + ".")) << result.err;
  const std::set<std::string> restorable = RestoredIds(files[0]);
  for (int id = 3001; id <= 9000; ++id)
    if (!present.count(std::to_string(id))) {
      EXPECT_TRUE(restorable.count(std::to_string(id))) << "row " << id;
    }

  // A second run leaves exactly the rows it should.
  cluster_.Exec("DROP TRIGGER slowly ON rPaper2Press");
  SetServer(cluster_.Uri());
  const ProcessResult second = RunProcess(options_, "\n");
  EXPECT_EQ(second.exitCode, 0) << second.err << second.out;
  EXPECT_EQ(Ids(), kept);
}

TEST_F(PgRun, OpeningChecksThatTheServerDoesNotAnswerGiveTheRetryPrompt) {
  // A colleague holds the table locked against every use: the check that
  // the table can be read waits on the lock, past the bound.
  PgSession colleague(cluster_.Uri());
  colleague.Exec("BEGIN; LOCK TABLE rPaper2Press IN ACCESS EXCLUSIVE MODE");
  SetServer(cluster_.Uri(), "2");
  Process process(options_);
  const bool prompted = process.WaitForOutput([](const std::string& out) { return Contains(out, "c = Cancel): "); },
                                              std::chrono::seconds(120));
  ASSERT_TRUE(prompted) << process.OutputSoFar();
  EXPECT_TRUE(Contains(process.OutputSoFar(),
                       "Cannot read the table rpaper2press on the PostgreSQL server " + cluster_.SocketFolder() +
                           " port 5432, database twinsweep, user postgres: the server did not answer within 2 seconds"))
      << process.OutputSoFar();
  // Once the colleague lets go, OK opens the database and the run completes.
  colleague.Exec("COMMIT");
  process.Write("\n\n");
  const ProcessResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "3", "5"}));
}

TEST_F(PgRun, TheRestoreFileGivesBackEveryKindOfColumnInItsOwnType) {
  // A shop's table with a column of each kind that applications use, its
  // ID an integer key, an identity GENERATED ALWAYS, or one BY DEFAULT.
  struct Case {
    const char* name;
    const char* id;
    bool overriding;  // the identity is GENERATED ALWAYS
  };
  const Case cases[] = {
      {"an integer key", "ID integer PRIMARY KEY", false},
      {"an identity generated always", "ID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY", true},
      {"an identity generated by default", "ID bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY", false},
  };
  const std::string types = R"sql(
      DROP TABLE IF EXISTS rPaper2Press; DROP TYPE IF EXISTS press_place; DROP TYPE IF EXISTS finish;
      DROP DOMAIN IF EXISTS grams; DROP DOMAIN IF EXISTS yes_no;
      CREATE TYPE press_place AS (hall text, bay integer);
      CREATE TYPE finish AS ENUM ('gloss', 'matt', 'silk');
      CREATE DOMAIN grams AS integer CHECK (VALUE > 0); CREATE DOMAIN yes_no AS boolean;)sql";
  const std::string columns = R"sql(, PressName text, PaperName text, PaperSize text,
      Active boolean, Amount numeric(12, 3), Tags text[], Doc json, DocB jsonb, Markup xml, Place press_place,
      Hours tstzrange, Sheets int4range, Surface finish, Weight grams, Price money, Spot point, Area box,
      Words tsvector, Token uuid, Stamped timestamptz, Took interval, Picture bytea,
      Total numeric GENERATED ALWAYS AS (Amount * 2) STORED,
      Ratio real, Factor double precision, Code char(6), Counted smallint, Big bigint, Note text, Approved yes_no)sql";
  // Rows 1 and 4 are kept; 2, 3 and 5 repeat them.
  const std::string rows = R"sql(
      (1, 'Heidelberg', 'Gloss', 'A4', true, 12.5, ARRAY['plain'], '{"a": 1}', '{"a": 1}', '<a/>',
       ROW('Hall A', 1), '[2024-01-01 08:00+00,2024-01-01 17:00+00)', '[1,10)', 'gloss', 80, 12.34, '(1,2)',
       '((0,0),(1,1))', 'a fat cat', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2024-01-31 14:25:02.123456+01',
       '1 day 02:03:04', '\x00ff', 0.1, 0.1, 'A4', 1, 1, 'first', true),
      (2, 'Heidelberg', 'Gloss', 'A4', false, -0.001,
       ARRAY[E'two\nlines', 'it''s "quoted"', E'back\\slash', E'cr\r\nlf', NULL, ''],
       E'{\n  "a": [1, 2],\n  "b": "x\\\\y"\n}', E'{\n  "note": "line\\nbreak",\n  "n": 1.50\n}',
       E'<note>\n  <to>Ann &amp; "Bob" \\</to>\n</note>', ROW(E'Hall\n"B" \\ ''x''', 3), 'empty', '(,5]', 'matt',
       1, -1234.56, '(-1.5,2.25)', '((3,4),(1,2))', E'line\nbreak ''quoted'' back\\\\slash',
       '00000000-0000-0000-0000-000000000000', '-infinity', '-1 years +2 mons -3 days 04:05:06.5',
       '\x0d0a5c27', 'NaN', '-Infinity', 'B2', -32768, 9223372036854775807, E'Gr\u00f6\u00dfe\r\nwith break', false),
      (3, 'Heidelberg', 'Gloss', 'A4', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (4, 'Komori', 'Matt', 'A3', true, 0, '{}', '[]', '{}', '<b/>', ROW('', 0), '[2024-01-01,2024-01-02)', '[0,1)',
       'silk', 2, 0, '(0,0)', '((0,0),(0,0))', '', '11111111-2222-3333-4444-555555555555', 'infinity', '0',
       '\x', 1, 1, '', 0, 0, '', true),
      (5, 'Komori', 'Matt', 'A3', true, 999999999.999, ARRAY[ARRAY['a', 'b'], ARRAY[E'\t', '{}']],
       '"just a string"', 'null', 'only text &amp; no <b>root</b>', ROW(NULL, NULL), '(,)', 'empty', 'gloss',
       2147483647, 0.01, '(1e-300,-1e300)', '((1.5,1.5),(-1.5,-1.5))', 'été:1A,2B ünter:3',
       'ffffffff-ffff-ffff-ffff-ffffffffffff', '2000-02-29 23:59:59.999999-12', '-178000000 years',
       '\x00', 3.4028235e38, 1e-300, ' ', 32767, -9223372036854775808, E'\\ no break \\', false))sql";
  const std::string table = "SELECT t::text FROM rPaper2Press t ORDER BY ID";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    cluster_.Exec(types + "CREATE TABLE rPaper2Press (" + c.id + columns + ");");
    cluster_.Exec(
        "INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize, Active, Amount, Tags, Doc, DocB, Markup, "
        "Place, Hours, Sheets, Surface, Weight, Price, Spot, Area, Words, Token, Stamped, Took, Picture, Ratio, "
        "Factor, Code, Counted, Big, Note, Approved)" +
        std::string(c.overriding ? " OVERRIDING SYSTEM VALUE" : "") + " VALUES " + rows);
    const std::vector<std::string> before = cluster_.Rows(table);
    ASSERT_EQ(before.size(), 5u);

    // The run's session and the restoring one write and read dates,
    // intervals and texts by other settings than the server's own.
    ProcessOptions run = options_;
    run.environment["PGDATESTYLE"] = "SQL, DMY";
    run.environment["PGTZ"] = "America/St_Johns";
    run.environment["PGOPTIONS"] = "-c IntervalStyle=sql_standard";
    const ProcessResult result = RunProcess(run, "\n");
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    EXPECT_TRUE(Contains(result.out, "Rows read: 5\nRepeats deleted: 3\n")) << result.out;
    ASSERT_EQ(Ids(), (std::vector<std::string>{"1", "4"}));

    const std::vector<std::filesystem::path> files = RestoreFiles();
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    std::stringstream script;
    script << in.rdbuf();
    EXPECT_EQ(Occurrences(script.str(), "\nINSERT INTO "), 3u) << "one row a line:\n" << script.str();
    EXPECT_EQ(Occurrences(script.str(), " OVERRIDING SYSTEM VALUE VALUES ("), c.overriding ? 3u : 0u) << script.str();
    EXPECT_FALSE(Contains(script.str(), "\"total\"")) << "the generated column is computed again:\n" << script.str();
    // Under other settings than the run's: the file sets its own.
    const ProcessResult restored =
        RestoreAsItsHeadingSays(files[0], {{"PGDATESTYLE", "German"},
                                           {"PGTZ", "Pacific/Chatham"},
                                           {"PGCLIENTENCODING", "LATIN1"},
                                           {"PGOPTIONS", "-c IntervalStyle=postgres_verbose"}});
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(restored.err, "") << script.str();
    EXPECT_EQ(cluster_.Rows(table), before) << script.str();
  }
}

TEST_F(PgRun, TheRestoreFilePutsBackEveryRowWhoseIdIsFreeAndReportsATakenOne) {
  const ProcessResult result = RunProcess(options_, "\n");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Rows 2 and 4 were deleted in one commit; a colleague has since given a
  // new row the ID of the first.
  cluster_.Exec("INSERT INTO rPaper2Press VALUES (2, 'Komori', 'Silk', 'B2', 'new')");
  const std::vector<std::filesystem::path> files = RestoreFiles();
  ASSERT_EQ(files.size(), 1u);
  const ProcessResult restored = RestoreAsItsHeadingSays(files[0]);
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(Occurrences(restored.err, "ERROR:"), 1u) << restored.err;
  EXPECT_TRUE(Contains(restored.err, "Key (id)=(2) already exists")) << restored.err;
  // Row 4 is back, every value as it was; the colleague's row 2 is as they left it.
  EXPECT_EQ(cluster_.Rows("SELECT ID, PressName, PaperName, PaperSize, Note FROM rPaper2Press ORDER BY ID"),
            (std::vector<std::string>{"1|Heidelberg|Gloss|A4|first", "2|Komori|Silk|B2|new", "3|Komori|Matt|A3|NULL",
                                      "4|Heidelberg|Gloss|A4|again", "5|Heidelberg|gloss|A4|case"}));
}

}  // namespace

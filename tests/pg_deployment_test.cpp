// The built program where shops keep the main database: behind PgBouncer in
// each of its pool modes while other clients work through it, behind
// pgpool-II balancing reads between a primary and its standby, on a hot
// standby and a read-only database, and across a failover from a primary
// that stops at once to its promoted standby. Every server, standby and
// pooler here is a real one, started in temporary folders of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Expect.h"
#include "tests/support/PgBouncer.h"
#include "tests/support/PgCluster.h"
#include "tests/support/PgPool.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Long enough for any run here; only reached when a run hangs.
constexpr auto kRunBound = 180s;

/// The SQL that makes rPaper2Press anew with `rows` pairings: each triple
/// about three times over, its copies spread over the table, every 50th
/// row without a size (it repeats nothing). The same every time.
std::string FreshPairings(int rows) {
  return "DROP SCHEMA public CASCADE; CREATE SCHEMA public; GRANT USAGE ON SCHEMA public TO PUBLIC; " +
         std::string(kPairingsTable) + "; INSERT INTO rPaper2Press SELECT g, 'Press ' || (g * 7919 % " +
         std::to_string(rows / 3) + " % 97), 'Gloss ' || (g * 7919 % " + std::to_string(rows / 3) +
         " / 97), CASE WHEN g % 50 = 0 THEN NULL ELSE 'A4' END, 'row ' || g FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

/// What one pass leaves: the lowest ID of each triple, and every row with
/// an empty value.
constexpr const char* kFirstOfEachTriple =
    "SELECT ID FROM rPaper2Press WHERE ID IN (SELECT min(ID) FROM rPaper2Press GROUP BY PressName, PaperName, "
    "PaperSize) OR PressName IS NULL OR PaperName IS NULL OR PaperSize IS NULL ORDER BY ID";

std::vector<std::string> Ids(PgSession& session) { return session.Rows("SELECT ID FROM rPaper2Press ORDER BY ID"); }

/// The built program with the Server setting, run as a process that
/// answers on standard input, its restore files in a folder of its own.
class ServerRun : public ::testing::Test, protected RunFiles {
 protected:
  ServerRun() {
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
  }
  ProcessOptions options_;
};

/// Clients that make short transactions of several statements, one after
/// another, each on a connection of its own, until the object goes.
class Churn {
 public:
  Churn(const std::string& uri, int clients) {
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, uri, c] {
        try {
          PgSession session(uri);
          const std::string id = std::to_string(c + 1);
          while (!stop_) {
            session.Exec("BEGIN");
            session.Exec("UPDATE churn SET n = n + 1 WHERE id = " + id);
            session.Exec("SELECT pg_sleep(0.002)");
            session.Exec("COMMIT");
            ++transactions_;
          }
        } catch (const std::exception& failure) {
          std::lock_guard<std::mutex> lock(mutex_);
          failures_.push_back(failure.what());
        }
      });
  }
  ~Churn() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  int Transactions() const { return transactions_; }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> transactions_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

/// A colleague who keeps updating a note of the rows that runs of repeats
/// keep (rows the program locks while it checks their repeats), and
/// records the longest wait of an update.
class NoteTaker {
 public:
  NoteTaker(const std::string& uri, std::vector<std::string> ids) : ids_(std::move(ids)) {
    thread_ = std::thread([this, uri] {
      try {
        PgSession session(uri);
        for (size_t i = 0; !stop_; ++i) {
          const auto start = Clock::now();
          session.Exec("UPDATE rPaper2Press SET Note = Note || '.' WHERE ID = " + ids_[i % ids_.size()]);
          const auto took = Clock::now() - start;
          std::lock_guard<std::mutex> lock(mutex_);
          longest_ = std::max(longest_, took);
          ++updates_;
        }
      } catch (const std::exception& failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = failure.what();
      }
    });
  }
  ~NoteTaker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds Longest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }
  int Updates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  std::string Failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  std::vector<std::string> ids_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Clock::duration longest_{};
  int updates_ = 0;
  std::string failure_;
  std::thread thread_;
};

class PoolerRun : public ServerRun {
 protected:
  void SetUp() override { REQUIRE_PG_CLUSTER(cluster_); }
  PgCluster& cluster_ = SharedCluster();
};

TEST_F(PoolerRun, ThroughATransactionPoolerUnderLoadLeavesWhatADirectRunLeavesAndHoldsColleaguesNoLonger) {
  constexpr int kRows = 30000;
  struct Outcome {
    std::vector<std::string> left;
    std::chrono::milliseconds longestUpdate{};
    int updates = 0;
  };
  // The same table, run on straight and through the pooler, with the same
  // colleague and six other clients at work beside the run.
  auto runOnce = [&](const std::string& uri) {
    Outcome outcome;
    cluster_.Exec(FreshPairings(kRows) + "; CREATE TABLE churn (id integer PRIMARY KEY, n integer); " +
                  "INSERT INTO churn SELECT g, 0 FROM generate_series(1, 6) g");
    PgSession direct(cluster_.Uri());
    const std::vector<std::string> expected = direct.Rows(kFirstOfEachTriple);
    std::vector<std::string> kept;
    for (size_t i = 0; i < expected.size(); i += 7) kept.push_back(expected[i]);
    SetServer(uri);
    Churn churn(uri, 6);
    NoteTaker colleague(uri, kept);
    const ProcessResult result = RunProcess(options_, "\n", kRunBound);
    colleague.Stop();
    churn.Stop();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
    EXPECT_TRUE(Contains(result.out, "Update completed.")) << result.out;
    EXPECT_EQ(churn.Failures(), std::vector<std::string>{}) << "the other clients' work failed";
    EXPECT_GT(churn.Transactions(), 0);
    EXPECT_EQ(colleague.Failure(), "");
    outcome.left = Ids(direct);
    EXPECT_EQ(outcome.left, expected);
    outcome.longestUpdate = colleague.Longest();
    outcome.updates = colleague.Updates();
    return outcome;
  };

  const Outcome straight = runOnce(cluster_.Uri());
  PgBouncer pooler(cluster_, PgBouncer::PoolMode::Transaction, 4);
  REQUIRE_PGBOUNCER(pooler);
  const Outcome pooled = runOnce(pooler.Uri());
  EXPECT_EQ(pooled.left, straight.left);
  RecordProperty("colleague_longest_update_direct_ms", std::to_string(straight.longestUpdate.count()));
  RecordProperty("colleague_longest_update_pooled_ms", std::to_string(pooled.longestUpdate.count()));
  std::cout << "The colleague's longest update waited " << straight.longestUpdate.count() << " ms straight ("
            << straight.updates << " updates) and " << pooled.longestUpdate.count() << " ms through the pooler ("
            << pooled.updates << " updates).\n";
  EXPECT_GT(pooled.updates, 0);
  // A transaction of deletions holds its locks for about 80 ms either way;
  // the margin is for a busy machine.
  EXPECT_LT(pooled.longestUpdate, std::max(3 * straight.longestUpdate, straight.longestUpdate + 2000ms));
}

TEST_F(PoolerRun, TransactionAndSessionPoolingWorkAndStatementPoolingIsRefusedSayingWhatToChange) {
  struct Case {
    PgBouncer::PoolMode mode;
    const char* name;
    int exitCode;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {PgBouncer::PoolMode::Transaction, "transaction", 0, {"Update completed."}},
      {PgBouncer::PoolMode::Session, "session", 0, {"Update completed."}},
      {PgBouncer::PoolMode::Statement,
       "statement",
       1,
       {"** Error opening the main database. **", "a connection pooler in statement mode",
        "transactions of several statements", "pool_mode = transaction", "Update NOT completed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.Exec(FreshPairings(300));
    PgSession direct(cluster_.Uri());
    const std::vector<std::string> before = Ids(direct);
    const std::vector<std::string> expected = direct.Rows(kFirstOfEachTriple);
    PgBouncer pooler(cluster_, c.mode, 2);
    REQUIRE_PGBOUNCER(pooler);
    SetServer(pooler.Uri());
    const ProcessResult result = RunProcess(options_, "\ncancel\n\n", kRunBound);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err << result.out;
    for (const std::string& part : c.says) EXPECT_TRUE(Contains(result.out, part)) << result.out << "\nlacks: " << part;
    EXPECT_EQ(Ids(direct), c.exitCode == 0 ? expected : before);
    // The preview opens as a run does, and is refused alike.
    options_.argv.push_back("--dry-run");
    const ProcessResult preview = RunProcess(options_, "cancel\n", kRunBound);
    options_.argv.pop_back();
    EXPECT_EQ(preview.exitCode, c.exitCode) << preview.err << preview.out;
    if (c.exitCode == 0) {
      EXPECT_TRUE(Contains(preview.out, "0 repeats would be deleted.")) << preview.out;
    }
  }
}

/// Waits at most 120 s for `standby` to replay all that `primary` has
/// written so far; false if it did not.
bool AwaitReplay(const PgCluster& primary, const PgCluster& standby) {
  const std::string written = primary.Rows("SELECT pg_current_wal_lsn()").at(0);
  return PollUntil(120s, [&] {
    return standby.Rows("SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn") ==
           std::vector<std::string>{"t"};
  });
}

/// Whether pgpool-II's log shows a statement that starts with `statement`
/// run on node `node`.
bool RanOn(const std::string& log, int node, const std::string& statement) {
  const std::string where = "DB node id: " + std::to_string(node) + " ";
  for (size_t at = log.find(where); at != std::string::npos; at = log.find(where, at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (Contains(line, "statement: " + statement)) return true;
  }
  return false;
}

/// A primary and its streaming standby of the test's own, for pgpool-II
/// to stand in front of.
class PgPoolRun : public ServerRun {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER(primary_);
    standby_ = std::make_unique<PgCluster>(PgCluster::StandbyOf{primary_});
  }
  PgCluster primary_;
  std::unique_ptr<PgCluster> standby_;
};

TEST_F(PgPoolRun, ThroughPgpoolThePreviewListsAndARunDeletesExactlyTheRepeatsWhicheverNodeAnswersReads) {
  struct Case {
    const char* name;
    PgPool::Reads reads;
  };
  for (const Case& c : {Case{"reads balanced over both nodes", PgPool::Reads::Either},
                        Case{"reads sent to the standby", PgPool::Reads::FromStandby}}) {
    SCOPED_TRACE(c.name);
    primary_.Exec(FreshPairings(300));
    PgSession direct(primary_.Uri());
    const std::vector<std::string> before = Ids(direct);
    const std::vector<std::string> expected = direct.Rows(kFirstOfEachTriple);
    ASSERT_TRUE(AwaitReplay(primary_, *standby_));
    PgPool pool(primary_, *standby_, c.reads);
    REQUIRE_PGPOOL(pool);
    SetServer(pool.Uri());

    options_.argv.push_back("--dry-run");
    const ProcessResult preview = RunProcess(options_, "", kRunBound);
    options_.argv.pop_back();
    EXPECT_EQ(preview.exitCode, 0) << preview.err << preview.out;
    EXPECT_TRUE(Contains(preview.out, std::to_string(before.size() - expected.size()) + " repeats would be deleted."))
        << preview.out;
    EXPECT_EQ(Ids(direct), before);

    const ProcessResult run = RunProcess(options_, "\n", kRunBound);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_TRUE(Contains(run.out, "Update completed.")) << run.out;
    EXPECT_EQ(Ids(direct), expected);
    // Every row deleted, and only those, is in the restore file.
    const std::vector<std::filesystem::path> files = RestoreFiles();
    ASSERT_EQ(files.size(), 1u);
    std::set<std::string> deleted(before.begin(), before.end());
    for (const std::string& id : expected) deleted.erase(id);
    EXPECT_EQ(RestoredIds(files[0]), deleted);
    std::filesystem::remove(files[0]);
    // The deletions went to the primary; the read of the table, to the
    // standby where pgpool-II sends reads there.
    const std::string log = pool.Log();
    EXPECT_TRUE(RanOn(log, 0, "Execute: DELETE")) << log;
    EXPECT_FALSE(RanOn(log, 1, "Execute: DELETE")) << log;
    if (c.reads == PgPool::Reads::FromStandby) {
      EXPECT_TRUE(RanOn(log, 1, "COPY (SELECT")) << log;
    }
    EXPECT_FALSE(Contains(log, "segmentation fault")) << log;
  }
}

TEST_F(PgPoolRun, AReadFromAStandbyBehindThePrimaryLeavesRowsAndDeletesNoRowThatIsNotARepeat) {
  // Five pairs, the second row of each a repeat of the first, as the
  // standby holds them while it replays nothing more.
  primary_.Exec(
      std::string(kPairingsTable) +
      "; INSERT INTO rPaper2Press VALUES (1, 'Heidelberg', 'Gloss', 'A4', 'a'), "
      "(2, 'Heidelberg', 'Gloss', 'A4', 'b'), (3, 'KBA', 'Gloss', 'A4', 'a'), (4, 'KBA', 'Gloss', 'A4', 'b'), "
      "(5, 'Komori', 'Gloss', 'A4', 'a'), (6, 'Komori', 'Gloss', 'A4', 'b'), "
      "(7, 'Manroland', 'Gloss', 'A4', 'a'), (8, 'Manroland', 'Gloss', 'A4', 'b'), "
      "(9, 'Ryobi', 'Gloss', 'A4', 'a'), (10, 'Ryobi', 'Gloss', 'A4', 'b')");
  ASSERT_TRUE(AwaitReplay(primary_, *standby_));
  standby_->Exec("SELECT pg_wal_replay_pause()");
  ASSERT_TRUE(PollUntil(120s, [&] {
    return standby_->Rows("SELECT pg_get_wal_replay_pause_state()") == std::vector<std::string>{"paused"};
  }));
  // Meanwhile on the primary: rows 2, 4 and 6 stop being repeats (the row
  // 2 repeated changed, 4 itself changed, the row 6 repeated is gone); 8
  // stays a repeat in another version; 11 is a new repeat; 12 is new.
  primary_.Exec(
      "UPDATE rPaper2Press SET PaperSize = 'A3' WHERE ID = 1; UPDATE rPaper2Press SET PaperName = 'Matt' WHERE ID = 4; "
      "DELETE FROM rPaper2Press WHERE ID = 5; UPDATE rPaper2Press SET Note = 'c' WHERE ID = 8; "
      "INSERT INTO rPaper2Press VALUES (11, 'Manroland', 'Gloss', 'A4', 'c'), (12, 'Shinohara', 'Gloss', 'A4', 'a')");
  PgPool pool(primary_, *standby_, PgPool::Reads::FromStandby);
  REQUIRE_PGPOOL(pool);
  SetServer(pool.Uri());

  const ProcessResult run = RunProcess(options_, "\n", kRunBound);
  EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
  // The rows read are the standby's ten, not the primary's eleven.
  for (const char* part : {"Rows read: 10", "Repeats deleted: 2",
                           "Left because another program changed or deleted "
                           "them first: 3",
                           "Update completed."})
    EXPECT_TRUE(Contains(run.out, part)) << run.out << "\nlacks: " << part;
  PgSession direct(primary_.Uri());
  EXPECT_EQ(Ids(direct), (std::vector<std::string>{"1", "2", "3", "4", "6", "7", "9", "11", "12"}));
  const std::vector<std::filesystem::path> files = RestoreFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(RestoredIds(files[0]), (std::set<std::string>{"8", "10"}));

  // Once the standby has caught up, the next run deletes the repeat left.
  standby_->Exec("SELECT pg_wal_replay_resume()");
  ASSERT_TRUE(AwaitReplay(primary_, *standby_));
  const ProcessResult next = RunProcess(options_, "\n", kRunBound);
  EXPECT_EQ(next.exitCode, 0) << next.err << next.out;
  EXPECT_EQ(Ids(direct), direct.Rows(kFirstOfEachTriple));
  EXPECT_EQ(Ids(direct), (std::vector<std::string>{"1", "2", "3", "4", "6", "7", "9", "12"}));
}

TEST_F(PgPoolRun, ReadsThatDecideADeletionGoToThePrimaryWhateverPgpoolBalancesOrTheRunIsRefused) {
  // pgpool-II sends reads to the standby alone, which replays nothing more
  // while on the primary the row that row 2 repeats changes and row 4
  // itself changes: neither is a repeat any longer, only row 6 is. The role
  // may not lock rows (no UPDATE), so the look-up of the rows repeated is a
  // plain SELECT in each transaction of deletions.
  struct Case {
    const char* name;
    std::string settings;
    std::string application;  // the setting's application_name, if any
    bool refused;
    std::vector<std::string> says;  // where refused
  };
  const std::vector<Case> cases = {
      {"load balancing kept on after a write", "disable_load_balance_on_write = 'off'\n", "", false, {}},
      {"set_config counted as a read", "read_only_function_list = 'set_config'\n", "", false, {}},
      {"comments allowed, load balancing kept on after a write",
       "allow_sql_comments = on\ndisable_load_balance_on_write = 'off'\n",
       "",
       true,
       {"is reached through pgpool-II 4.", "allow_sql_comments is on", "disable_load_balance_on_write is 'off'",
        "set allow_sql_comments = off", "app_name_redirect_preference_list = 'twinsweep:primary'",
        "Ask pgpool-II's administrator"}},
      {"comments allowed, set_config counted as a read",
       "allow_sql_comments = on\nread_only_function_list = 'set_config'\n",
       "",
       true,
       {"is reached through pgpool-II 4.", "allow_sql_comments is on", "read_only_function_list is set",
        "disable_load_balance_on_write = 'transaction'"}},
      {"comments allowed, Twinsweep's sessions sent to the primary",
       "allow_sql_comments = on\ndisable_load_balance_on_write = 'off'\n"
       "app_name_redirect_preference_list = 'psql:standby,twinsweep:primary'\n",
       "",
       false,
       {}},
      {"comments allowed, other sessions than this one sent to the primary",
       "allow_sql_comments = on\ndisable_load_balance_on_write = 'off'\n"
       "app_name_redirect_preference_list = 'twinsweep:primary'\n",
       "corvane",
       true,
       {"disable_load_balance_on_write is 'off'", "app_name_redirect_preference_list = 'corvane:primary'"}},
  };
  primary_.Exec("CREATE ROLE clerk LOGIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_.Exec("DROP TABLE IF EXISTS rPaper2Press; " + std::string(kPairingsTable) +
                  "; INSERT INTO rPaper2Press VALUES (1, 'Heidelberg', 'Gloss', 'A4', 'a'), "
                  "(2, 'Heidelberg', 'Gloss', 'A4', 'b'), (3, 'KBA', 'Gloss', 'A4', 'a'), "
                  "(4, 'KBA', 'Gloss', 'A4', 'b'), (5, 'Komori', 'Gloss', 'A4', 'a'), "
                  "(6, 'Komori', 'Gloss', 'A4', 'b'); GRANT SELECT, DELETE ON rPaper2Press TO clerk");
    ASSERT_TRUE(AwaitReplay(primary_, *standby_));
    standby_->Exec("SELECT pg_wal_replay_pause()");
    ASSERT_TRUE(PollUntil(120s, [&] {
      return standby_->Rows("SELECT pg_get_wal_replay_pause_state()") == std::vector<std::string>{"paused"};
    }));
    primary_.Exec(
        "UPDATE rPaper2Press SET PaperSize = 'A3' WHERE ID = 1; UPDATE rPaper2Press SET PaperName = 'Matt' WHERE ID = "
        "4");
    PgPool pool(primary_, *standby_, PgPool::Reads::FromStandby, c.settings);
    REQUIRE_PGPOOL(pool);
    SetServer(pool.Uri("twinsweep", "clerk") + (c.application.empty() ? "" : "&application_name=" + c.application));
    PgSession direct(primary_.Uri());
    const std::vector<std::string> before = Ids(direct);

    // Cancel answers the retry prompt of a refusal; Enter, the outcome.
    const ProcessResult run = RunProcess(options_, c.refused ? "cancel\n\n" : "\n", kRunBound);
    if (c.refused) {
      EXPECT_EQ(run.exitCode, 1) << run.err << run.out;
      for (const std::string& part : c.says) EXPECT_TRUE(Contains(run.out, part)) << run.out << "\nlacks: " << part;
      EXPECT_TRUE(Contains(run.out, "Update NOT completed.")) << run.out;
      EXPECT_EQ(Ids(direct), before);
      EXPECT_TRUE(RestoreFiles().empty());
      // The preview only reads, and may read a standby.
      options_.argv.push_back("--dry-run");
      const ProcessResult preview = RunProcess(options_, "", kRunBound);
      options_.argv.pop_back();
      EXPECT_EQ(preview.exitCode, 0) << preview.err << preview.out;
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
      EXPECT_TRUE(Contains(run.out, "Update completed.")) << run.out;
      // Row 6 alone was a repeat on the primary.
      EXPECT_EQ(Ids(direct), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
      const std::vector<std::filesystem::path> files = RestoreFiles();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(RestoredIds(files[0]), std::set<std::string>{"6"});
      std::filesystem::remove(files[0]);
      // The rows repeated were looked up on the primary.
      const std::string log = pool.Log();
      EXPECT_TRUE(RanOn(log, 0, "Execute: /*NO LOAD BALANCE*/ SELECT t.ctid")) << log;
      EXPECT_FALSE(RanOn(log, 1, "Execute: /*NO LOAD BALANCE*/")) << log;
    }
    standby_->Exec("SELECT pg_wal_replay_resume()");
    ASSERT_TRUE(AwaitReplay(primary_, *standby_));
  }
}

TEST_F(PgPoolRun, AConnectionThatAPoolerEndsMidRunIsReportedNamingThePoolerAndWhatToCheck) {
  struct Case {
    const char* name;
    std::string pooler;
  };
  for (const Case& c : {Case{"pgpool-II", "through pgpool-II 4."},
                        Case{"PgBouncer", "through a connection pooler (such as PgBouncer)"}}) {
    SCOPED_TRACE(c.name);
    // Rows 1 to 2000 are kept, 2001 to 6000 repeat them; each deletion
    // takes a moment, so that the run is caught deleting (it has seconds of
    // them left after its first commit). Once a row is put in `hold`, the
    // next deletion stays in its transaction, under an advisory lock that
    // tells its server process, until that process is ended (at most 100 s,
    // within the run's bound on an answer): the connection is ended in the
    // middle of a transaction, never between two, where a transaction
    // pooler would just hand the next one another server connection.
    primary_.Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public; " + std::string(kPairingsTable) +
                  "; INSERT INTO rPaper2Press SELECT g, 'Press ' || (g % 2000), 'Gloss', 'A4', 'n' "
                  "FROM generate_series(1, 6000) g; CREATE TABLE hold (held boolean); "
                  "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.005); "
                  "IF EXISTS (SELECT 1 FROM hold) THEN PERFORM pg_advisory_xact_lock(7); "
                  "FOR i IN 1..10000 LOOP PERFORM pg_sleep(0.01); END LOOP; END IF; RETURN old; END $$; "
                  "CREATE TRIGGER slowly BEFORE DELETE ON rPaper2Press FOR EACH ROW EXECUTE FUNCTION slowly()");
    ASSERT_TRUE(AwaitReplay(primary_, *standby_));
    std::unique_ptr<PgPool> pool;
    std::unique_ptr<PgBouncer> bouncer;
    if (c.pooler == "through pgpool-II 4.") {
      pool = std::make_unique<PgPool>(primary_, *standby_);
      REQUIRE_PGPOOL(*pool);
      SetServer(pool->Uri(), "150");
    } else {
      bouncer = std::make_unique<PgBouncer>(primary_, PgBouncer::PoolMode::Transaction, 2);
      REQUIRE_PGBOUNCER(*bouncer);
      SetServer(bouncer->Uri(), "150");
    }
    Process run(options_);
    run.Write("\n");
    {
      // The program's server connection ends while it deletes.
      PgSession administrator(primary_.Uri());
      const bool deleting = PollUntil(120s, [&] {
        return administrator.Rows("SELECT count(*) < 6000 FROM rPaper2Press") == std::vector<std::string>{"t"};
      });
      ASSERT_TRUE(deleting) << "the run was never seen deleting: " << run.OutputSoFar();
      administrator.Exec("INSERT INTO hold VALUES (true)");
      std::vector<std::string> held;
      ASSERT_TRUE(PollUntil(
          120s,
          [&] {
            held = administrator.Rows(
                "SELECT l.pid FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = 'advisory' "
                "AND l.objid = 7 AND l.granted AND a.application_name = 'twinsweep'");
            return !held.empty();
          }))
          << "the run was never seen holding: " << run.OutputSoFar();
      EXPECT_EQ(administrator.Rows("SELECT pg_terminate_backend(" + held.at(0) + ")"), std::vector<std::string>{"t"});
    }
    const ProcessResult result = run.Wait(kRunBound);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 2) << result.err << result.out;
    for (const std::string& part : {std::string("The connection to the server was lost"), c.pooler,
                                    std::string("which may have ended the connection itself"),
                                    std::string("Check the pooler's log"), std::string("then run Twinsweep again.")})
      EXPECT_TRUE(Contains(result.err, part)) << result.err << "\nlacks: " << part;
    // Rows 1 to 2000 are all there; each row gone is in the restore file.
    PgSession direct(primary_.Uri());
    EXPECT_EQ(direct.Rows("SELECT count(*) FROM rPaper2Press WHERE ID <= 2000"), std::vector<std::string>{"2000"});
    const std::vector<std::filesystem::path> files = RestoreFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::set<std::string> restorable = RestoredIds(files[0]);
    for (const std::string& id : direct.Rows("SELECT g FROM generate_series(2001, 6000) g EXCEPT SELECT ID FROM "
                                             "rPaper2Press"))
      EXPECT_TRUE(restorable.count(id)) << "row " << id;
    std::filesystem::remove(files[0]);
  }
}

/// A hot standby of the shared cluster, and a database there whose
/// transactions are read-only unless they ask otherwise.
class ReadOnlyServerRun : public ServerRun {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER(cluster_);
    cluster_.Exec("DROP DATABASE IF EXISTS frozen", "postgres");
    cluster_.Exec("CREATE DATABASE frozen", "postgres");
    for (const char* database : {"twinsweep", "frozen"}) cluster_.Exec(FreshPairings(300), database);
    cluster_.Exec("ALTER DATABASE frozen SET default_transaction_read_only = on", "postgres");
  }
  PgCluster& cluster_ = SharedCluster();
};

TEST_F(ReadOnlyServerRun, AStandbyOrReadOnlyDatabaseIsRefusedForARunAndReadByThePreview) {
  PgCluster standby(PgCluster::StandbyOf{cluster_});
  PgSession direct(cluster_.Uri());
  const std::vector<std::string> before = Ids(direct);
  const std::string repeats = std::to_string(before.size() - direct.Rows(kFirstOfEachTriple).size());
  struct Case {
    const char* name;
    std::string uri;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a hot standby", standby.Uri(),
       "The PostgreSQL server " + standby.SocketFolder() +
           " port 5432, database twinsweep, user postgres is a read-only standby"},
      {"a read-only database", cluster_.Uri("frozen"),
       "The PostgreSQL server " + cluster_.SocketFolder() +
           " port 5432, database frozen, user postgres is a read-only database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetServer(c.uri);
    const ProcessResult run = RunProcess(options_, "cancel\n\n", kRunBound);
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;
    for (const std::string& part :
         {std::string("** Error opening the main database. **"), c.says, std::string("name the primary"),
          std::string("target_session_attrs=read-write"), std::string("Update NOT completed.")})
      EXPECT_TRUE(Contains(run.out, part)) << run.out << "\nlacks: " << part;
    options_.argv.push_back("--dry-run");
    const ProcessResult preview = RunProcess(options_, "", kRunBound);
    options_.argv.pop_back();
    EXPECT_EQ(preview.exitCode, 0) << preview.err << preview.out;
    EXPECT_TRUE(Contains(preview.out, repeats + " repeats would be deleted.")) << preview.out;
  }
  EXPECT_EQ(Ids(direct), before);
  PgSession frozen(cluster_.Uri("frozen"));
  EXPECT_EQ(Ids(frozen), before);

  // Listed after its standby with target_session_attrs=read-write, the
  // primary is the one a run reaches.
  SetServer("postgresql:///twinsweep?host=" + standby.SocketFolder() + "," + cluster_.SocketFolder() +
            "&port=5432,5432&user=postgres&target_session_attrs=read-write");
  const ProcessResult run = RunProcess(options_, "\n", kRunBound);
  EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
  EXPECT_EQ(Ids(direct), direct.Rows(kFirstOfEachTriple));
}

TEST_F(ServerRun, AFailoverMidRunEndsItWithTheRestoreFileAndTheNextRunFinishesOnThePromotedStandby) {
  PgCluster primary;
  REQUIRE_PG_CLUSTER(primary);
  // Each press entered three times, in three passes: rows 1 to 3000 are
  // kept, 3001 to 9000 repeat them; rows without a press repeat nothing.
  // Every deletion takes a moment, so that the run is caught deleting.
  primary.Exec(std::string(kPairingsTable) +
               "; INSERT INTO rPaper2Press SELECT g, 'Press ' || (g % 3000), 'Gloss', 'A4', "
               "'pass ' || ((g - 1) / 3000) FROM generate_series(1, 9000) g; "
               "INSERT INTO rPaper2Press VALUES (9001, NULL, 'Gloss', 'A4', 'a'), (9002, NULL, 'Gloss', 'A4', 'a'); "
               "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.001); "
               "RETURN old; END $$; "
               "CREATE TRIGGER slowly BEFORE DELETE ON rPaper2Press FOR EACH ROW EXECUTE FUNCTION slowly()");
  PgCluster standby(PgCluster::StandbyOf{primary});
  std::set<std::string> kept;
  for (int id = 1; id <= 3000; ++id) kept.insert(std::to_string(id));
  kept.insert({"9001", "9002"});

  // The shop's setting lists both servers; the one that takes writes is used.
  const std::string both = "postgresql:///twinsweep?host=" + primary.SocketFolder() + "," + standby.SocketFolder() +
                           "&port=5432,5432&user=postgres&target_session_attrs=read-write";
  SetServer(both, "10");
  Process run(options_);
  run.Write("\n");
  {
    // The primary stops at once when it has committed some deletions.
    PgSession watcher(primary.Uri());
    const bool deleting = PollUntil(120s, [&] {
      return watcher.Rows("SELECT count(*) < 9002 FROM rPaper2Press") == std::vector<std::string>{"t"};
    });
    ASSERT_TRUE(deleting) << "the run was never seen deleting: " << run.OutputSoFar();
  }
  primary.StopImmediately();
  const auto stoppedAt = Clock::now();
  const ProcessResult first = run.Wait(kRunBound);
  const auto took = Clock::now() - stoppedAt;
  EXPECT_FALSE(first.timedOut) << "the run waited on the stopped server";
  EXPECT_LT(took, 10s + 60s) << "a wide margin over the 10 s bound";
  EXPECT_EQ(first.exitCode, 2) << first.err << first.out;
  const std::vector<std::filesystem::path> files = RestoreFiles();
  ASSERT_EQ(files.size(), 1u);
  for (const std::string& part :
       {"on the PostgreSQL server " + primary.SocketFolder() + " port 5432, database twinsweep, user postgres",
        std::string("The connection to the server was lost"), std::string("commit"),
        "The restore file of this run is " + files[0].string() + ".", std::string("Rows already deleted stay deleted")})
    EXPECT_TRUE(Contains(first.err, part)) << first.err << "\nlacks: " << part;
  // The server's own notice of its shutdown is not printed raw beside the
  // program's report, and no pooler is blamed where there is none.
  EXPECT_FALSE(Contains(first.err, "WARNING:")) << first.err;
  EXPECT_FALSE(Contains(first.err, "pooler")) << first.err;
  const std::set<std::string> restorable = RestoredIds(files[0]);
  // No row that is not a repeat is gone, and each row gone is in the
  // restore file: on `server`, in the state it is in.
  auto expectNothingLostBeyondTheRestoreFile = [&](PgSession& server) {
    const std::vector<std::string> left = Ids(server);
    const std::set<std::string> present(left.begin(), left.end());
    for (const std::string& id : kept) EXPECT_TRUE(present.count(id)) << "row " << id << " lost";
    for (int id = 3001; id <= 9000; ++id)
      if (!present.count(std::to_string(id))) {
        EXPECT_TRUE(restorable.count(std::to_string(id))) << "row " << id;
      }
    return left.size();
  };

  // The standby takes over with what reached it of those deletions.
  standby.Promote();
  PgSession promoted(standby.Uri());
  expectNothingLostBeyondTheRestoreFile(promoted);
  // The old primary, started again alone, shows what its own commits made
  // (at least the deletions seen before the stop); then it stops for good.
  primary.Restart();
  {
    PgSession old(primary.Uri());
    EXPECT_LT(expectNothingLostBeyondTheRestoreFile(old), 9002u);
  }
  primary.StopImmediately();

  // The next run, through the same setting, reaches the promoted standby
  // and finishes the job.
  promoted.Exec("DROP TRIGGER slowly ON rPaper2Press");
  SetServer(both);
  const ProcessResult second = RunProcess(options_, "\n", kRunBound);
  EXPECT_EQ(second.exitCode, 0) << second.err << second.out;
  const std::vector<std::string> after = Ids(promoted);
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), kept);
}

}  // namespace

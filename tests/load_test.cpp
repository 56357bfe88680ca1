// The built program on a busy main database: two copies at once, a colleague
// writing while it runs, and runs that are killed or interrupted halfway.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Long enough for any run here; only reached when a run hangs.
constexpr auto kRunBound = 90s;

/// Fills a new main database at `path` with `rows` pairings in one statement.
/// Each triple comes about `copies` times, its copies spread over the table;
/// triples that differ only in letter case or a trailing space are different
/// triples. The same seed gives the same table.
void GeneratePairings(const std::string& path, int rows, unsigned seed, int copies = 3) {
  TestDatabase db(path);
  db.Exec(kPairingsTable);
  // i * step mod a prime visits the rows' triples in a scattered order.
  const std::string step = std::to_string(48271 + 7919 * (seed % 1000));
  const std::string triples = std::to_string(std::max(1, rows / copies));
  db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          "), t(i, k) AS (SELECT i, (i * " + step + " + " + std::to_string(seed) + ") % 1000003 % " + triples +
          " FROM n) "
          "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
          "SELECT 'Press ' || (k % 31) || iif(k / 31 % 2 = 1, ' ', ''), "
          "iif(k / 62 % 2 = 1, 'gloss ', 'Gloss ') || (k / 124), 'A' || (k % 5), 'row ' || i FROM t");
}

const std::vector<std::string> kNone;

const std::string kBefore = "SELECT ID, PressName, PaperName, PaperSize, Note FROM before.rPaper2Press";
const std::string kNow = "SELECT ID, PressName, PaperName, PaperSize, Note FROM main.rPaper2Press";
/// What one pass leaves of the table as it was: the lowest ID of each triple.
const std::string kFirstOfEachTriple =
    kBefore + " WHERE ID IN (SELECT min(ID) FROM before.rPaper2Press GROUP BY PressName, PaperName, PaperSize)";

/// The main database after runs, opened beside the copy taken before them
/// (attached as `before`).
class AfterRuns {
 public:
  AfterRuns(const std::string& file, const std::string& before) : db_(file) {
    db_.Exec("ATTACH '" + before + "' AS before");
  }

  std::vector<std::string> IntegrityCheck() { return db_.Rows("PRAGMA main.integrity_check"); }

  /// A few rows of `query` that `other` does not return.
  std::vector<std::string> NotIn(const std::string& query, const std::string& other) {
    return db_.Rows("SELECT * FROM (" + query + " EXCEPT " + other + ") LIMIT 5");
  }

  std::int64_t Count(const std::string& query) {
    return std::stoll(db_.Rows("SELECT count(*) FROM (" + query + ")").at(0));
  }

  TestDatabase& Db() { return db_; }

 private:
  TestDatabase db_;
};

std::int64_t CountRows(const std::string& file) {
  TestDatabase db(file);
  return std::stoll(db.Rows("SELECT count(*) FROM rPaper2Press").at(0));
}

/// The state letter of process `pid` in /proc ('T' when stopped), or 0.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

std::string Describe(const ProcessResult& result) {
  return "exit " + std::to_string(result.exitCode) + ", signal " + std::to_string(result.signal) +
         (result.timedOut ? ", timed out" : "") + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

/// The first few of `problems` and how many there are, for a failure message.
std::string Some(const std::vector<std::string>& problems) {
  std::string text = std::to_string(problems.size()) + " in all:";
  for (size_t i = 0; i < problems.size() && i < 5; ++i) text += "\n  " + problems[i];
  return text;
}

bool Completed(const ProcessResult& result) {
  return result.exitCode == 0 && Contains(result.out, "Update completed.");
}

/// The seed of the random choices: fixed, unless TWINSWEEP_LOAD_SEED names another.
unsigned SeedOfRandomChoices() {
  const char* chosen = std::getenv("TWINSWEEP_LOAD_SEED");
  return chosen && *chosen ? static_cast<unsigned>(std::stoul(chosen)) : 20240611u;
}

class Load : public ::testing::Test, protected RunFiles {
 protected:
  Load() {
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
  }

  /// Makes the main database a generated table, and keeps a copy of it.
  void Generate(int rows, unsigned seed) {
    RemoveMainDatabase();
    GeneratePairings(file, rows, seed);
    std::filesystem::copy_file(file, before_, std::filesystem::copy_options::overwrite_existing);
  }

  /// Puts back the main database as it was generated.
  void Restore() {
    RemoveMainDatabase();
    std::filesystem::copy_file(before_, file);
  }

  /// Starts the program; the answer to its closing message is already on its input.
  std::unique_ptr<Process> Start() const {
    auto process = std::make_unique<Process>(options_);
    process->Write("\n");
    process->CloseInput();
    return process;
  }

  AfterRuns Check() const { return AfterRuns(file, before_); }

  /// How many restore files runs have left so far.
  size_t RestoreFiles() const {
    const std::filesystem::path folder = dir.Path() / "state" / "Corvane" / "twinsweep";
    std::error_code error;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) count += entry.is_regular_file();
    return count;
  }

  /// Waits until a run started after `restoreFilesBefore` were left is
  /// applying deletions: its restore file is begun and a transaction is open.
  /// (Opening the database journals a change too, to prove it may write; that
  /// journal alone says nothing of the pass.)
  bool WaitUntilDeleting(size_t restoreFilesBefore) const {
    return PollUntil(60s,
                     [&] { return RestoreFiles() > restoreFilesBefore && std::filesystem::exists(file + "-journal"); });
  }

  /// The database is sound, and of the generated rows only repeats are gone:
  /// every row left is as generated and the first row of each triple is left.
  void ExpectOnlyRepeatsGone() const {
    AfterRuns after = Check();
    EXPECT_EQ(after.IntegrityCheck(), std::vector<std::string>{"ok"});
    EXPECT_EQ(after.NotIn(kFirstOfEachTriple, kNow), kNone) << "rows that one pass keeps are missing";
    EXPECT_EQ(after.NotIn(kNow, kBefore), kNone) << "rows were changed or added";
  }

  /// The table is what one uninterrupted pass leaves of the generated one.
  void ExpectSinglePassResult() const {
    AfterRuns after = Check();
    EXPECT_EQ(after.NotIn(kFirstOfEachTriple, kNow), kNone) << "rows that one pass keeps are missing";
    EXPECT_EQ(after.NotIn(kNow, kFirstOfEachTriple), kNone) << "repeats are left";
  }

  void RemoveMainDatabase() const {
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-journal");
  }

  ProcessOptions options_;
  std::string before_ = (dir.Path() / "before.MDB").string();
};

TEST_F(Load, TwoCopiesStartedTogetherLeaveWhatOneRunLeaves) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE("table seed " + std::to_string(seed));
    Generate(6000, seed);
    const auto first = Start();
    const auto second = Start();
    for (Process* copy : {first.get(), second.get()}) {
      const ProcessResult result = copy->Wait(kRunBound);
      EXPECT_TRUE(Completed(result)) << Describe(result);
    }
    ExpectSinglePassResult();
  }
}

using Triple = std::array<std::string, 3>;

/// ID and triple of the rows `query` returns, as ID, press, paper, size.
std::map<std::int64_t, Triple> TriplesOf(TestDatabase& db, const std::string& query) {
  std::map<std::int64_t, Triple> rows;
  for (const std::string& row : db.Rows(query)) {
    const size_t a = row.find('|'), b = row.find('|', a + 1), c = row.find('|', b + 1);
    rows[std::stoll(row.substr(0, a))] = {row.substr(a + 1, b - a - 1), row.substr(b + 1, c - b - 1),
                                          row.substr(c + 1)};
  }
  return rows;
}

/// Another user of the suite, on a connection of its own that waits at most
/// a second for a lock: until stopped it inserts, changes and deletes rows of
/// rPaper2Press, one short statement at a time, and notes what each did.
/// Rows it writes get triples of their own ("Colleague", ...). Of the
/// generated rows (IDs 1 to `generated`) it touches each at most once.
class Colleague {
 public:
  struct Record {
    std::map<std::int64_t, Triple> inserted, changed;  ///< what it wrote, by ID
    std::set<std::int64_t> deleted;
    std::vector<std::string> failures;
    Clock::duration longestWait{};
    int writes = 0;
  };

  Colleague(const std::string& file, std::int64_t generated, unsigned seed)
      : thread_([this, file, generated, seed] { Work(file, generated, seed); }) {}
  ~Colleague() { Stop(); }

  /// Stops it; afterwards Done() tells what it did.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const Record& Done() const { return record_; }

 private:
  void Work(const std::string& file, std::int64_t generated, unsigned seed) {
    TestDatabase db(file);
    sqlite3_busy_timeout(db.Handle(), 1000);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> anyGenerated(1, generated);
    std::set<std::int64_t> picked;
    for (int n = 0; !stop_; ++n) {
      std::int64_t id = anyGenerated(random);
      while (!picked.insert(id).second) id = anyGenerated(random);
      const std::string mark = "colleague " + std::to_string(n);
      const int kind = n % 3;
      const Clock::time_point start = Clock::now();
      const int rc = kind == 0 ? db.TryExec(
                                     "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) "
                                     "VALUES ('Colleague', '" +
                                     mark + "', 'new')")
                     : kind == 1 ? db.TryExec("UPDATE rPaper2Press SET PressName = 'Colleague', PaperName = '" + mark +
                                              "', PaperSize = 'changed' WHERE ID = " + std::to_string(id))
                                 : db.TryExec("DELETE FROM rPaper2Press WHERE ID = " + std::to_string(id));
      record_.longestWait = std::max(record_.longestWait, Clock::now() - start);
      if (rc != SQLITE_OK) {
        record_.failures.push_back(mark + ": " + sqlite3_errmsg(db.Handle()));
      } else if (kind == 0) {
        // The new row may take the ID of a deleted one: it is not to be picked later.
        const std::int64_t newId = sqlite3_last_insert_rowid(db.Handle());
        record_.inserted[newId] = {"Colleague", mark, "new"};
        picked.insert(newId);
      } else if (sqlite3_changes(db.Handle()) == 1) {
        if (kind == 1) record_.changed[id] = {"Colleague", mark, "changed"};
        if (kind == 2) record_.deleted.insert(id);
      }
      ++record_.writes;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> stop_{false};
  Record record_;
  std::thread thread_;  // last: starts once the rest is ready
};

TEST_F(Load, AColleagueWritingDuringThePassIsNeitherBlockedNorUndone) {
  constexpr int kRows = 120000;
  Generate(kRows, 7);
  const auto program = Start();
  Colleague colleague(file, kRows, SeedOfRandomChoices());
  const ProcessResult result = program->Wait(kRunBound);
  colleague.Stop();
  ASSERT_TRUE(Completed(result)) << Describe(result);

  const Colleague::Record& did = colleague.Done();
  const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(did.longestWait).count();
  RecordProperty("colleague_longest_wait_ms", std::to_string(waitMs));
  std::cout << "The colleague made " << did.writes << " writes; the longest took " << waitMs << " ms.\n";
  EXPECT_TRUE(did.failures.empty()) << "writes refused while the program ran: " << Some(did.failures);
  ASSERT_FALSE(did.inserted.empty() || did.changed.empty() || did.deleted.empty()) << "the colleague hardly wrote";

  AfterRuns after = Check();
  const auto now = TriplesOf(after.Db(), "SELECT ID, PressName, PaperName, PaperSize FROM main.rPaper2Press");
  std::vector<std::string> lost;
  for (const auto& written : {did.inserted, did.changed}) {
    for (const auto& [id, triple] : written) {
      const auto row = now.find(id);
      if (row == now.end() || row->second != triple) lost.push_back("row " + std::to_string(id) + " it wrote");
    }
  }
  for (const std::int64_t id : did.deleted)
    if (now.count(id)) lost.push_back("row " + std::to_string(id) + " it deleted is back");
  EXPECT_TRUE(lost.empty()) << "the colleague's writes undone: " << Some(lost);

  // A triple whose first row the colleague left alone keeps that row, and only that row.
  std::map<Triple, std::vector<std::int64_t>> holders;
  for (const auto& [id, triple] : now) holders[triple].push_back(id);
  std::vector<std::string> wrong;
  const auto firsts = TriplesOf(after.Db(),
                                "SELECT min(ID), PressName, PaperName, PaperSize FROM "
                                "before.rPaper2Press GROUP BY PressName, PaperName, PaperSize");
  for (const auto& [first, triple] : firsts) {
    if (did.changed.count(first) || did.deleted.count(first)) continue;
    if (holders[triple] != std::vector<std::int64_t>{first})
      wrong.push_back(triple[0] + "|" + triple[1] + "|" + triple[2] + " held by " +
                      std::to_string(holders[triple].size()) + " rows");
  }
  EXPECT_TRUE(wrong.empty()) << Some(wrong);
}

/// The benchmark's colleague (bench/colleague.cpp) with `arguments`.
ProcessOptions ColleagueProcess(const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.argv = {TWINSWEEP_COLLEAGUE};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  return options;
}

/// The figure after `label` in a colleague's summary line ("longest wait
/// 12.3 ms"), or -1 when the line lacks it.
double FigureAfter(const std::string& summary, const std::string& label) {
  const size_t at = summary.find(label);
  return at == std::string::npos ? -1 : std::stod(summary.substr(at + label.size()));
}

TEST_F(Load, ALongReadKeepsNoColleagueFromReadingForLong) {
  // Rows entered in three passes of the same triples: the repeats are rows
  // 30001 to 90000, one stretch of row identities. The shop's index on
  // PaperName scatters each transaction's changes over its pages, so that
  // they outgrow the page cache even in a slow (sanitizer) build.
  constexpr int kTriples = 30000;
  RemoveMainDatabase();
  {
    TestDatabase db(file);
    db.Exec(kPairingsTable);
    db.Exec(
        "WITH RECURSIVE pass(k) AS (VALUES (1), (2), (3)), n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(kTriples) +
        ") "
        "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
        "SELECT 'Press ' || (i % 97), printf('Paper %05d gloss coated 350 g/m2 SRA3 grain long', "
        "(i * 7919) % " +
        std::to_string(kTriples) + "), 'A' || (i % 5), 'pass ' || k FROM pass, n ORDER BY k, i");
    db.Exec("CREATE INDEX byPaper ON rPaper2Press (PaperName)");
  }
  std::filesystem::copy_file(file, before_, std::filesystem::copy_options::overwrite_existing);

  const size_t restoreFiles = RestoreFiles();
  const auto program = Start();
  // Colleagues who read one row every 20 ms, in a process of their own (in
  // the process that holds the long read they would not be turned away).
  Process readers(ColleagueProcess({"--reads", file, std::to_string(program->Pid())}));
  ASSERT_TRUE(WaitUntilDeleting(restoreFiles)) << "the program never started deleting";
  // A colleague's report keeps one read open for 10 s while the deletions go on.
  Process longRead(ColleagueProcess({"--long-read", "10", file}));
  ASSERT_TRUE(longRead.WaitForOutput([](const std::string& out) { return Contains(out, "\n"); }))
      << longRead.Wait().err;
  const double rowsWhenReadBegan = FigureAfter(longRead.OutputSoFar(), "reading, ");
  const ProcessResult result = program->Wait(kRunBound);
  const ProcessResult read = readers.Wait(30s);
  const ProcessResult held = longRead.Wait(30s);
  ASSERT_TRUE(Completed(result)) << Describe(result);
  EXPECT_GT(rowsWhenReadBegan, kTriples) << "the long read began after the deletions: " << held.out;
  EXPECT_EQ(held.exitCode, 0) << held.err;

  ASSERT_EQ(read.exitCode, 0) << read.err;
  std::cout << read.out;
  const double longestMs = FigureAfter(read.out, "longest wait ");
  ASSERT_GE(longestMs, 0) << read.out;
  RecordProperty("longest_one_row_read_ms", std::to_string(longestMs));
  EXPECT_LT(longestMs, 1000) << "a colleague's one-row read waited that long: " << read.out << read.err;
  EXPECT_EQ(FigureAfter(read.out, "failed "), 0) << read.out << read.err;
  EXPECT_GT(FigureAfter(read.out, "colleague: "), 0) << read.out;
  ExpectSinglePassResult();
  EXPECT_EQ(Check().IntegrityCheck(), std::vector<std::string>{"ok"});
}

TEST_F(Load, AKilledRunLeavesOnlyRepeatsGoneAndTheNextRunFinishes) {
  constexpr int kRows = 20000;
  const unsigned seed = SeedOfRandomChoices();
  std::cout << "Random seed " << seed << " (set TWINSWEEP_LOAD_SEED to try another)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  Generate(kRows, seed);
  // A whole run sets the span the kills are spread over.
  const Clock::time_point start = Clock::now();
  const ProcessResult whole = Start()->Wait(kRunBound);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(Completed(whole)) << Describe(whole);
  std::cout << "A whole run takes " << span.count() << " ms\n";

  for (int round = 0; round < 20; ++round) {
    Restore();
    const auto program = Start();
    // Half the rounds kill it at any moment, the others once it has started deleting.
    const bool anyMoment = round % 2 == 0;
    if (!anyMoment) PollUntil(30s, [&] { return CountRows(file) < kRows; });
    const auto delay = std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(0, anyMoment ? span.count() : span.count() / 2)(random));
    std::this_thread::sleep_for(delay);
    program->Kill(SIGKILL);
    const ProcessResult killed = program->Wait(kRunBound);
    const std::int64_t deleted = kRows - CountRows(file);
    std::cout << "round " << round << ": " << (killed.signal == SIGKILL ? "killed" : "ended before the kill")
              << (anyMoment ? " " : " after deletions began and ") << delay.count() << " ms on, " << deleted
              << " rows deleted\n";
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectOnlyRepeatsGone();

    const ProcessResult again = Start()->Wait(kRunBound);
    EXPECT_TRUE(Completed(again)) << Describe(again);
    ExpectSinglePassResult();
  }
}

TEST_F(Load, StopSignalsEndThePassWhileDeletionsWaitAndLeaveNothingHalfDone) {
  struct Case {
    int signal;
    const char* says;
  };
  const Case cases[] = {{SIGINT, "Stopped by SIGINT (Ctrl-C)"},
                        {SIGTERM, "Stopped by SIGTERM"},
                        {SIGHUP, "Stopped by SIGHUP (the terminal was closed)"}};
  constexpr int kRows = 20000;
  Generate(kRows, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Restore();
    ProcessResult result;
    {
      // A colleague's long read keeps the program's first transaction from
      // committing: it is rolled back and tried again while the signal comes.
      ReadingColleague reader(file);
      const size_t restoreFiles = RestoreFiles();
      const auto program = Start();
      ASSERT_TRUE(WaitUntilDeleting(restoreFiles)) << "the program never started deleting";
      program->Kill(c.signal);
      result = program->Wait(30s);
    }
    EXPECT_EQ(result.signal, c.signal) << Describe(result);
    EXPECT_TRUE(Contains(result.err, c.says)) << result.err;
    EXPECT_TRUE(Contains(result.err, "Repeated rows deleted in this run: 0.")) << result.err;
    EXPECT_FALSE(Contains(result.out, "Update completed.")) << result.out;
    EXPECT_FALSE(std::filesystem::exists(file + "-journal")) << "a transaction was left behind";
    EXPECT_EQ(CountRows(file), kRows);
    const ProcessResult again = Start()->Wait(kRunBound);
    EXPECT_TRUE(Completed(again)) << Describe(again);
    ExpectSinglePassResult();
  }
}

TEST_F(Load, AStopSignalInTheMiddleOfARunLeavesOnlyRepeatsGone) {
  constexpr int kRows = 100000;
  Generate(kRows, 13);
  for (const int signal : {SIGINT, SIGTERM}) {
    Restore();
    const auto program = Start();
    // Whenever it comes: while reading, walking or deleting.
    std::this_thread::sleep_for(std::chrono::milliseconds(signal == SIGINT ? 100 : 400));
    program->Kill(signal);
    const ProcessResult result = program->Wait(30s);
    SCOPED_TRACE(Describe(result));
    EXPECT_TRUE(result.signal == signal || Completed(result));
    EXPECT_FALSE(std::filesystem::exists(file + "-journal")) << "a transaction was left behind";
    ExpectOnlyRepeatsGone();
    const ProcessResult again = Start()->Wait(kRunBound);
    EXPECT_TRUE(Completed(again)) << Describe(again);
    ExpectSinglePassResult();
  }
}

TEST_F(Load, CtrlZSuspendsThePassWhereItHoldsNoLock) {
  constexpr int kRows = 20000;
  Generate(kRows, 12);
  ProcessResult result;
  {
    std::unique_ptr<Process> program;
    {
      // As above: the program waits to commit its first transaction.
      ReadingColleague reader(file);
      const size_t restoreFiles = RestoreFiles();
      ProcessOptions job = options_;
      job.ownProcessGroup = true;
      program = std::make_unique<Process>(job);
      program->Write("\n");
      program->CloseInput();
      ASSERT_TRUE(WaitUntilDeleting(restoreFiles)) << "the program never started deleting";
      program->Kill(SIGTSTP);
      ASSERT_TRUE(PollUntil(30s, [&] { return ProcessState(program->Pid()) == 'T'; })) << "the program did not stop";
      TestDatabase other(file);
      sqlite3_busy_timeout(other.Handle(), 0);
      EXPECT_EQ(other.TryExec("BEGIN IMMEDIATE; ROLLBACK"), SQLITE_OK) << "the stopped program holds the write lock";
    }
    TestDatabase other(file);
    sqlite3_busy_timeout(other.Handle(), 0);
    EXPECT_EQ(other.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK) << "the stopped program holds a lock";
    program->Kill(SIGCONT);
    result = program->Wait(kRunBound);
  }
  EXPECT_TRUE(Completed(result)) << Describe(result);
  ExpectSinglePassResult();
}

}  // namespace

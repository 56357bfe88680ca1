// A colleague who keeps using the main database while twinsweep runs, and
// times how long each of its writes has to wait.
//
//   twinsweep-colleague DB_PATH PID
//
// Until process PID has ended it sleeps about 10 ms before every write and
// cycles through inserting a row of its own into rPaper2Press, changing the
// row's Note and deleting the row again, each as its own autocommit statement,
// so that it leaves the table as it found it. Now and then it also counts its
// rows, as a reader would. A cycle once started is always finished, so no row
// of its own is left behind when it stops (PID ended, SIGINT or SIGTERM).
//
// At the end it prints one line on standard output:
//
//   colleague: N writes, longest wait X ms, 99th percentile Y ms, failed F; R reads, longest Z ms, failed G
//
// A write's wait is the whole time its statement took, from the first step to
// the commit, so it includes the write's own cost. A failed write (SQLITE_BUSY
// after the 10 s busy timeout, say) counts in both N and F. Exit status 0,
// unless the database cannot be opened (1) or the arguments are wrong (2).

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 10000;
constexpr auto kPause = std::chrono::milliseconds(10);
constexpr int kCyclesPerRead = 10;
// Attempts at deleting its own row before giving up on it.
constexpr int kDeleteAttempts = 10;

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int) { stopRequested = 1; }

/// Whether process `pid` has ended. A process that has ended but that its
/// parent has not yet waited for (a zombie) still answers kill(pid, 0), so
/// its state in /proc counts too.
bool HasEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // "pid (command) state ...": the command may hold spaces and parentheses.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Timed {
  int rc = SQLITE_OK;
  double ms = 0;
};

/// Runs a prepared statement to its end and times it.
Timed Run(sqlite3_stmt* statement) {
  const auto start = Clock::now();
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement);
  Timed result;
  result.ms = Milliseconds(Clock::now() - start);
  result.rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
  sqlite3_reset(statement);
  return result;
}

struct Tally {
  std::vector<double> ms;
  long failed = 0;

  double Longest() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }
  /// Nearest-rank percentile.
  double Percentile(double p) const {
    if (ms.empty()) return 0.0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
  }
};

class Colleague {
 public:
  explicit Colleague(sqlite3* db) : db_(db) {}
  ~Colleague() {
    for (sqlite3_stmt* s : {insert_, update_, remove_, count_}) sqlite3_finalize(s);
  }
  Colleague(const Colleague&) = delete;
  Colleague& operator=(const Colleague&) = delete;

  /// Prepares the statements, which reads the schema: false, with the reason
  /// on standard error, when the table cannot be used.
  bool Prepare() {
    return Prepare("INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) VALUES ('Colleague', ?1, 'size', 'new')",
                   &insert_) &&
           Prepare("UPDATE rPaper2Press SET Note = ?2 WHERE ID = ?1", &update_) &&
           Prepare("DELETE FROM rPaper2Press WHERE ID = ?1", &remove_) &&
           Prepare("SELECT count(*) FROM rPaper2Press WHERE PressName = 'Colleague'", &count_);
  }

  /// One insert, update and delete of a row of its own, with a pause before each.
  void Cycle() {
    ++cycle_;
    if (cycle_ % kCyclesPerRead == 1) {
      std::this_thread::sleep_for(kPause);
      Count(reads_, Run(count_), "count its rows");
    }

    std::this_thread::sleep_for(kPause);
    const std::string paper = "paper " + std::to_string(cycle_);
    sqlite3_bind_text(insert_, 1, paper.c_str(), -1, SQLITE_TRANSIENT);
    if (!Count(writes_, Run(insert_), "insert a row")) return;  // nothing to undo
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);

    std::this_thread::sleep_for(kPause);
    const std::string note = "changed " + std::to_string(cycle_);
    sqlite3_bind_int64(update_, 1, id);
    sqlite3_bind_text(update_, 2, note.c_str(), -1, SQLITE_TRANSIENT);
    Count(writes_, Run(update_), "change its row's Note");

    // The row must go whatever happens, or the table keeps a trace of it.
    sqlite3_bind_int64(remove_, 1, id);
    for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
      std::this_thread::sleep_for(kPause);
      if (Count(writes_, Run(remove_), "delete its row")) return;
    }
    std::fprintf(stderr, "colleague: gave up deleting its row ID %lld, which is left in the table\n",
                 static_cast<long long>(id));
  }

  void Report() const {
    std::printf("colleague: %zu writes, longest wait %.1f ms, 99th percentile %.1f ms, failed %ld; "
                "%zu reads, longest %.1f ms, failed %ld\n",
                writes_.ms.size(), writes_.Longest(), writes_.Percentile(99), writes_.failed,
                reads_.ms.size(), reads_.Longest(), reads_.failed);
  }

 private:
  bool Prepare(const char* sql, sqlite3_stmt** statement) {
    const int rc = sqlite3_prepare_v2(db_, sql, -1, statement, nullptr);
    if (rc == SQLITE_OK) return true;
    std::fprintf(stderr, "colleague: cannot use the database: %s\n", sqlite3_errmsg(db_));
    return false;
  }

  /// Files a timed statement under `tally`; false when it failed, reported on standard error.
  bool Count(Tally& tally, const Timed& timed, const char* doing) {
    tally.ms.push_back(timed.ms);
    if (timed.rc == SQLITE_OK) return true;
    ++tally.failed;
    std::fprintf(stderr, "colleague: could not %s after %.1f ms: %s\n", doing, timed.ms, sqlite3_errstr(timed.rc));
    return false;
  }

  sqlite3* db_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  long cycle_ = 0;
  Tally writes_;
  Tally reads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DB_PATH PID\n", argc > 0 ? argv[0] : "twinsweep-colleague");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0' || pid <= 0 || static_cast<pid_t>(pid) != pid) {
    std::fprintf(stderr, "colleague: PID must be a process number, not '%s'\n", argv[2]);
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "colleague: cannot open %s: %s\n", argv[1], db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  int status = 0;
  {
    Colleague colleague(db);
    if (colleague.Prepare()) {
      while (!stopRequested && !HasEnded(static_cast<pid_t>(pid))) colleague.Cycle();
      colleague.Report();
    } else {
      status = 1;
    }
  }
  sqlite3_close(db);
  return status;
}

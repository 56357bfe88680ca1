// A colleague who keeps using the main database while twinsweep runs, and
// times how long each of its writes (or reads) has to wait.
//
//   twinsweep-colleague DB_PATH PID
//   twinsweep-colleague --reads DB_PATH PID
//   twinsweep-colleague --long-read SECONDS DB_PATH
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
// after the 10 s busy timeout, say) counts in both N and F.
//
// With --reads it only reads: about every 20 ms one row of rPaper2Press by
// its ID (going through the IDs there were when it started), each read an
// autocommit statement of its own, until process PID has ended; then
//
//   colleague: N one-row reads, longest wait X ms, 99th percentile Y ms, failed F
//
// A read's wait is the whole time its statement took.
//
// With --long-read it is the colleague whose report keeps one read
// transaction open: it begins one, counts the rows of rPaper2Press, prints
// "colleague: reading, N rows" (flushed), holds the read for SECONDS (or
// until SIGINT or SIGTERM), ends it and prints "colleague: held a read for
// X s".
//
// Every connection waits for locks up to 10 s (its busy timeout). Exit
// status 0, unless the database cannot be opened (1) or the arguments are
// wrong (2).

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
constexpr auto kReadPause = std::chrono::milliseconds(20);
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
    return Prepare(
               "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) VALUES ('Colleague', ?1, 'size', "
               "'new')",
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
    std::printf(
        "colleague: %zu writes, longest wait %.1f ms, 99th percentile %.1f ms, failed %ld; "
        "%zu reads, longest %.1f ms, failed %ld\n",
        writes_.ms.size(), writes_.Longest(), writes_.Percentile(99), writes_.failed, reads_.ms.size(),
        reads_.Longest(), reads_.failed);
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

/// Reads one row about every 20 ms until process `pid` has ended; prints the summary.
int ReadRows(sqlite3* db, pid_t pid) {
  sqlite3_int64 highest = 0;
  {
    sqlite3_stmt* top = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT max(ID) FROM rPaper2Press", -1, &top, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "colleague: cannot use the database: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    if (sqlite3_step(top) == SQLITE_ROW) highest = sqlite3_column_int64(top, 0);
    sqlite3_finalize(top);
  }
  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM rPaper2Press WHERE ID = ?1", -1, &read, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "colleague: cannot use the database: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  Tally reads;
  // A step prime to most table sizes scatters the reads over the table.
  constexpr sqlite3_int64 kStride = 7919;
  sqlite3_int64 id = 0;
  while (!stopRequested && !HasEnded(pid)) {
    std::this_thread::sleep_for(kReadPause);
    id = highest > 0 ? (id + kStride) % highest : 0;
    sqlite3_bind_int64(read, 1, id + 1);
    const Timed timed = Run(read);
    reads.ms.push_back(timed.ms);
    if (timed.rc != SQLITE_OK) {
      ++reads.failed;
      std::fprintf(stderr, "colleague: could not read row %lld after %.1f ms: %s\n", static_cast<long long>(id + 1),
                   timed.ms, sqlite3_errstr(timed.rc));
    }
  }
  sqlite3_finalize(read);
  std::printf("colleague: %zu one-row reads, longest wait %.1f ms, 99th percentile %.1f ms, failed %ld\n",
              reads.ms.size(), reads.Longest(), reads.Percentile(99), reads.failed);
  return 0;
}

/// Holds one read transaction open for `seconds`, or until asked to stop.
int HoldRead(sqlite3* db, double seconds) {
  const auto start = Clock::now();
  sqlite3_stmt* count = nullptr;
  const bool reading = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                       sqlite3_prepare_v2(db, "SELECT count(*) FROM rPaper2Press", -1, &count, nullptr) == SQLITE_OK &&
                       sqlite3_step(count) == SQLITE_ROW;
  const sqlite3_int64 rows = reading ? sqlite3_column_int64(count, 0) : 0;
  // The read goes on until COMMIT, after the statement is done.
  sqlite3_finalize(count);
  if (!reading) {
    std::fprintf(stderr, "colleague: cannot begin the long read: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::printf("colleague: reading, %lld rows\n", static_cast<long long>(rows));
  std::fflush(stdout);
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!stopRequested && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::printf("colleague: held a read for %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

/// The process number in `text`, or 0 when it is not one.
pid_t ProcessNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || pid <= 0 || static_cast<pid_t>(pid) != pid) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

int main(int argc, char** argv) {
  enum class Mode { Writes, Reads, LongRead } mode = Mode::Writes;
  const char* path = nullptr;
  pid_t pid = 0;
  double seconds = 0;
  const char* name = argc > 0 ? argv[0] : "twinsweep-colleague";
  if (argc == 3) {
    path = argv[1];
    pid = ProcessNumber(argv[2]);
  } else if (argc == 4 && std::string(argv[1]) == "--reads") {
    mode = Mode::Reads;
    path = argv[2];
    pid = ProcessNumber(argv[3]);
  } else if (argc == 4 && std::string(argv[1]) == "--long-read") {
    mode = Mode::LongRead;
    path = argv[3];
    char* end = nullptr;
    seconds = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(seconds >= 0)) {
      std::fprintf(stderr, "colleague: SECONDS must be a number of seconds, not '%s'\n", argv[2]);
      return 2;
    }
  } else {
    std::fprintf(stderr,
                 "usage: %s DB_PATH PID\n       %s --reads DB_PATH PID\n       %s --long-read SECONDS DB_PATH\n", name,
                 name, name);
    return 2;
  }
  if (mode != Mode::LongRead && pid == 0) {
    std::fprintf(stderr, "colleague: PID must be a process number, not '%s'\n", argv[argc - 1]);
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "colleague: cannot open %s: %s\n", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  int status = 0;
  if (mode == Mode::Reads) {
    status = ReadRows(db, pid);
  } else if (mode == Mode::LongRead) {
    status = HoldRead(db, seconds);
  } else {
    Colleague colleague(db);
    if (colleague.Prepare()) {
      while (!stopRequested && !HasEnded(pid)) colleague.Cycle();
      colleague.Report();
    } else {
      status = 1;
    }
  }
  sqlite3_close(db);
  return status;
}

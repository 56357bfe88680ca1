// Times the cursor's key sorter on generated rows of three short texts, as
// the pass sorts presses, papers and sizes, and tells the process's peak
// memory.
//
//   twinsweep-sort-bench [--rows N] [--repeats P] [--pad B] [--buffer-mib M] [--sqlite]
//
// --rows        rows to sort (default 1000000)
// --repeats     percent of rows that repeat an earlier row's texts (default 30)
// --pad         bytes added to every paper name (default 0), for larger rows
// --buffer-mib  the size of each of the sorter's two buffers (default its own)
// --sqlite      then sorts the same rows the way the cursor does without the
//               sorter, in SQLite's temporary storage, for comparison (its
//               memory counts in the peak printed after it)
//
// Prints the time that making the rows takes alone, then one line per sorter: rows, seconds to add and finish, seconds
// to read back, total seconds, and the peak resident set size so far in MiB. Checks that the rows come back in order;
// exit status 1 if not.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/sort/KeySorter.h"

namespace {

using keysort::KeySorter;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct Row {
  std::int64_t id;
  DbValue keys[3];
};

/// The rows' keys, made again for each sorter instead of held: the
/// generator's memory should not count in the peak.
class Generator {
 public:
  Generator(long rows, int repeats, size_t pad) : rows_(rows), repeats_(repeats), pad_(pad, '.') {}
  template <class Use>
  void Each(Use&& use) const {
    static const char* const sizes[] = {"A4", "A3", "A5", "B5", "Letter", "Legal", "SRA3", "Tabloid"};
    std::mt19937_64 random(20240611);
    Row row;
    for (long i = 0; i < rows_; ++i) {
      row.id = i + 1;
      // A repeat takes its texts from one of a few thousand fixed seeds,
      // which other rows take too.
      std::uint64_t seed = random();
      if (i > 0 && static_cast<int>(random() % 100) < repeats_) seed = seeds_[random() % seeds_.size()];
      row.keys[0] = "Press " + std::to_string(Mix(seed, 1) % 2000);
      row.keys[1] = "Gloss " + std::to_string(Mix(seed, 2) % 5000) + pad_;
      row.keys[2] = Text(sizes[Mix(seed, 3) % 8]);
      use(row);
    }
  }

 private:
  /// A number made from a seed and a salt (SplitMix64's finaliser).
  static std::uint64_t Mix(std::uint64_t seed, std::uint64_t salt) {
    std::uint64_t z = seed + salt * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  static std::vector<std::uint64_t> Seeds() {
    std::vector<std::uint64_t> seeds(4096);
    std::mt19937_64 random(7);
    for (auto& s : seeds) s = random();
    return seeds;
  }
  long rows_;
  int repeats_;
  std::string pad_;
  std::vector<std::uint64_t> seeds_ = Seeds();
};

bool InOrder(const std::vector<DbValue>& previous, const std::vector<DbValue>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const Text& a = std::get<Text>(previous[i]);
    const Text& b = std::get<Text>(keys[i]);
    if (a != b) return a < b;
  }
  return true;
}

int RunSorter(const Generator& generator, long rows, size_t bufferBytes) {
  const auto start = Clock::now();
  KeySorter::Options options;
  if (bufferBytes > 0) options.bufferBytes = bufferBytes;
  KeySorter sorter({{}, {}, {}}, options);
  generator.Each([&](const Row& row) { sorter.Add(row.id, row.keys); });
  sorter.Finish();
  const auto added = Clock::now();
  std::int64_t id = 0;
  std::vector<DbValue> keys, previous;
  long read = 0;
  bool ordered = true;
  while (sorter.Next(id, keys)) {
    if (read++ > 0) ordered = ordered && InOrder(previous, keys);
    std::swap(previous, keys);
  }
  const auto end = Clock::now();
  std::printf("key sorter: %ld rows, add+finish %.3f s, read %.3f s, total %.3f s, peak RSS %.1f MiB\n", rows,
              Seconds(start, added), Seconds(added, end), Seconds(start, end), PeakMiB());
  if (read != rows || !ordered) {
    std::fprintf(stderr, "sort_bench: the sorter gave %ld of %ld rows%s\n", read, rows,
                 ordered ? "" : ", out of order");
    return 1;
  }
  return 0;
}

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sort_bench: SQLite: %s\n", sqlite3_errmsg(db));
    std::exit(2);
  }
}

/// The same rows copied into SQLite's temporary storage and sorted there, as
/// the cursor does without the sorter.
void RunSqlite(const Generator& generator) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db), db);
  Check(sqlite3_exec(db,
                     "PRAGMA temp_store = FILE; CREATE TEMP TABLE scan (row_id INTEGER PRIMARY KEY, k0, k1, k2);"
                     "CREATE TEMP TABLE sorted (position INTEGER PRIMARY KEY, row_id, k0, k1, k2); BEGIN",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO scan VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr), db);
  generator.Each([&](const Row& row) {
    sqlite3_bind_int64(insert, 1, row.id);
    for (int i = 0; i < 3; ++i) {
      const Text& t = std::get<Text>(row.keys[i]);
      sqlite3_bind_text(insert, i + 2, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
    Check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  });
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db,
                     "INSERT INTO sorted (row_id, k0, k1, k2) SELECT row_id, k0, k1, k2 FROM scan "
                     "ORDER BY k0, k1, k2, k0 COLLATE BINARY, k1 COLLATE BINARY, k2 COLLATE BINARY, row_id; COMMIT",
                     nullptr, nullptr, nullptr),
        db);
  const auto added = Clock::now();
  sqlite3_stmt* read = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT row_id, k0, k1, k2 FROM sorted ORDER BY position", -1, &read, nullptr), db);
  long count = 0;
  while (sqlite3_step(read) == SQLITE_ROW) ++count;
  sqlite3_finalize(read);
  sqlite3_close(db);
  const auto end = Clock::now();
  std::printf("SQLite temp tables: %ld rows, copy+sort %.3f s, read %.3f s, total %.3f s, peak RSS %.1f MiB\n", count,
              Seconds(start, added), Seconds(added, end), Seconds(start, end), PeakMiB());
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  int repeats = 30;
  size_t bufferBytes = 0;
  size_t pad = 0;
  bool sqlite = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sqlite") {
      sqlite = true;
    } else if (i + 1 < argc && (arg == "--rows" || arg == "--repeats" || arg == "--pad" || arg == "--buffer-mib")) {
      const long value = std::strtol(argv[++i], nullptr, 10);
      if (arg == "--rows") rows = value;
      if (arg == "--repeats") repeats = static_cast<int>(value);
      if (arg == "--pad") pad = static_cast<size_t>(value);
      if (arg == "--buffer-mib") bufferBytes = static_cast<size_t>(value) << 20;
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--repeats P] [--pad B] [--buffer-mib M] [--sqlite]\n", argv[0]);
      return 2;
    }
  }
  const Generator generator(rows, repeats, pad);
  // Making the rows costs time too, which both sorters' times include.
  const auto start = Clock::now();
  size_t bytes = 0;
  generator.Each([&](const Row& row) { bytes += std::get<Text>(row.keys[0]).size(); });
  std::printf("generating the rows alone: %.3f s; peak RSS %.1f MiB\n", Seconds(start, Clock::now()), PeakMiB());
  const int status = RunSorter(generator, rows, bufferBytes);
  if (sqlite) RunSqlite(generator);
  return status;
}

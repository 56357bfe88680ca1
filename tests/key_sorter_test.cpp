// The cursor's key sorter: the same order as SQLite's own ORDER BY, rows
// spilled to a temporary file and merged back, and that file's folder.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sort/KeySorter.h"
#include "engine/sort/RecordSorter.h"
#include "tests/support/Environment.h"
#include "tests/support/Expect.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace fs = std::filesystem;

namespace {

using keysort::KeySorter;
using keysort::SortTerm;
using Collation = SortTerm::Collation;
using namespace std::string_literals;

struct Row {
  std::int64_t id;
  std::vector<DbValue> keys;
};

/// The files this process holds open in `folder`, as /proc tells them.
std::vector<std::string> FilesOpenIn(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (!error && target.rfind(folder.string() + "/", 0) == 0) files.push_back(target);
  }
  return files;
}

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

/// The name of the column of the i-th key.
Text KeyName(size_t i) {
  Text name = "k";
  name += std::to_string(i);
  return name;
}

Text TermSql(size_t i, const SortTerm& term) {
  static const char* const names[] = {"BINARY", "NOCASE", "RTRIM"};
  Text sql = KeyName(i);
  sql += " COLLATE ";
  sql += names[static_cast<int>(term.collation)];
  if (term.descending) sql += " DESC";
  // SQLite's own placement is left to SQLite, so that it is checked too.
  if (term.nullsFirst == term.descending) sql += term.nullsFirst ? " NULLS FIRST" : " NULLS LAST";
  return sql;
}

/// The row identities in the order SQLite's ORDER BY gives the rows.
std::vector<std::int64_t> SqliteOrder(const fs::path& folder, const std::vector<SortTerm>& terms,
                                      const std::vector<Row>& rows) {
  TestDatabase db((folder / "keys.db").string());
  Text columns, order, binary;
  for (size_t i = 0; i < terms.size(); ++i) {
    const Text key = KeyName(i);
    columns += ", ";
    columns += key;
    order += TermSql(i, terms[i]);
    order += ", ";
    binary += key;
    binary += " COLLATE BINARY, ";
  }
  db.Exec("DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER PRIMARY KEY" + columns + "); BEGIN");
  sqlite3_stmt* insert = nullptr;
  Text marks = "?";
  for (size_t i = 0; i < terms.size(); ++i) marks += ", ?";
  if (sqlite3_prepare_v2(db.Handle(), ("INSERT INTO t VALUES (" + marks + ")").c_str(), -1, &insert, nullptr) !=
      SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.Handle()));
  for (const Row& row : rows) {
    sqlite3_bind_int64(insert, 1, row.id);
    for (size_t i = 0; i < row.keys.size(); ++i) {
      const int at = static_cast<int>(i) + 2;
      const DbValue& v = row.keys[i];
      if (const auto* n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(insert, at, *n);
      if (const auto* r = std::get_if<double>(&v)) sqlite3_bind_double(insert, at, *r);
      if (const auto* t = std::get_if<Text>(&v))
        sqlite3_bind_text(insert, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      if (const auto* b = std::get_if<Blob>(&v))
        sqlite3_bind_blob(insert, at, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
      if (IsNull(v)) sqlite3_bind_null(insert, at);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.Handle()));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  db.Exec("COMMIT");
  std::vector<std::int64_t> ids;
  for (const std::string& id : db.Rows("SELECT id FROM t ORDER BY " + order + binary + "id"))
    ids.push_back(std::stoll(id));
  return ids;
}

/// A value as the sorter should give it back: the same, bit for bit, except
/// that a NaN comes back as null (SQLite keeps none).
bool SameAsAdded(const DbValue& added, const DbValue& back) {
  if (const auto* r = std::get_if<double>(&added)) {
    if (std::isnan(*r)) return IsNull(back);
    const auto* s = std::get_if<double>(&back);
    return s && std::memcmp(r, s, sizeof *r) == 0;
  }
  return added == back;
}

struct Sorted {
  std::vector<std::int64_t> ids;
  std::vector<std::string> openWhileReading;  ///< the sorter's files in the folder
};

/// Sorts `rows` with temporary files going to `folder`; checks the values
/// that come back and that nothing stays in the folder.
Sorted SortWithSorter(const fs::path& folder, const std::vector<SortTerm>& terms, const std::vector<Row>& rows,
                      size_t bufferBytes) {
  std::map<std::int64_t, const Row*> byId;
  for (const Row& row : rows) byId[row.id] = &row;
  Sorted sorted;
  {
    EnvironmentScope environment;
    environment.Set("SQLITE_TMPDIR", std::nullopt);
    environment.Set("TMPDIR", folder.string());
    KeySorter sorter(terms, KeySorter::Options{bufferBytes});
    for (const Row& row : rows) sorter.Add(row.id, row.keys.data());
    sorter.Finish();
    EXPECT_EQ(sorter.Count(), static_cast<std::int64_t>(rows.size()));
    sorted.openWhileReading = FilesOpenIn(folder);
    EXPECT_EQ(Entries(folder), std::vector<std::string>{}) << "the temporary file must have no name";
    std::int64_t id = 0;
    std::vector<DbValue> keys;
    while (sorter.Next(id, keys)) {
      sorted.ids.push_back(id);
      const auto it = byId.find(id);
      if (it == byId.end()) {
        ADD_FAILURE() << "row " << id << " was never added";
        continue;
      }
      EXPECT_EQ(keys.size(), terms.size());
      for (size_t i = 0; i < keys.size() && i < it->second->keys.size(); ++i)
        EXPECT_TRUE(SameAsAdded(it->second->keys[i], keys[i]))
            << "row " << id << " term " << i << ": added " << DescribeValue(it->second->keys[i]) << ", got back "
            << DescribeValue(keys[i]);
    }
    EXPECT_FALSE(sorter.Next(id, keys)) << "the end stays the end";
  }
  EXPECT_EQ(FilesOpenIn(folder), std::vector<std::string>{}) << "the sorter's file must be closed with it";
  EXPECT_EQ(Entries(folder), std::vector<std::string>{});
  return sorted;
}

/// Values that tell the orders apart: every storage class, integers and
/// reals that differ only beyond a real's precision, texts that differ in
/// letter case, trailing spaces, bytes between the upper and lower case
/// letters, bytes after a zero byte.
std::vector<DbValue> ValuePool() {
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t big = std::int64_t{1} << 53;
  std::vector<DbValue> pool = {
      std::monostate{},
      std::monostate{},
      std::monostate{},
      std::int64_t{0},
      std::int64_t{1},
      std::int64_t{-1},
      std::int64_t{2},
      big,
      big + 1,
      big - 1,
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      0.0,
      -0.0,
      1.0,
      1.5,
      -1.5,
      2.0,
      static_cast<double>(big),
      9223372036854775807.0,
      -9223372036854775808.0,
      inf,
      -inf,
      1e-300,
      std::nan(""),
  };
  for (const std::string& t :
       {""s,     " "s,   "  "s, "a"s,   "A"s, "a "s, "A  "s,      "ab"s,       "aB"s,   "Ab "s,     "b"s,
        "B"s,    "z"s,   "Z"s,  "["s,   "_"s, "`"s,  "\xc3\xa9"s, "\xc3\x89"s, "a\tb"s, "a\0b"s,    "a\0B"s,
        "A\0c"s, "a\0"s, "\0"s, "\0 "s, "1"s, "10"s, "2"s,        "a b"s,      "a  b"s, "Press 17"s})
    pool.emplace_back(Text(t));
  for (const std::string& b : {""s, "\0"s, "a"s, "A"s, "a "s, "\xff"s, "ab"s, "1"s}) pool.emplace_back(Blob{b});
  return pool;
}

std::vector<Row> RandomRows(size_t count, size_t terms, unsigned seed) {
  static const std::vector<DbValue> pool = ValuePool();
  std::mt19937_64 random(seed);
  std::set<std::int64_t> used;
  std::vector<Row> rows;
  while (rows.size() < count) {
    // Row identities from the whole range, in no order.
    const auto id = static_cast<std::int64_t>(random() >> (1 + random() % 60));
    const std::int64_t signedId = random() % 4 == 0 ? -id : id;
    if (!used.insert(signedId).second) continue;
    Row row{signedId, {}};
    // A small pool per term: many rows equal in some terms or all.
    for (size_t i = 0; i < terms; ++i) row.keys.push_back(pool[random() % pool.size()]);
    rows.push_back(std::move(row));
  }
  return rows;
}

SortTerm Term(Collation collation, bool descending, std::optional<bool> nullsFirst = std::nullopt) {
  return SortTerm{collation, descending, nullsFirst.value_or(!descending)};
}

struct OrderCase {
  const char* name;
  std::vector<SortTerm> terms;
};

const OrderCase kOrderCases[] = {
    {"binary ascending",
     {Term(Collation::Binary, false), Term(Collation::Binary, false), Term(Collation::Binary, false)}},
    {"each collation descending",
     {Term(Collation::NoCase, true), Term(Collation::RTrim, true), Term(Collation::Binary, true)}},
    {"nocase and rtrim ascending",
     {Term(Collation::NoCase, false), Term(Collation::RTrim, false), Term(Collation::Binary, false)}},
    {"nulls against the default",
     {Term(Collation::NoCase, false, false), Term(Collation::RTrim, true, true), Term(Collation::Binary, true, true)}},
    {"mixed", {Term(Collation::RTrim, false), Term(Collation::Binary, true), Term(Collation::NoCase, true, true)}},
    {"one term", {Term(Collation::NoCase, true)}},
    {"rtrim then nocase", {Term(Collation::RTrim, false, false), Term(Collation::NoCase, false)}},
};

/// A limit on the size of the files this process writes, while it lives:
/// writes beyond it fail as on a full disk (EFBIG, the signal ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0 || ::sigaction(SIGXFSZ, &ignore, &previous_) != 0)
      throw std::runtime_error("cannot limit the size of files");
    rlimit small = saved_;
    small.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("cannot limit the size of files");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction previous_ {};
};

}  // namespace

TEST(KeySorterTest, OrdersRowsAsSqliteOrderByWhetherSpilledOrNot) {
  struct Buffering {
    const char* name;
    size_t bufferBytes;
    bool spills;
  };
  const Buffering bufferings[] = {{"many runs merged", 1024, true}, {"one buffer", 4 << 20, false}};
  unsigned seed = 1;
  for (const OrderCase& c : kOrderCases) {
    const std::vector<Row> rows = RandomRows(1500, c.terms.size(), seed++);
    TempDir dir;
    const std::vector<std::int64_t> expected = SqliteOrder(dir.Path(), c.terms, rows);
    ASSERT_EQ(expected.size(), rows.size());
    for (const Buffering& b : bufferings) {
      SCOPED_TRACE(std::string(c.name) + ", " + b.name);
      TempDir tmp;
      const Sorted sorted = SortWithSorter(tmp.Path(), c.terms, rows, b.bufferBytes);
      EXPECT_EQ(sorted.ids, expected);
      EXPECT_EQ(sorted.openWhileReading.size(), b.spills ? 1u : 0u)
          << "files open: " << testing::PrintToString(sorted.openWhileReading);
    }
  }
}

TEST(KeySorterTest, SortsRowsLargerThanItsBuffer) {
  const std::vector<SortTerm> terms = {Term(Collation::NoCase, false), Term(Collation::Binary, true)};
  const Text large(1 << 20, 'x');
  std::vector<Row> rows = RandomRows(300, terms.size(), 77);
  // Rows of two 1 MiB values among small ones, differing only at the end or
  // in letter case, and one equal to another but for its row identity.
  const std::int64_t last = std::numeric_limits<std::int64_t>::max();  // no random row has these
  rows.push_back({last - 5, {Text(large + "a"), Text(large + "b")}});
  rows.push_back({last - 6, {Text(large + "A"), Text(large + "b")}});
  rows.push_back({last - 7, {Text(large + "a"), Text(large + "c")}});
  rows.push_back({last - 8, {Text(large), Blob{large}}});
  rows.push_back({last - 9, {Text(large + "a"), Text(large + "b")}});
  std::shuffle(rows.begin(), rows.end(), std::mt19937(3));
  TempDir dir, tmp;
  const std::vector<std::int64_t> expected = SqliteOrder(dir.Path(), terms, rows);
  EXPECT_EQ(SortWithSorter(tmp.Path(), terms, rows, 64 << 10).ids, expected);
}

TEST(KeySorterTest, EmptyAndSingleRow) {
  TempDir tmp;
  EnvironmentScope environment;
  environment.Set("TMPDIR", tmp.Path().string());
  const std::vector<SortTerm> terms = {Term(Collation::Binary, false), Term(Collation::RTrim, true)};
  std::int64_t id = 0;
  std::vector<DbValue> keys;
  {
    KeySorter empty(terms);
    EXPECT_FALSE(empty.Next(id, keys)) << "Next finishes an empty sorter by itself";
    EXPECT_EQ(empty.Count(), 0);
  }
  {
    KeySorter one(terms);
    const DbValue values[] = {Text("Press 17"), Blob{"\0x"s}};
    one.Add(42, values);
    one.Finish();
    ASSERT_TRUE(one.Next(id, keys));
    EXPECT_EQ(id, 42);
    EXPECT_EQ(keys, (std::vector<DbValue>{Text("Press 17"), Blob{"\0x"s}}));
    EXPECT_FALSE(one.Next(id, keys));
    EXPECT_EQ(one.Count(), 1);
  }
  EXPECT_EQ(Entries(tmp.Path()), std::vector<std::string>{});
}

TEST(KeySorterTest, SpillsWhereSqliteKeepsItsTemporaryFiles) {
  TempDir dir;
  const fs::path first = dir.Path() / "first", second = dir.Path() / "second", missing = dir.Path() / "missing",
                 file = dir.Path() / "file";
  fs::create_directory(first);
  fs::create_directory(second);
  WriteFile(file, "not a folder");
  struct Case {
    const char* name;
    std::optional<std::string> sqliteTmpdir, tmpdir;
    fs::path expected;
  };
  const Case cases[] = {
      {"SQLITE_TMPDIR before TMPDIR", first.string(), second.string(), first},
      {"TMPDIR alone", std::nullopt, second.string(), second},
      {"a missing SQLITE_TMPDIR passed over", missing.string(), second.string(), second},
      {"a file in SQLITE_TMPDIR's place passed over", file.string(), second.string(), second},
  };
  const std::vector<Row> rows = RandomRows(200, 1, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentScope environment;
    environment.Set("SQLITE_TMPDIR", c.sqliteTmpdir);
    environment.Set("TMPDIR", c.tmpdir);
    KeySorter sorter({Term(Collation::Binary, false)}, KeySorter::Options{512});
    for (const Row& row : rows) sorter.Add(row.id, row.keys.data());
    sorter.Finish();
    EXPECT_EQ(FilesOpenIn(c.expected).size(), 1u);
    EXPECT_EQ(FilesOpenIn(dir.Path()).size(), 1u) << "one file, in one folder";
    EXPECT_EQ(Entries(c.expected), std::vector<std::string>{});
  }
}

TEST(KeySorterTest, FolderThatRefusesFilesIsNamed) {
  // /proc passes for a writable folder with root, as it does for SQLite,
  // yet no file can be made in it.
  if (::access("/proc", W_OK | X_OK) != 0) GTEST_SKIP() << "/proc does not pass for writable for this user";
  EnvironmentScope environment;
  environment.Set("SQLITE_TMPDIR", "/proc");
  KeySorter sorter({Term(Collation::Binary, false)}, KeySorter::Options{512});
  const std::vector<Row> rows = RandomRows(100, 1, 9);
  const Caught caught = CaughtFailure([&] {
    for (const Row& row : rows) sorter.Add(row.id, row.keys.data());
    sorter.Finish();
  });
  const std::string& message = caught.description;
  EXPECT_EQ(caught.kind, FailureKind::TemporaryFileFailed);
  EXPECT_TRUE(Contains(message, "\"/proc\"")) << message;
  EXPECT_TRUE(Contains(message, "SQLITE_TMPDIR")) << message;
}

TEST(KeySorterTest, FullDiskIsReportedWithTheFolder) {
  // A file size limit makes writes fail as a full disk does.
  TempDir tmp;
  EnvironmentScope environment;
  environment.Set("SQLITE_TMPDIR", std::nullopt);
  environment.Set("TMPDIR", tmp.Path().string());

  const std::vector<Row> rows = RandomRows(20000, 3, 11);
  Caught caught;
  std::string again;
  {
    const FileSizeLimit limit(64 << 10);
    KeySorter sorter({Term(Collation::Binary, false), Term(Collation::NoCase, false), Term(Collation::RTrim, false)},
                     KeySorter::Options{16 << 10});
    caught = CaughtFailure([&] {
      // The second thread writes: its failure comes back by a later call.
      for (const Row& row : rows) sorter.Add(row.id, row.keys.data());
      sorter.Finish();
    });
    std::int64_t id = 0;
    std::vector<DbValue> keys;
    again = FailureOf([&] { sorter.Next(id, keys); });
  }

  const std::string& message = caught.description;
  EXPECT_EQ(caught.kind, FailureKind::TemporaryFolderFull);
  EXPECT_TRUE(Contains(message, "the temporary folder " + tmp.Path().string() + " is full")) << message;
  EXPECT_TRUE(Contains(message, std::strerror(EFBIG))) << "the system's own words: " << message;
  EXPECT_TRUE(Contains(message, "Free space there")) << message;
  EXPECT_TRUE(Contains(message, "TMPDIR")) << message;
  EXPECT_EQ(again, message) << "the failure stays";
  EXPECT_EQ(Entries(tmp.Path()), std::vector<std::string>{});
}

TEST(KeySorterTest, HoldsNoMoreMemoryForMoreRows) {
  // Small buffers make many runs, merged in more than one pass at the larger
  // sizes; what the sorter holds must not grow with them.
  const std::vector<SortTerm> terms = {Term(Collation::Binary, false), Term(Collation::NoCase, false)};
  constexpr size_t kBuffer = 8 << 10;
  // Two buffers while adding and a chunk to write through; the runs' read
  // buffers and a chunk while merging; no more, whatever the number of rows.
  constexpr size_t kBound = 3 * kBuffer;
  for (const int count : {1000, 20000, 200000}) {
    SCOPED_TRACE(std::to_string(count) + " rows");
    TempDir tmp;
    EnvironmentScope environment;
    environment.Set("SQLITE_TMPDIR", std::nullopt);
    environment.Set("TMPDIR", tmp.Path().string());
    KeySorter sorter(terms, KeySorter::Options{kBuffer});
    std::mt19937 random(static_cast<unsigned>(count));
    std::vector<std::tuple<std::string, std::string, std::int64_t>> expected;
    for (int i = 0; i < count; ++i) {
      const std::string press = "Press " + std::to_string(random() % 5000);
      const std::string paper = "paper " + std::to_string(i % 7);
      const DbValue keys[] = {Text(press), Text(paper)};
      sorter.Add(i, keys);
      expected.emplace_back(press, paper, i);
    }
    std::sort(expected.begin(), expected.end());
    std::int64_t id = 0;
    std::vector<DbValue> keys;
    size_t at = 0;
    while (sorter.Next(id, keys)) {
      ASSERT_LT(at, expected.size());
      ASSERT_EQ(id, std::get<2>(expected[at])) << "row " << at << " out of order";
      EXPECT_LE(sorter.HeldBytes(), kBound);
      ++at;
    }
    EXPECT_EQ(at, expected.size());
    EXPECT_GE(sorter.MostHeldBytes(), 2 * kBuffer / 2) << "the rows should have filled a buffer at least";
    EXPECT_LE(sorter.MostHeldBytes(), kBound) << "held more for " << count << " rows";
  }
}

/// Records of fixed size as the deletion queue spills them: sorted by an
/// identity, equal ones by their sequence.
struct IdRecord {
  std::int64_t id = 0;
  std::int64_t keptRowId = 0;
  std::uint64_t sequence = 0;
};
struct ByIdThenSequence {
  bool operator()(const IdRecord& a, const IdRecord& b) const {
    return a.id != b.id ? a.id < b.id : a.sequence < b.sequence;
  }
};
using IdSorter = keysort::RecordSorter<IdRecord, ByIdThenSequence>;

TEST(RecordSorterTest, MergesManyRunsInOrderInBoundedMemory) {
  struct Case {
    const char* name;
    int runs;
    int perRun;
  } cases[] = {{"nothing", 0, 0},
               {"one run", 1, 500},
               {"fewer runs than are merged at once", 5, 300},
               // More than kMostMerged squared: three passes.
               {"hundreds of runs", 300, 40}};
  constexpr size_t kMerge = 4 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EnvironmentScope environment;
    environment.Set("SQLITE_TMPDIR", std::nullopt);
    environment.Set("TMPDIR", tmp.Path().string());
    IdSorter sorter(IdSorter::Options{kMerge}, "the deletions");
    std::mt19937 random(7);
    // What must come back, worked out apart from any comparator: for each
    // identity, in increasing order (the map's), the sequences given to it
    // in the order they were made.
    std::map<std::int64_t, std::vector<std::uint64_t>> byId;
    std::uint64_t sequence = 0;
    for (int r = 0; r < c.runs; ++r) {
      // A run in order: each identity drawn, then its records in the order made.
      std::map<std::int64_t, std::vector<std::uint64_t>> run;
      for (int i = 0; i < c.perRun; ++i) {
        // Few distinct identities: equal ones come by their sequence.
        const auto id = static_cast<std::int64_t>(random() % 2000) - 1000;
        run[id].push_back(sequence);
        byId[id].push_back(sequence);
        ++sequence;
      }
      for (const auto& [id, sequences] : run)
        for (const std::uint64_t s : sequences) sorter.Add({id, -id, s});
      sorter.EndRun();
    }
    std::vector<IdRecord> all;
    for (const auto& [id, sequences] : byId)
      for (const std::uint64_t s : sequences) all.push_back({id, -id, s});
    sorter.Finish();
    EXPECT_EQ(sorter.Count(), static_cast<std::int64_t>(all.size()));
    EXPECT_EQ(FilesOpenIn(tmp.Path()).size(), c.runs > 0 ? 1u : 0u);
    IdRecord record;
    size_t at = 0;
    while (sorter.Next(record)) {
      ASSERT_LT(at, all.size());
      ASSERT_EQ(record.sequence, all[at].sequence) << "record " << at << " out of order";
      ASSERT_EQ(record.id, all[at].id);
      ASSERT_EQ(record.keptRowId, -all[at].id);
      ++at;
    }
    EXPECT_EQ(at, all.size());
    // A chunk to write through, and the read buffers of at most
    // kMostMerged runs of at least 64 records each.
    EXPECT_LE(sorter.MostHeldBytes(), kMerge + keysort::kMostMerged * 64 * sizeof(IdRecord));
  }
}

TEST(RecordSorterTest, ARunThatFailedToBeWrittenIsWrittenAgainWhole) {
  // A file size limit makes the second run's writing fail part of the way
  // through, as a full disk does; once there is room again, the run written
  // again must come back once, and the first as it was.
  constexpr size_t kMerge = 4 << 10;
  TempDir tmp;
  EnvironmentScope environment;
  environment.Set("SQLITE_TMPDIR", std::nullopt);
  environment.Set("TMPDIR", tmp.Path().string());

  const auto run = [](std::int64_t first, std::uint64_t sequence) {
    std::vector<IdRecord> records;
    for (std::int64_t i = 0; i < 1000; ++i) records.push_back({first + 2 * i, -(first + 2 * i), sequence + i});
    return records;
  };
  const std::vector<IdRecord> a = run(0, 0), b = run(1, 1000);
  IdSorter sorter(IdSorter::Options{kMerge}, "the deletions");
  for (const auto& record : a) sorter.Add(record);
  sorter.EndRun();
  Caught caught;
  {
    // Room for the first run and a little more than two chunks of the
    // second, not a whole number of records.
    const FileSizeLimit limit(a.size() * sizeof(IdRecord) + 2 * kMerge + 100);
    caught = CaughtFailure([&] {
      for (const auto& record : b) sorter.Add(record);
      sorter.EndRun();
    });
  }
  EXPECT_EQ(caught.kind, FailureKind::TemporaryFolderFull) << caught.description;
  EXPECT_TRUE(Contains(caught.description, "Cannot sort the deletions")) << caught.description;

  for (const auto& record : b) sorter.Add(record);
  sorter.EndRun();
  std::vector<std::int64_t> back;
  IdRecord record;
  while (sorter.Next(record)) {
    ASSERT_EQ(record.keptRowId, -record.id);
    back.push_back(record.id);
  }
  std::vector<std::int64_t> expected(a.size() + b.size());
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(back, expected);
}

#pragma once
/// Direct access to an SQLite file for setting up and checking tests,
/// independent of the program's own engine.
#include <sqlite3.h>

#include <string>
#include <vector>

class TestDatabase {
 public:
  /// Opens `path`, creating the file if needed.
  explicit TestDatabase(const std::string& path);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  /// Runs statements; fails the test (throws) on error.
  void Exec(const std::string& sql);
  /// Runs statements and returns SQLite's result code instead of throwing.
  int TryExec(const std::string& sql);
  /// The rows of a query, each as its values joined by '|', null as "NULL".
  std::vector<std::string> Rows(const std::string& sql);
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

/// The rPaper2Press table of the main database, with an ID column and a Note
/// column beside the three key columns.
inline constexpr const char* kPairingsTable =
    "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, Note TEXT)";

/// Creates `path` as a main database with rPaper2Press holding `rows`, each
/// given as SQL values "press, paper, size, note" in insertion order.
void CreateMainDatabase(const std::string& path, const std::vector<std::string>& rows);

/// The rows of rPaper2Press in `path` as "ID|PressName|PaperName|PaperSize|Note", by ID.
std::vector<std::string> PairingRows(const std::string& path);

/// A colleague in the middle of a long read of rPaper2Press in `file`: while
/// it holds, no other connection can commit a write.
class ReadingColleague {
 public:
  explicit ReadingColleague(const std::string& file);
  ~ReadingColleague();  ///< Releases the read, if still held.
  ReadingColleague(const ReadingColleague&) = delete;
  ReadingColleague& operator=(const ReadingColleague&) = delete;

  /// Ends the read, so that others can commit again.
  void Release();

 private:
  TestDatabase db_;
  bool holding_ = false;
};

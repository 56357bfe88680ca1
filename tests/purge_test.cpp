// The duplicate pass over rPaper2Press on real database files.
#include <gtest/gtest.h>

#include "app/AddRemove.h"
#include "engine/Engine.h"
#include "shared/mShared.h"
#include "tests/support/Expect.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

// The ordinary schema used by most cases. Its results below show that PressName and PaperName
// compare by exact bytes there, with letter case and trailing spaces both counting.
constexpr const char* kTextTable = kPairingsTable;
// Under NOCASE every spelling of Heidelberg sorts as one key, yet only exact values count as
// repeats. Rows 1 and 3 are the same spelling, and so are rows 2 and 5. Row 4 stands alone, so the
// rows kept are 1, 2 and 4.
constexpr const char* kNoCaseTable =
    "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT COLLATE NOCASE, PaperName TEXT, PaperSize TEXT, "
    "Note TEXT)";
// Under RTRIM 'A', 'A ' and 'A  ' sort as one key, but 'A' (rows 1 and 3), 'A ' (rows 2 and 5) and
// 'A  ' (row 4) are different values. The first row of each, 1, 2 and 4, is kept.
constexpr const char* kRtrimTable =
    "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT COLLATE RTRIM, PaperName TEXT, PaperSize TEXT, "
    "Note TEXT)";
/// Columns without a type keep every value as it was written.
constexpr const char* kUntypedTable =
    "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName, PaperName, PaperSize, Note)";
// INTEGER affinity stores '5' and '05' as the integer 5, so rows 2 and 3 repeat row 1. '5.50'
// becomes the real 5.5, so row 5 repeats row 4, leaving rows 1 and 4.
constexpr const char* kNumericSizeTable =
    "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize INTEGER, Note TEXT)";

// One scenario: a schema, the rows to insert in order, and the IDs that must survive. An INTEGER
// PRIMARY KEY on an empty table numbers the rows from 1, so the nth string in rows becomes ID n.
struct PurgeCase {
  const char* name;
  const char* table;
  std::vector<std::string> rows;  ///< "press, paper, size" as SQL values, IDs from 1
  std::vector<int> kept;          ///< IDs left afterwards
};

/// Creates the table, fills it, runs the pass and returns the IDs left.
std::vector<int> Purge(const TempDir& dir, const char* table, const std::vector<std::string>& rows) {
  // Every case gets a TempDir of its own, so this fixed file name never meets an earlier case's
  // file.
  const std::string path = dir / "CVNdata.MDB";
  {
    // The braces end this setup connection's lifetime before the engine opens the same file below.
    TestDatabase db(path);
    db.Exec(table);
    for (const std::string& row : rows)
      db.Exec("INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) VALUES (" + row + ")");
  }
  // The pass takes no database argument; it works on the global mShared::MainDatabase, which must
  // be set before the call.
  mShared::MainDatabase = DBEngine().OpenDatabase(path);
  AddRemove::PurgeRepeatedPairings();
  // Releasing the engine's handle before the file is reread keeps the check independent of the
  // pass's connection.
  mShared::MainDatabase.reset();
  std::vector<int> ids;
  TestDatabase db(path);
  // Rows come back as text; ORDER BY ID makes the vector directly comparable with PurgeCase::kept.
  for (const std::string& id : db.Rows("SELECT ID FROM rPaper2Press ORDER BY ID")) ids.push_back(std::stoi(id));
  return ids;
}

}  // namespace

TEST(PurgeRepeatedPairings, KeepsTheFirstRowOfEachRunOfEqualTriples) {
  // Trace of "X X Y Y Y Z": the triples Y, X, Z, Y, X, Y get IDs 1 to 6, and the first ID of each
  // triple, 1, 2 and 3, is kept. Trace of the nulls case: a NULL equals nothing, so rows 1 and 2
  // stay, as do rows 3, 6 and 7. Row 5 repeats row 4 and row 9 repeats row 8, giving 1, 2, 3, 4,
  // 6, 7 and 8. An integer too large for a double is not equal to the nearest real.
  const PurgeCase cases[] = {
      {"empty table", kTextTable, {}, {}},
      {"one row", kTextTable, {"'A', 'p', '1'"}, {1}},
      {"three equal", kTextTable, {"'A', 'p', '1'", "'A', 'p', '1'", "'A', 'p', '1'"}, {1}},
      {"X X Y Y Y Z",
       kTextTable,
       {"'Y', 'p', '1'", "'X', 'p', '1'", "'Z', 'p', '1'", "'Y', 'p', '1'", "'X', 'p', '1'", "'Y', 'p', '1'"},
       {1, 2, 3}},
      {"run of repeats at the end",
       kTextTable,
       {"'A', 'p', '1'", "'B', 'p', '1'", "'B', 'p', '1'", "'B', 'p', '1'"},
       {1, 2}},
      {"each column counts",
       kTextTable,
       {"'A', 'p', '1'", "'B', 'p', '1'", "'A', 'q', '1'", "'A', 'p', '2'", "'A', 'p', '1'"},
       {1, 2, 3, 4}},
      {"letter case and trailing space differ",
       kTextTable,
       {"'A', 'p', '1'", "'a', 'p', '1'", "'A', 'p ', '1'", "'A', 'P', '1'", "'A', 'p', '1 '"},
       {1, 2, 3, 4, 5}},
      {"empty texts are values", kTextTable, {"'', '', ''", "'', '', ''"}, {1}},
      {"exact repeats found where the order ignores letter case",
       kNoCaseTable,
       {"'Heidelberg', 'p', '1'", "'HEIDELBERG', 'p', '1'", "'Heidelberg', 'p', '1'", "'heidelberg', 'p', '1'",
        "'HEIDELBERG', 'p', '1'"},
       {1, 2, 4}},
      {"exact repeats found where the order ignores trailing spaces",
       kRtrimTable,
       {"'A', 'p', '1'", "'A ', 'p', '1'", "'A', 'p', '1'", "'A  ', 'p', '1'", "'A ', 'p', '1'"},
       {1, 2, 4}},
      {"nulls repeat nothing and the pass goes on",
       kTextTable,
       {"'A', NULL, '1'", "'A', NULL, '1'", "'B', 'p', NULL", "'B', 'p', '1'", "'B', 'p', '1'", "NULL, NULL, NULL",
        "NULL, NULL, NULL", "'C', 'p', '1'", "'C', 'p', '1'"},
       {1, 2, 3, 4, 6, 7, 8}},
      {"numbers stored by the column's type compare as numbers",
       kNumericSizeTable,
       {"'A', 'p', 5", "'A', 'p', '5'", "'A', 'p', '05'", "'A', 'p', 5.5", "'A', 'p', '5.50'"},
       {1, 4}},
      // Values as stored: pairs that are the same, and pairs that only look
      // alike as text.
      {"reals that differ in the last bit", kUntypedTable, {"'A', 'p', 0.1", "'A', 'p', 0.10000000000000002"}, {1, 2}},
      {"an integer and the equal real", kUntypedTable, {"'A', 'p', 1", "'A', 'p', 1.0"}, {1}},
      {"a large integer and the nearest real",
       kUntypedTable,
       {"'A', 'p', 9007199254740993", "'A', 'p', 9007199254740992.0"},
       {1, 2}},
      {"a text and the blob of its bytes", kUntypedTable, {"'a', 'p', '1'", "x'61', 'p', '1'"}, {1, 2}},
      {"a text and the number it spells", kUntypedTable, {"'A', 'p', '1'", "'A', 'p', 1"}, {1, 2}},
      {"equal blobs", kUntypedTable, {"x'00ff', 'p', '1'", "x'00ff', 'p', '1'", "x'00fe', 'p', '1'"}, {1, 3}},
  };
  for (const PurgeCase& c : cases) {
    // Labels any failure in this iteration with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(Purge(dir, c.table, c.rows), c.kept);
  }
}

// The row kept is the first in the pass's query order, where equal triples follow row identity. It
// is not chosen by its Note.
TEST(PurgeRepeatedPairings, KeepsTheFirstRowInQueryOrderWhateverItsOtherColumns) {
  TempDir dir;
  const std::string path = dir / "CVNdata.MDB";
  CreateMainDatabase(path, {"'A', 'p', '1', 'older'", "'A', 'p', '1', 'newer'", "'A', 'p', '1', 'newest'"});
  {
    TestDatabase db(path);  // the oldest row gets the highest ID
    // After this update the IDs are 2 ('newer'), 3 ('newest') and 10 ('older'), so 'newer' comes
    // first among the equal triples.
    db.Exec("UPDATE rPaper2Press SET ID = 10 WHERE Note = 'older'");
  }
  mShared::MainDatabase = DBEngine().OpenDatabase(path);
  AddRemove::PurgeRepeatedPairings();
  // PairingRows gives each row as ID|PressName|PaperName|PaperSize|Note.
  EXPECT_EQ(PairingRows(path), (std::vector<std::string>{"2|A|p|1|newer"}));
  // Run while the database is still open; a table with no repeats must come out unchanged.
  AddRemove::PurgeRepeatedPairings();  // a second pass finds nothing more
  mShared::MainDatabase.reset();
  EXPECT_EQ(PairingRows(path), (std::vector<std::string>{"2|A|p|1|newer"}));
}

TEST(PurgeRepeatedPairings, AMissingTableIsReportedWithWhereToLook) {
  TempDir dir;
  const std::string path = dir / "CVNdata.MDB";
  // The table is named one letter short of rPaper2Press, so the pass finds no table of its name.
  TestDatabase(path).Exec("CREATE TABLE rPaper2Pres (ID INTEGER PRIMARY KEY)");
  mShared::MainDatabase = DBEngine().OpenDatabase(path);
  // CaughtFailure runs the lambda and keeps both the failure's kind and its description.
  const Caught caught = CaughtFailure([] { AddRemove::PurgeRepeatedPairings(); });
  mShared::MainDatabase.reset();
  EXPECT_EQ(caught.kind, FailureKind::TableMissing) << caught.description;
  EXPECT_EQ(caught.description, "The table rPaper2Press does not exist in " + path +
                                    ". Check that the data folder holds the right main database.");
}

// A trigger refuses the deletion of row 4. The pass has already removed row 2, keeps row 4, and
// then stops before row 6, the repeat of 5.
TEST(PurgeRepeatedPairings, StopsAtARefusedDeleteKeepingEarlierDeletions) {
  TempDir dir;
  const std::string path = dir / "CVNdata.MDB";
  CreateMainDatabase(path, {"'A', 'p', '1', 'a1'", "'A', 'p', '1', 'a2'", "'B', 'p', '1', 'b1'",
                            "'B', 'p', '1', 'protected'", "'C', 'p', '1', 'c1'", "'C', 'p', '1', 'c2'"});
  {
    TestDatabase db(path);
    db.Exec(
        "CREATE TRIGGER keep BEFORE DELETE ON rPaper2Press WHEN old.Note = 'protected' "
        "BEGIN SELECT RAISE(ABORT, 'this pairing is protected'); END");
  }
  mShared::MainDatabase = DBEngine().OpenDatabase(path);
  // FailureOf gives the description of the failure the lambda raises.
  const std::string description = FailureOf([] { AddRemove::PurgeRepeatedPairings(); });
  EXPECT_TRUE(Contains(description, "Cannot delete a row of rPaper2Press: this pairing is protected.")) << description;
  mShared::MainDatabase.reset();
  EXPECT_EQ(PairingRows(path),
            (std::vector<std::string>{"1|A|p|1|a1", "3|B|p|1|b1", "4|B|p|1|protected", "5|C|p|1|c1", "6|C|p|1|c2"}));
}

// The same data is purged with no index, with an index on the whole key, and with an index on
// PressName alone; the IDs left must be the same each time.
TEST(PurgeRepeatedPairings, LeavesTheSameRowsWhateverTheIndexesAndTheOrderOfDeleting) {
  // Enough repeats for deletions to be applied in stripes where an index
  // is in key order.
  for (const char* index : {"", "CREATE INDEX byKeys ON rPaper2Press (PressName, PaperName, PaperSize)",
                            "CREATE INDEX byPress ON rPaper2Press (PressName)"}) {
    SCOPED_TRACE(*index ? index : "no index");
    TempDir dir;
    const std::string path = dir / "CVNdata.MDB";
    {
      TestDatabase db(path);
      db.Exec(kPairingsTable);
      if (*index) db.Exec(index);
      // Each column depends only on i modulo 97, 101 and 2, so the 40000 rows hold 97 × 101 × 2 =
      // 19594 distinct triples. That leaves 20406 repeats to delete.
      db.Exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
          "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) "
          "SELECT 'Press ' || (i * 7919 % 97), 'Paper ' || (i * 104729 % 101), 'A' || (i % 2) FROM n");
    }
    // Computed from the file before the pass runs: the lowest ID of each triple, which is the row
    // the pass keeps.
    std::vector<std::string> expected =
        TestDatabase(path).Rows("SELECT min(ID) FROM rPaper2Press GROUP BY PressName, PaperName, PaperSize ORDER BY 1");
    mShared::MainDatabase = DBEngine().OpenDatabase(path);
    AddRemove::PurgeRepeatedPairings();
    mShared::MainDatabase.reset();
    TestDatabase db(path);
    EXPECT_EQ(db.Rows("SELECT ID FROM rPaper2Press ORDER BY 1"), expected);
    // Checks that this many deletions leave the file and its indexes consistent.
    EXPECT_EQ(db.Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

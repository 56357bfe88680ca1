// The cursor: its order, its values, and deletions beside other connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "app/AddRemove.h"
#include "engine/sqlite/SqliteEngine.h"
#include "engine/sqlite/SqliteRecordset.h"
#include "tests/support/Expect.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

// The pass's query. Rows with equal triples have no order here, and the tests below expect the
// cursor to break those ties by row identity.
constexpr const char* kQuery = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

class RecordsetTest : public ::testing::Test {
 protected:
  // Writes the given rows to path_ and opens that file through the SQLite engine. Tests that loop
  // remove path_ first so each pass starts from a new file.
  std::shared_ptr<Database> Open(const std::vector<std::string>& rows) {
    CreateMainDatabase(path_, rows);
    return engine_.OpenDatabase(path_);
  }
  /// A cursor over rPaper2Press in the pass's order, as the engine's own type.
  static std::shared_ptr<sqlite::SqliteRecordset> Cursor(Database& db) {
    // A cursor of another type would come back as null here; throwing keeps the tests from
    // dereferencing it.
    auto cursor = std::dynamic_pointer_cast<sqlite::SqliteRecordset>(db.OpenRecordset(kQuery));
    if (!cursor) throw std::logic_error("the SQLite engine opened a cursor of another type");
    return cursor;
  }
  /// The IDs the cursor visits, in order.
  static std::vector<std::string> Walk(Recordset& rs) {
    std::vector<std::string> ids;
    // DescribeValue turns each ID into text so that walks compare as plain strings.
    for (; !rs.Eof(); rs.MoveNext()) ids.push_back(DescribeValue(rs.Fields("ID").Value));
    return ids;
  }
  /// The pass's own walk over `rs`, deleting every repeat.
  static void DeleteRepeats(Recordset& rs) {
    // WalkRepeats calls the lambda with the cursor standing on each repeat; the lambda deletes
    // that row.
    AddRemove::WalkRepeats(rs, [&] { rs.Delete(); });
  }
  TempDir dir_;
  // Initialised from dir_, which is declared first and so is constructed first. Moving dir_ below
  // path_ would read it before it exists.
  std::string path_ = dir_ / "main.db";
  sqlite::SqliteEngine engine_;
};

}  // namespace

// The index would give the B rows in Note order: 7 (a), 4 (c), 3 (z). The cursor must give 3, 4, 7
// instead. 'a' comes after 'B' because lowercase letters sort above uppercase ones in binary
// order.
TEST_F(RecordsetTest, WalksInQueryOrderWithEqualKeysByRowIdentity) {
  auto db = Open({});
  {
    TestDatabase setup(path_);
    // An index whose order differs from the row identities' for equal keys.
    setup.Exec("CREATE INDEX byAll ON rPaper2Press (PressName, PaperName, PaperSize, Note)");
    setup.Exec(
        "INSERT INTO rPaper2Press VALUES (7, 'B', 'p', '1', 'a'), (3, 'B', 'p', '1', 'z'), "
        "(5, 'A', 'q', '2', 'm'), (4, 'B', 'p', '1', 'c'), (1, 'a', 'p', '1', 'x')");
  }
  auto rs = db->OpenRecordset(kQuery);
  EXPECT_EQ(Walk(*rs), (std::vector<std::string>{"5", "3", "4", "7", "1"}));
}

TEST_F(RecordsetTest, WalksLargeTablesWholeAndInOrder) {
  auto db = Open({});
  {
    TestDatabase setup(path_);
    // 7919 shares no factor with 2000, so (i * 7919) % 2000 takes each value once, and each
    // PressName appears exactly once.
    setup.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) SELECT printf('P%04d', (i * 7919) % 2000), 'p', "
        "'1' FROM n");
  }
  auto rs = db->OpenRecordset(kQuery);
  std::string previous;
  int count = 0;
  for (; !rs->Eof(); rs->MoveNext(), ++count) {
    const std::string press = *TextOf(rs->Fields("PressName").Value);
    // The empty string starts below every name, so strictly increasing names prove the walk is
    // whole and in order.
    EXPECT_LT(previous, press);
    previous = press;
  }
  EXPECT_EQ(count, 2000);
}

TEST_F(RecordsetTest, GivesEachValueAsStored) {
  auto db = Open({});
  {
    TestDatabase setup(path_);
    setup.Exec("CREATE TABLE loose (PressName, PaperName, PaperSize, Extra)");
    // The untyped table keeps each value's storage class: NULL, an integer, a real, a blob and
    // texts.
    setup.Exec("INSERT INTO loose VALUES ('A', NULL, 5, 2.5), ('B', '', 1e20, x'41'), ('C', 'x', -0.1, 'é')");
  }
  auto rs = db->OpenRecordset("SELECT * FROM loose ORDER BY PressName, PaperName, PaperSize");
  struct Expected {
    DbValue paperName, paperSize, extra;
  } expected[] = {
      {std::monostate{}, std::int64_t{5}, 2.5},
      {Text(""), 1e20, Blob{"A"}},
      {Text("x"), -0.1, Text("é")},
  };
  for (const Expected& e : expected) {
    ASSERT_FALSE(rs->Eof());
    EXPECT_EQ(rs->Fields("PaperName").Value, e.paperName);
    EXPECT_EQ(rs->Fields("papersize").Value, e.paperSize);  // any letter case
    EXPECT_EQ(rs->Fields("Extra").Value, e.extra);
    rs->MoveNext();
  }
  EXPECT_TRUE(rs->Eof());
}

TEST_F(RecordsetTest, ReportsMisuseAndUnknownColumns) {
  auto db = Open({"'A', 'p', '1', 'n'"});
  auto rs = db->OpenRecordset(kQuery);
  EXPECT_THROW(rs->Fields("NoSuchColumn"), Failure);
  // The row is deleted under the cursor, so reading it or deleting it again must fail until
  // MoveNext leaves it.
  rs->Delete();
  EXPECT_THROW(rs->Fields("PressName"), Failure);
  EXPECT_THROW(rs->Delete(), Failure);
  rs->MoveNext();
  ASSERT_TRUE(rs->Eof());
  // At the end of the rows, both moving on and reading a field are misuse.
  EXPECT_THROW(rs->MoveNext(), Failure);
  EXPECT_THROW(rs->Fields("PressName"), Failure);
  // A query that matches nothing opens already at its end.
  EXPECT_TRUE(db->OpenRecordset("SELECT * FROM rPaper2Press WHERE PressName = 'none'")->Eof());
}

// The cursor names each row by its row identity, so a WITHOUT ROWID table, a view, a missing table
// and an unknown ORDER BY column must each fail with a description saying why.
TEST_F(RecordsetTest, RefusesTablesWhoseRowsCannotBeIdentified) {
  auto db = Open({});
  {
    TestDatabase setup(path_);
    setup.Exec("CREATE TABLE keyed (PressName TEXT PRIMARY KEY, PaperName TEXT) WITHOUT ROWID");
    setup.Exec("CREATE VIEW pairs AS SELECT * FROM rPaper2Press");
  }
  struct Case {
    const char* sql;
    const char* says;
  } cases[] = {
      {"SELECT * FROM keyed ORDER BY PressName", "WITHOUT ROWID"},
      {"SELECT * FROM pairs ORDER BY PressName", "is a view"},
      {"SELECT * FROM rPaper2Press2 ORDER BY PressName", "does not exist"},
      {"SELECT * FROM rPaper2Press ORDER BY NoSuchColumn", "no such column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string description = FailureOf([&] { db->OpenRecordset(c.sql); });
    EXPECT_TRUE(Contains(description, c.says)) << description;
  }
}

TEST_F(RecordsetTest, FindsRowsWhenAColumnIsCalledRowid) {
  auto db = Open({});
  {
    TestDatabase setup(path_);
    setup.Exec("CREATE TABLE odd (rowid TEXT, PressName TEXT)");
    // In query order the rows are 2 ('x','A'), 3 ('y','A') and 1 ('x','B'). Here the column named
    // rowid holds 'x', not the row identity.
    setup.Exec("INSERT INTO odd VALUES ('x', 'B'), ('x', 'A'), ('y', 'A')");
  }
  auto rs = db->OpenRecordset("SELECT * FROM odd ORDER BY PressName");
  EXPECT_EQ(TextOf(rs->Fields("rowid").Value), "x");
  rs->MoveNext();
  // Deletes row 3. Releasing the cursor before its end still leaves row 3 gone, as the check below
  // expects.
  rs->Delete();
  rs.reset();
  TestDatabase check(path_);
  EXPECT_EQ(check.Rows("SELECT rowid, PressName FROM odd ORDER BY _rowid_"), (std::vector<std::string>{"x|B", "x|A"}));
}

TEST_F(RecordsetTest, TellsItsJournalWhichColumnHoldsTheRowIdentityUnderANameOfItsOwn) {
  /// What the cursor tells its journal, and the rows it gives it.
  struct Journal : DeletionJournal {
    // Receives the column names, with the row identity first, and the name of the table column
    // that also holds the identity, or an empty text when none does.
    void Start(const Text&, const std::vector<Text>& names, const Text& identity) override {
      ++starts;
      columns = names;
      identityColumn = identity;
    }
    void Add(const std::vector<DbValue>& row) override { rows.push_back(row); }
    void Sync() override {}
    int starts = 0;
    std::vector<Text> columns;
    Text identityColumn;
    std::vector<std::vector<DbValue>> rows;
  };
  struct Case {
    const char* name;
    const char* columns;
    const char* identityColumn;
  } cases[] = {
      {"INTEGER PRIMARY KEY", "Num INTEGER PRIMARY KEY, PressName TEXT", "Num"},
      {"integer, the key by a table constraint", "PressName TEXT, num integer, PRIMARY KEY (num)", "num"},
      {"INT PRIMARY KEY, which is not the rowid", "Num INT PRIMARY KEY, PressName TEXT", ""},
      {"a key of two INTEGER columns", "A INTEGER, B INTEGER, PressName TEXT, PRIMARY KEY (A, B)", ""},
      {"no key", "Num INTEGER, PressName TEXT", ""},
  };
  auto db = Open({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TestDatabase setup(path_);
      setup.Exec("DROP TABLE IF EXISTS pairs");
      setup.Exec(std::string("CREATE TABLE pairs (") + c.columns + ")");
      // Explicit rowids 7 and 9 also fill Num in the cases where Num holds the rowid.
      setup.Exec("INSERT INTO pairs (rowid, PressName) VALUES (7, 'A'), (9, 'A')");
    }
    // Declared before rs, so it outlives the cursor that holds its address.
    Journal journal;
    RecordsetOptions options;
    options.journal = &journal;
    auto rs = db->OpenRecordset("SELECT * FROM pairs ORDER BY PressName", options);
    // Moves from row 7, which is kept, to row 9, which is deleted. The next MoveNext reaches the
    // end and applies the deletion, which reaches the journal.
    rs->MoveNext();
    rs->Delete();
    rs->MoveNext();
    ASSERT_TRUE(rs->Eof());
    EXPECT_EQ(journal.starts, 1);
    EXPECT_EQ(journal.identityColumn, c.identityColumn);
    ASSERT_EQ(journal.rows.size(), 1u);
    ASSERT_EQ(journal.rows[0].size(), journal.columns.size());
    EXPECT_EQ(DescribeValue(journal.rows[0][0]), "9");
    // The column named holds the row's identity.
    const auto named = std::find(journal.columns.begin() + 1, journal.columns.end(), journal.identityColumn);
    if (named != journal.columns.end()) {
      EXPECT_EQ(DescribeValue(journal.rows[0][static_cast<size_t>(named - journal.columns.begin())]), "9");
    } else {
      EXPECT_EQ(journal.identityColumn, "");
    }
  }
}

TEST_F(RecordsetTest, HoldsNoLockBetweenCallsAndAppliesDeletionsAtTheEnd) {
  auto db = Open({"'A', 'p', '1', 'first'", "'A', 'p', '1', 'second'", "'B', 'p', '1', 'third'"});
  // More rows than the cursor reads at once, so that its read of the copy
  // is still under way between calls.
  TestDatabase(path_).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) SELECT 'C', i, '1' FROM n");
  auto rs = Cursor(*db);
  TestDatabase other(path_);
  // With a zero busy timeout, any lock the cursor holds makes this connection's statements fail at
  // once rather than wait.
  sqlite3_busy_timeout(other.Handle(), 0);  // any lock held by the cursor fails at once

  // Only the pairing table exists in the schema, so whatever the cursor sorts or keeps lives
  // outside the main database.
  EXPECT_EQ(other.Rows("SELECT name FROM sqlite_schema"), (std::vector<std::string>{"rPaper2Press"}))
      << "the cursor keeps its copy out of the main database";
  // IDs 1 to 3 are the named rows, and the 1000 'C' rows take IDs 4 to 1003. This 'Z' row is added
  // after the cursor opened.
  EXPECT_EQ(other.TryExec("INSERT INTO rPaper2Press (PressName) VALUES ('Z')"), SQLITE_OK);
  rs->MoveNext();
  rs->Delete();
  // An exclusive lock that succeeds shows the cursor holds no lock at all between calls.
  EXPECT_EQ(other.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK) << "a recorded deletion holds no lock";
  EXPECT_EQ(other.Rows("SELECT Note FROM rPaper2Press WHERE Note = 'second'").size(), 1u)
      << "nothing is written before the end";
  rs->MoveNext();
  EXPECT_EQ(TextOf(rs->Fields("Note").Value), "third");
  EXPECT_EQ(other.TryExec("UPDATE rPaper2Press SET Note = 'changed' WHERE Note = 'third'"), SQLITE_OK);
  // Values are read from the row at each call, not from the cursor's sorted copy.
  EXPECT_EQ(TextOf(rs->Fields("Note").Value), "changed") << "other columns are read from the row itself";
  int rest = 0;
  for (rs->MoveNext(); !rs->Eof(); rs->MoveNext()) {
    ++rest;
    if (rest % 100 == 0) {
      // Every 100 rows, the cursor's read of its copy still holds no lock on the main database.
      EXPECT_EQ(other.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK);
    }
  }
  // Exactly the 1000 'C' rows follow 'third', so the 'Z' row, which would sort last, was never
  // visited.
  EXPECT_EQ(rest, 1000) << "rows inserted after the cursor opened are not visited";
  EXPECT_EQ(other.Rows("SELECT Note FROM rPaper2Press WHERE Note = 'second'").size(), 0u)
      << "reaching the end applies every deletion";
  EXPECT_EQ(other.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK) << "applying leaves no lock behind";
  EXPECT_EQ(rs->Counts().deleted, 1);
}

TEST_F(RecordsetTest, LeavesRowsThatAnotherConnectionChangedOrDeleted) {
  auto db =
      Open({"'A', 'p', '1', 'keep'", "'A', 'p', '1', 'changed'", "'A', 'p', '1', 'gone'", "'A', 'p', '1', 'dup'"});
  // The cursor reads the rows before the other connection changes row 2 and deletes row 3.
  auto cursor = Cursor(*db);
  {
    TestDatabase other(path_);
    other.Exec("UPDATE rPaper2Press SET PaperSize = '2' WHERE Note = 'changed'");
    other.Exec("DELETE FROM rPaper2Press WHERE Note = 'gone'");
  }
  // Deleting through the cursor only records each deletion: neither the
  // changed row nor the one already gone fails here.
  cursor->MoveNext();
  cursor->Delete();  // changed since the cursor read it
  cursor->MoveNext();
  cursor->Delete();  // gone since the cursor read it
  cursor->MoveNext();
  cursor->Delete();  // still the repeat it was
  // Applies the recorded deletions now, without walking to the end.
  cursor->CommitDeletions();
  EXPECT_EQ(cursor->Counts().deleted, 1);
  // Row 2's triple no longer matches what the cursor read, and row 3 is already gone. Both count
  // as changed, and only row 4 is deleted.
  EXPECT_EQ(cursor->Counts().leftChanged, 2);
  // The changed row is left as the other connection wrote it; the repeat went.
  EXPECT_EQ(PairingRows(path_), (std::vector<std::string>{"1|A|p|1|keep", "2|A|p|2|changed"}));
}

TEST_F(RecordsetTest, KeepsRepeatsWhoseKeptRowAnotherConnectionChangedOrDeleted) {
  struct Case {
    const char* name;
    const char* change;  ///< what another connection does to the kept row 'keep'
  } cases[] = {
      {"changed", "UPDATE rPaper2Press SET PaperSize = '2' WHERE Note = 'keep'"},
      {"deleted", "DELETE FROM rPaper2Press WHERE Note = 'keep'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the earlier case's file so that Open writes the five rows afresh.
    std::filesystem::remove(path_);
    auto db = Open({"'A', 'p', '1', 'keep'", "'A', 'p', '1', 'repeat'", "'A', 'p', '1', 'repeat again'",
                    "'B', 'p', '1', 'other'", "'B', 'p', '1', 'other repeat'"});
    auto cursor = Cursor(*db);
    // Changed after the cursor opened and before the walk, so the walk still sees 'keep' as the
    // first row of A|p|1.
    TestDatabase(path_).Exec(c.change);
    // The pass's walk: the first row of each run stays, the rest are deleted.
    for (int row = 0; !cursor->Eof(); ++row) {
      // In query order, rows 0 and 3 are 'keep' and 'other', the first of each run; every other
      // row is deleted.
      if (row != 0 && row != 3) cursor->Delete();
      cursor->MoveNext();
    }
    // Both repeats of 'keep' are left, because the row they repeat no longer holds A|p|1 as the
    // cursor read it.
    EXPECT_EQ(cursor->Counts().leftChanged, 2);
    const std::vector<std::string> rows = PairingRows(path_);
    // With 'keep' changed or gone, the two A|p|1 rows left are the repeats.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return Contains(r, "|A|p|1|"); }), 2)
        << "the last rows holding A|p|1 stay";
    EXPECT_FALSE(Contains(::testing::PrintToString(rows), "other repeat")) << "other runs are cleaned as usual";
  }
}

TEST_F(RecordsetTest, ARefusedDeletionCommitsExactlyTheDeletionsBeforeItInRowOrder) {
  // The walk deletes 3, 5 (repeats of 2) and 4, 6 (repeats of 1); they are
  // applied in row order: 3 goes, 4 is refused, and 5 and 6 are not
  // applied, whatever the trigger's way of refusing undoes.
  for (const char* raise : {"ABORT", "FAIL", "ROLLBACK"}) {
    SCOPED_TRACE(raise);
    std::filesystem::remove(path_);
    auto db = Open({"'B', 'p', '1', 'kept'", "'A', 'p', '1', 'kept'", "'A', 'p', '1', 'deleted'",
                    "'B', 'p', '1', 'refused'", "'A', 'p', '1', 'after'", "'B', 'p', '1', 'after'"});
    // The same refusal is raised in each of SQLite's three ways of aborting a statement.
    TestDatabase(path_).Exec(std::string("CREATE TRIGGER guard BEFORE DELETE ON rPaper2Press WHEN old.ID = 4 "
                                         "BEGIN SELECT RAISE(") +
                             raise + ", 'row 4 is protected'); END");
    auto cursor = Cursor(*db);
    // Reaching the end applies the deletions.
    const std::string description = FailureOf([&] { DeleteRepeats(*cursor); });
    EXPECT_TRUE(Contains(description, "row 4 is protected")) << description;
    EXPECT_EQ(PairingRows(path_), (std::vector<std::string>{"1|B|p|1|kept", "2|A|p|1|kept", "4|B|p|1|refused",
                                                            "5|A|p|1|after", "6|B|p|1|after"}));
    // Only row 3 was deleted.
    EXPECT_EQ(cursor->Counts().deleted, 1);
    TestDatabase other(path_);
    // A zero timeout makes the exclusive lock fail at once if the cursor left a lock behind.
    sqlite3_busy_timeout(other.Handle(), 0);
    EXPECT_EQ(other.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK) << "no transaction is left open";
  }
}

TEST_F(RecordsetTest, OrdersAsTheDatabaseDoesWhateverTheTermsCollationsAndRowIdentities) {
  auto db = Open({});
  {
    TestDatabase setup(path_);
    setup.Exec("CREATE TABLE mixed (Press TEXT COLLATE NOCASE, Paper TEXT, Size, Note)");
    // Enough rows for the table to be read in many slices, negative row
    // identities among them, letter case, nulls and numbers.
    setup.Exec(
        "WITH RECURSIVE n(i) AS (SELECT -3000 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
        "INSERT INTO mixed (rowid, Press, Paper, Size, Note) SELECT i, "
        "CASE i % 4 WHEN 0 THEN 'a' WHEN 1 THEN 'A' WHEN 2 THEN 'b' ELSE NULL END, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE printf('%s%d', CASE i % 3 WHEN 0 THEN 'x' ELSE 'X' END, i % 5) END, "
        "CASE i % 3 WHEN 0 THEN i % 11 WHEN 1 THEN printf('%d', i % 11) ELSE (i % 11) / 2.0 END, i FROM n");
  }
  // Each order, and how the cursor breaks its ties: by the values as
  // stored, then by row identity.
  const std::pair<const char*, const char*> orders[] = {
      {"Press, Paper, Size", "Press COLLATE BINARY, Paper COLLATE BINARY, Size COLLATE BINARY"},
      {"Press DESC, Paper COLLATE NOCASE, Size DESC NULLS FIRST",
       "Press COLLATE BINARY, Paper COLLATE BINARY, Size COLLATE BINARY"},
      {"Paper COLLATE RTRIM ASC NULLS LAST, Press COLLATE BINARY", "Paper COLLATE BINARY, Press COLLATE BINARY"},
      {"Size, lower(Paper) DESC", "Size COLLATE BINARY, lower(Paper) COLLATE BINARY"},
  };
  // The same orders are walked over the whole table and over the rows with an even Note.
  const char* filters[] = {"", " WHERE Note % 2 = 0"};
  TestDatabase check(path_);
  for (const auto& [order, ties] : orders) {
    for (const char* filter : filters) {
      const std::string sql = std::string("SELECT * FROM mixed") + filter + " ORDER BY " + order;
      SCOPED_TRACE(sql);
      const std::vector<std::string> expected =
          check.Rows("SELECT Note FROM mixed" + std::string(filter) + " ORDER BY " + order + ", " + ties + ", rowid");
      auto rs = db->OpenRecordset(sql);
      std::vector<std::string> walked;
      for (; !rs->Eof(); rs->MoveNext()) walked.push_back(DescribeValue(rs->Fields("Note").Value));
      // ASSERT_EQ ends the test on a count mismatch, before the element comparison.
      ASSERT_EQ(walked.size(), expected.size());
      EXPECT_TRUE(walked == expected);
    }
  }
}

TEST_F(RecordsetTest, DeletesARepeatThatAnotherConnectionChangedAlikeWithItsKeptRow) {
  auto db = Open({"'A', 'p', '1', 'keep'", "'A', 'p', '1', 'repeat'", "'B', 'p', '1', 'other'"});
  auto cursor = Cursor(*db);
  // Both renamed alike: still one the repeat of the other.
  TestDatabase(path_).Exec("UPDATE rPaper2Press SET PressName = 'C' WHERE PressName = 'A'");
  DeleteRepeats(*cursor);
  EXPECT_EQ(PairingRows(path_), (std::vector<std::string>{"1|C|p|1|keep", "3|B|p|1|other"}));
  EXPECT_EQ(cursor->Counts().deleted, 1);
}

TEST_F(RecordsetTest, StopsBetweenTransactionsWhenTheCheckpointSaysSo) {
  auto db = Open({});
  // Odd rows repeat one of 50 papers (the first of each is below ID 100);
  // even rows are each a paper of their own, so that no two repeats are
  // neighbours and every deletion is a statement of its own.
  TestDatabase(path_).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) "
      "SELECT 'P', iif(i % 2 = 0, 'own ' || i, i % 100), '1' FROM n");
  int checkpoints = 0;
  bool applying = false;
  RecordsetOptions options;
  // The checkpoint below must only count calls made while deletions are being applied.
  options.progress = [&](const CursorProgress& p) { applying = p.phase == CursorProgress::Phase::Deleting; };
  options.checkpoint = [&] {
    // The fourth checkpoint of the deleting phase interrupts the pass between transactions.
    if (applying && ++checkpoints == 4) throw Failure(FailureKind::Interrupted, "stop");
  };
  auto cursor = std::dynamic_pointer_cast<sqlite::SqliteRecordset>(db->OpenRecordset(kQuery, options));
  sqlite::SqliteRecordset::Limits limits;
  // A one-microsecond lock limit forces few deletions per transaction, so the stop falls between
  // transactions. minGap of zero removes any pause between them.
  limits.maxLock = std::chrono::microseconds(1);  // a few deletions per transaction
  limits.minGap = std::chrono::milliseconds(0);
  cursor->SetLimits(limits);
  EXPECT_EQ(FailureOf([&] { DeleteRepeats(*cursor); }), "stop");
  const std::int64_t deleted = cursor->Counts().deleted;
  EXPECT_GT(deleted, 0);
  // The stop came before all 1450 repeats were deleted.
  EXPECT_LT(deleted, 1450);
  TestDatabase check(path_);
  EXPECT_EQ(check.Rows("SELECT count(*) FROM rPaper2Press"), std::vector<std::string>{std::to_string(3000 - deleted)});
  // 50 first odd papers and 1500 even ones give 1550 distinct papers. Only repeats went.
  EXPECT_EQ(check.Rows("SELECT count(DISTINCT PaperName) FROM rPaper2Press"), std::vector<std::string>{"1550"});
  // Applied in row order: the repeats gone are the lowest ones.
  EXPECT_EQ(check.Rows("SELECT min(ID) FROM rPaper2Press WHERE ID > 100 AND ID % 2 = 1"),
            std::vector<std::string>{std::to_string(101 + 2 * deleted)});
  sqlite3_busy_timeout(check.Handle(), 0);
  EXPECT_EQ(check.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK) << "no transaction is left open";
}

TEST_F(RecordsetTest, ALongReaderNeitherBlocksOtherReadersNorMakesTheCursorWaitForever) {
  struct Case {
    const char* name;
    int triples;  ///< each entered three times, in three passes
    int noteBytes;
  } cases[] = {
      {"one repeat", 1, 0},
      // Deletions that outgrow the page cache within one transaction: SQLite
      // wants the exclusive lock before the commit to write some of them out.
      {"40 000 repeats in one stretch", 20000, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    auto db = Open({});
    {
      TestDatabase setup(path_);
      setup.Exec(
          "WITH RECURSIVE pass(k) AS (VALUES (1), (2), (3)), n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
          "WHERE i < " +
          std::to_string(c.triples) +
          ") "
          "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
          "SELECT 'Press ' || (i % 97), 'Paper ' || i, 'A4', 'pass ' || k || printf('%.*c', " +
          std::to_string(c.noteBytes) + ", '.') FROM pass, n ORDER BY k, i");
    }
    const std::string rows = std::to_string(3 * c.triples);
    auto cursor = Cursor(*db);
    sqlite::SqliteRecordset::Limits limits;
    // The cursor gives up waiting for its exclusive lock after one second and reports a failure
    // instead of waiting for the reader below.
    limits.giveUpAfter = std::chrono::seconds(1);
    cursor->SetLimits(limits);
    TestDatabase reader(path_);
    // An open transaction whose read keeps its hold until the COMMIT at the end of the case.
    reader.Exec("BEGIN");
    reader.Rows("SELECT count(*) FROM rPaper2Press");  // holds its read until COMMIT
    std::atomic<bool> done{false};
    std::atomic<int> failedReads{0}, reads{0};
    std::atomic<std::int64_t> longestReadUs{0};
    // Others who start reading while the cursor waits for the exclusive lock
    // get in: no statement of the cursor's waits for it longer than briefly,
    // and then lets go.
    std::thread others([&] {
      TestDatabase another(path_);
      // A two-second busy timeout, so any read that failed or took long would show the cursor had
      // kept a lock.
      sqlite3_busy_timeout(another.Handle(), 2000);
      // Cycles through IDs 1 to 1000; IDs past the table's end still make a read.
      for (int id = 1; !done; id = id % 1000 + 1) {
        const auto start = std::chrono::steady_clock::now();
        if (another.TryExec("SELECT * FROM rPaper2Press WHERE ID = " + std::to_string(id)) != SQLITE_OK) ++failedReads;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        longestReadUs = std::max<std::int64_t>(longestReadUs, us.count());
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const std::string description = FailureOf([&] { DeleteRepeats(*cursor); });
    // Stops the reader thread and joins it before the checks, since its lambda captures these
    // locals by reference.
    done = true;
    others.join();
    EXPECT_TRUE(Contains(description, "other programs kept reading")) << description;
    EXPECT_TRUE(Contains(description, "Run the program again when the database is less busy")) << description;
    EXPECT_EQ(failedReads, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
    // A wide margin over the commit's wait (about 50 ms).
    EXPECT_LT(longestReadUs, 1000000) << "a one-row read waited " << longestReadUs / 1000 << " ms";
    reader.Exec("COMMIT");
    // After the failure the reader still counts every row, so none of the gathered deletions was
    // applied.
    EXPECT_EQ(reader.Rows("SELECT count(*) FROM rPaper2Press"), std::vector<std::string>{rows});
    EXPECT_EQ(reader.Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    sqlite3_busy_timeout(reader.Handle(), 0);
    EXPECT_EQ(reader.TryExec("BEGIN EXCLUSIVE; COMMIT"), SQLITE_OK) << "no transaction is left open";
  }
}

TEST_F(RecordsetTest, KeepsRepeatsThatOtherRowsReferToWhateverTheKeysAction) {
  struct Case {
    const char* name;
    const char* child;
  } cases[] = {
      {"restrict",
       "CREATE TABLE rJob (JobID INTEGER PRIMARY KEY, Pairing INTEGER REFERENCES rPaper2Press(ID) ON DELETE RESTRICT)"},
      {"cascade",
       "CREATE TABLE rJob (JobID INTEGER PRIMARY KEY, Pairing INTEGER REFERENCES rPaper2Press ON DELETE CASCADE)"},
      {"set null",
       "CREATE TABLE rJob (JobID INTEGER PRIMARY KEY, Pairing INTEGER, FOREIGN KEY (Pairing) REFERENCES "
       "rPaper2Press(ID) ON DELETE SET NULL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    auto db = Open({"'A', 'p', '1', 'keep'", "'A', 'p', '1', 'referred to'", "'A', 'p', '1', 'added during the run'",
                    "'A', 'p', '1', 'repeat'"});
    {
      TestDatabase setup(path_);
      // Foreign key enforcement is a setting of each connection, so it is turned on for this setup
      // connection.
      setup.Exec("PRAGMA foreign_keys = ON");
      setup.Exec(c.child);
      setup.Exec("INSERT INTO rJob VALUES (1, 2)");
    }
    auto cursor = Cursor(*db);
    cursor->MoveNext();
    // Deletes rows 2, 3 and 4 and leaves the cursor on row 4, so the next MoveNext reaches the
    // end.
    for (int row = 2; row <= 4; ++row) {
      cursor->Delete();
      if (row < 4) cursor->MoveNext();
    }
    {
      // A colleague's new reference, after the walk and before the deletions.
      TestDatabase other(path_);
      other.Exec("PRAGMA foreign_keys = ON");
      other.Exec("INSERT INTO rJob VALUES (2, 3)");
    }
    cursor->MoveNext();  // the end: the deletions are applied
    EXPECT_EQ(PairingRows(path_),
              (std::vector<std::string>{"1|A|p|1|keep", "2|A|p|1|referred to", "3|A|p|1|added during the run"}));
    // With the pairings left in place, cascade deleted no jobs and set null cleared no reference.
    EXPECT_EQ(TestDatabase(path_).Rows("SELECT * FROM rJob ORDER BY JobID"), (std::vector<std::string>{"1|2", "2|3"}));
    const CursorCounts counts = cursor->Counts();
    EXPECT_EQ(counts.deleted, 1);
    // Row 2 was referred to before the walk and row 3 only after it, but both are left. Only row 4
    // is deleted.
    EXPECT_EQ(counts.leftReferenced, 2);
    EXPECT_EQ(counts.leftReferencedBy, (std::map<std::string, std::int64_t>{{"rJob", 2}}));
  }
}

TEST_F(RecordsetTest, AppliesWhatHasGatheredWhenTheListIsFullAndWalksOn) {
  auto db = Open({});
  TestDatabase(path_).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) SELECT 'P', i % 10, '1' FROM n");
  auto cursor = Cursor(*db);
  sqlite::SqliteRecordset::Limits limits;
  // No more than 7 deletions gather before the cursor applies them, so applying must happen during
  // the walk.
  limits.maxPending = 7;
  cursor->SetLimits(limits);
  std::int64_t seenBeforeTheEnd = 0;
  std::vector<DbValue> key;
  for (; !cursor->Eof(); cursor->MoveNext()) {
    // Read before any Delete, since a deleted row's fields can no longer be read.
    std::vector<DbValue> row{cursor->Fields("PressName").Value, cursor->Fields("PaperName").Value};
    // PaperSize is '1' throughout, so comparing two columns finds every repeat.
    if (!key.empty() && SameValue(row[0], key[0]) && SameValue(row[1], key[1])) {
      cursor->Delete();
    } else {
      key = row;
    }
    // Records whether deletions were applied while the walk was still under way.
    seenBeforeTheEnd = std::max(seenBeforeTheEnd, cursor->Counts().deleted);
  }
  EXPECT_GT(seenBeforeTheEnd, 0) << "nothing was applied before the end";
  EXPECT_EQ(cursor->Counts().deleted, 290);
  EXPECT_EQ(TestDatabase(path_).Rows("SELECT count(*) FROM rPaper2Press"), std::vector<std::string>{"10"});
}

TEST_F(RecordsetTest, WhatTheSorterAndTheGatheredDeletionsHoldDoesNotGrowWithTheTable) {
  // Small sorter buffers and few deletions in memory, so that a table of
  // tens of thousands of rows makes the sorter merge hundreds of runs, in
  // more than one pass, and the deletions wait in dozens of runs of their
  // own.
  constexpr size_t kSortBuffer = 16 << 10;
  constexpr size_t kInMemory = 500;
  // Both sorter buffers and a chunk to write through (or, later, the runs'
  // read buffers); each deletion in memory and its place in the order, and
  // the buffers of its runs.
  constexpr size_t kSorterBound = 3 * kSortBuffer;
  // Budget for the gathered deletions: kInMemory deletions in memory with 20 bytes each, four
  // times as many places in the order with 16 bytes each, and 64 KiB for their runs' buffers.
  constexpr size_t kDeletionsBound = kInMemory * 20 + 4 * kInMemory * 16 + (64 << 10);
  struct Case {
    const char* name;
    const char* index;
  } cases[] = {{"no index", ""},
               {"an index in key order", "CREATE INDEX byKeys ON rPaper2Press (PressName, PaperName, PaperSize)"}};
  for (const Case& c : cases) {
    for (const int rows : {6000, 60000}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(rows) + " rows");
      std::filesystem::remove(path_);
      auto db = Open({});
      {
        TestDatabase setup(path_);
        if (*c.index) setup.Exec(c.index);
        // Half the rows repeat another's triple, the copies spread over the table.
        setup.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(rows - 1) +
                   ") INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
                   "SELECT printf('Press %04d', k / 10), printf('Paper %05d gloss', k % 10), 'SRA3', 'entry ' || i "
                   "FROM (SELECT i, ((i * 7919) % " +
                   std::to_string(rows) + ") % " + std::to_string(rows / 2) + " AS k FROM n)");
      }
      RecordsetOptions options;
      options.sortBufferBytes = kSortBuffer;
      double lastProgress = 0;
      bool backwards = false;
      options.progress = [&](const CursorProgress& p) {
        // A negative fraction carries no position and is skipped. Only the deleting phase must
        // move forward without going back.
        if (p.phase != CursorProgress::Phase::Deleting || p.fraction < 0) return;
        backwards = backwards || p.fraction < lastProgress;
        lastProgress = p.fraction;
      };
      auto cursor = std::dynamic_pointer_cast<sqlite::SqliteRecordset>(db->OpenRecordset(kQuery, options));
      ASSERT_TRUE(cursor);
      sqlite::SqliteRecordset::Limits limits;
      limits.maxInMemory = kInMemory;
      limits.minGap = std::chrono::milliseconds(0);
      cursor->SetLimits(limits);
      DeleteRepeats(*cursor);
      EXPECT_EQ(cursor->Counts().deleted, rows / 2);
      TestDatabase check(path_);
      // The first row of each triple is the one kept.
      EXPECT_EQ(check.Rows("SELECT count(*) FROM rPaper2Press WHERE ID NOT IN (SELECT min(ID) FROM rPaper2Press "
                           "GROUP BY PressName, PaperName, PaperSize)"),
                std::vector<std::string>{"0"});
      EXPECT_EQ(check.Rows("SELECT count(*) FROM rPaper2Press"), std::vector<std::string>{std::to_string(rows / 2)});
      EXPECT_FALSE(backwards) << "the progress of the deletions went back";
      // The last progress reported for the deletions must reach exactly the whole.
      EXPECT_EQ(lastProgress, 1.0);
      const sqlite::SqliteRecordset::PeakBytes held = cursor->MostHeldBytes();
      EXPECT_GE(held.sorter, kSortBuffer) << "the program's sorter should have sorted the keys";
      EXPECT_LE(held.sorter, kSorterBound);
      // Some memory was used for gathered deletions, but no more than the budget above, whether
      // the table has 6000 rows or 60000.
      EXPECT_GT(held.deletions, 0u);
      EXPECT_LE(held.deletions, kDeletionsBound);
    }
  }
}

// The restore file: rows fed to it as the engine feeds a pass's deletions,
// deleted, then put back by Debian's sqlite3 shell running the file; every
// value must come back as it was stored (kind, bytes, bits of reals).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/RestoreFile.h"
#include "engine/sqlite/SqliteRestore.h"
#include "tests/support/Environment.h"
#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The run start handed to every RestoreFile below, so the file name and the header time are fixed
// and can be compared as text; kFileName must agree with it.
const auto kRunStart =
    std::chrono::system_clock::time_point(std::chrono::seconds(1706711102));  // 2024-01-31 14:25:02 UTC
// The database's file name, a hyphen, the run start written compactly in UTC, and ".sql"; a second
// file of the same run and folder gets "-2" before the extension, as the naming test checks.
const char* const kFileName = "CVNdata.MDB-20240131T142502Z.sql";

// Reads in binary mode, so CR bytes, NUL bytes and the exact end of the file are kept; the tests
// count characters such as "\n" in what this returns.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Every value of every row of `sql`, as stored: its kind and its exact
/// bytes (a real's eight bytes, not its digits).
std::vector<std::string> Stored(TestDatabase& db, const std::string& sql) {
  // Each row becomes one string with every value tagged by its storage class and closed by "|", so
  // two results compare equal only when kinds and bytes match value by value; integer 1 gives
  // "int:1|" and text "1" gives "text:1|".
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_NULL: row += "null"; break;
        case SQLITE_INTEGER: row += "int:" + std::to_string(sqlite3_column_int64(statement, c)); break;
        case SQLITE_FLOAT: {
          // A real is shown by its 64-bit pattern in 16 hex digits, not by its digits, so -0.0
          // differs from 0.0 and a change in the last bit shows; 1.0 gives
          // "real:3ff0000000000000".
          const double r = sqlite3_column_double(statement, c);
          char bits[24];
          std::uint64_t u;
          std::memcpy(&u, &r, sizeof u);
          std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(u));
          row += std::string("real:") + bits;
          break;
        }
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
          // The length comes from sqlite3_column_bytes rather than the first NUL, so the "NUL
          // inside" value keeps all three bytes 'a', 0, 'b'.
          row += "text:" + std::string(p, static_cast<size_t>(sqlite3_column_bytes(statement, c)));
          break;
        }
        default: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(statement, c));
          // A zero-length blob gives a null pointer from sqlite3_column_blob; an empty string of
          // length 0 is used instead.
          row += "blob:" + std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(statement, c)));
        }
      }
      // The separator follows every value, the last one too, so an empty text and a missing column
      // cannot look alike.
      row += "|";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return rows;
}

/// The rows of `sql` as the engine hands them to the journal: the row
/// identity first, then the table's columns; and the names that go with them.
struct EngineRows {
  // The names, in the same order as each row's values; the first is always "rowid".
  std::vector<Text> columns;
  std::vector<std::vector<DbValue>> rows;
};

// The where clause is pasted after the table name, and rows come in rowid order; with the
// IntegerPrimaryKey schema the identity shows up twice, as rowid and as ID, and the journal is
// told through IdentityColumn which of them to write.
EngineRows ReadAsEngine(TestDatabase& db, const std::string& where) {
  EngineRows result;
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT rowid, * FROM rPaper2Press " + where + " ORDER BY rowid";
  EXPECT_EQ(sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  result.columns.push_back("rowid");
  // Starts at 1 because column 0 was already named "rowid" above, whatever name SQLite reports for
  // it.
  for (int c = 1; c < sqlite3_column_count(statement); ++c) result.columns.push_back(sqlite3_column_name(statement, c));
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<DbValue> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(statement, c)}); break;
        // The double is kept as read, so its bits reach the journal unchanged.
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, c)); break;
        case SQLITE_TEXT:
          row.emplace_back(Text(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                                static_cast<size_t>(sqlite3_column_bytes(statement, c))));
          break;
        default: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(statement, c));
          // Same empty-blob handling as in Stored, wrapped as a Blob so the journal can tell it
          // from text.
          row.emplace_back(Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(statement, c)))});
        }
      }
    }
    result.rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return result;
}

/// The values that must survive, each stored in a column without type
/// affinity (so stored as given) of its own row.
struct Value {
  // Only used to describe the value; the rows themselves are told apart by their press name.
  const char* name;
  // An SQL expression evaluated by SQLite at insert time, not stored text: "9e999" overflows to
  // infinity and "char(13, 10)" yields CR LF.
  std::string sql;
};

const std::vector<Value> kValues = {
    {"null", "NULL"},
    {"zero", "0"},
    {"largest integer", "9223372036854775807"},
    {"smallest integer", "-9223372036854775808"},
    {"real with its last bit set", "0.1 + 1.387778780781445675529539585113525390625e-17"},  // 0.1 + 2^-56
    {"integral real", "3.0"},
    {"negative real", "-2.5"},
    {"negative zero", "-0.0"},
    {"huge real", "1.7976931348623157e308"},
    {"smallest subnormal", "4.9406564584124654e-324"},
    {"tiny real SQLite misreads from 17 digits", "8.6514728990657723e-308"},
    {"infinity", "9e999"},
    {"minus infinity", "-9e999"},
    {"empty text", "''"},
    {"quotes", "'O''Brien said \"hi\"'"},
    {"newline", "'line one' || char(10) || 'line two'"},
    {"CR LF", "'Dear all,' || char(13, 10) || 'kind regards' || char(13, 10)"},
    {"lone CR", "char(13)"},
    {"NUL inside", "'a' || char(0) || 'b'"},
    {"backslash n", "'not a \\n newline'"},
    {"comment and semicolon", "'-- not a comment; nor the end'"},
    {"UTF-8",
     "'Gr\xc3\xb6\xc3\x9f"
     "e \xe2\x82\xac'"},
    {"empty blob", "X''"},
    {"blob", "X'00FF0D0A27223B'"},
    {"text of digits", "'0042'"},
};

/// The main database of these tests: rPaper2Press with a column whose name
/// needs quoting and one that is an SQL keyword.
struct Schema {
  // The name given to test instances and failure messages through PrintTo and the suite's name
  // generator.
  const char* name;
  const char* create;
  // True when the table has an INTEGER PRIMARY KEY column, so the row identity has a name of its
  // own.
  bool rowidAlias;
};

// Every parameterized test runs once with the ID column and once with the plain rowid.
const Schema kSchemas[] = {
    {"IntegerPrimaryKey",
     "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, "
     "\"Note \"\"x\"\"\", \"Order\", Amount REAL)",
     true},
    {"RowidOnly",
     "CREATE TABLE rPaper2Press (PressName TEXT, PaperName TEXT, PaperSize TEXT, \"Note \"\"x\"\"\", \"Order\", "
     "Amount REAL)",
     false},
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Schema& schema, std::ostream* os) { *os << schema.name; }

class RestoreFileTest : public ::testing::TestWithParam<Schema> {
 protected:
  // FindProgram gives an empty string when the shell cannot be found; the test is skipped, not
  // failed, then.
  void SetUp() override {
    if (sqlite3_.empty()) GTEST_SKIP() << "sqlite3 is not installed (Debian package sqlite3)";
    TestDatabase db(database_);
    // Both the note and the "Order" columns are declared without a type, so each value keeps the
    // kind it was inserted with.
    db.Exec(GetParam().create);
    for (size_t i = 0; i < kValues.size(); ++i) {
      // Row i holds kValues[i] twice and an Amount that alternates: odd rows get the real with its
      // last bit set, even rows 7, which the REAL column stores as 7.0.
      db.Exec(
          "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, \"Note \"\"x\"\"\", \"Order\", Amount) "
          "VALUES ('Press " +
          std::to_string(i) + "', 'Gloss', 'A4', " + kValues[i].sql + ", " + kValues[i].sql + ", " +
          (i % 2 ? "0.1 + 1.387778780781445675529539585113525390625e-17" : "7") + ")");
    }
    // Gaps in the row identities, so that restoring by position would show.
    db.Exec("DELETE FROM rPaper2Press WHERE rowid IN (3, 4)");
  }

  /// The column that holds the row identity under a name of its own, as
  /// the engine hands it to the journal with the columns.
  Text IdentityColumn() const { return GetParam().rowidAlias ? "ID" : ""; }

  /// Runs the restore file `script` on the database as a user would.
  ProcessResult Restore(const std::string& script) { return RunProcess({{sqlite3_, database_}, {}}, script, 60s); }

  // Opens a new connection each call, so it sees what the shell committed in its own process.
  std::vector<std::string> Table() {
    TestDatabase db(database_);
    return Stored(db, "SELECT rowid, * FROM rPaper2Press ORDER BY rowid");
  }

  // Declared first because the members below are built from it, and members are initialized in
  // declaration order.
  TempDir dir_;
  std::string database_ = dir_ / "CVNdata.MDB";
  // Under the temporary folder, so no test writes into the user's real state folder.
  fs::path folder_ = dir_.Path() / "state" / "Corvane" / "twinsweep";
  std::string sqlite3_ = FindProgram("sqlite3");
};

TEST_P(RestoreFileTest, BringsBackExactlyTheDeletedRows) {
  // After SetUp there are 23 rows, rowids 1, 2 and 5 to 25.
  const std::vector<std::string> before = Table();
  // Every row but the first is deleted, in two commits.
  {
    TestDatabase db(database_);
    // Every row except rowid 1 goes, leaving one row the restore must not touch.
    const EngineRows deleted = ReadAsEngine(db, "WHERE rowid > 1");
    // The journal is built for the database, the folder and the fixed run start.
    RestoreFile restore(std::make_shared<sqlite::SqliteRestore>(database_), folder_, kRunStart);
    restore.Start("rPaper2Press", deleted.columns, IdentityColumn());
    for (size_t i = 0; i < deleted.rows.size(); ++i) {
      restore.Add(deleted.rows[i]);
      // With 22 rows the extra Sync comes after i = 11, so the first group holds 12 rows and the
      // second 10, which is why two BEGIN and two COMMIT lines are expected.
      if (i == deleted.rows.size() / 2) restore.Sync();
    }
    restore.Sync();
    // The path is only known once rows have been synced.
    ASSERT_EQ(restore.Path(), folder_ / kFileName);
    // The rows are deleted only after the last Sync, so the file already holds them when they
    // leave the table.
    db.Exec("DELETE FROM rPaper2Press WHERE rowid > 1");
  }
  ASSERT_EQ(Table().size(), 1u);

  const std::string script = ReadAll(folder_ / kFileName);
  const ProcessResult result = Restore(script);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Compares kinds, bytes and rowids, so the gap at 3 and 4 and the original identities must come
  // back too.
  EXPECT_EQ(Table(), before) << script;

  // One statement a line, two groups; the table and its columns named once
  // in each group, the row identity given once; each row a statement of its
  // own.
  EXPECT_EQ(Occurrences(script, "\nBEGIN;\n"), 2u);
  EXPECT_EQ(Occurrences(script, "\nCOMMIT;\n"), 2u);
  // With an alias the identity is written under its name ID, otherwise as rowid; either way it
  // appears once in the list.
  const std::string columns = GetParam().rowidAlias
                                  ? "(ID, PressName, PaperName, PaperSize, \"Note \"\"x\"\"\", \"Order\", Amount)"
                                  : "(rowid, PressName, PaperName, PaperSize, \"Note \"\"x\"\"\", \"Order\", Amount)";
  // Each group declares a temporary view named restored that carries the table's column list.
  EXPECT_EQ(Occurrences(script, "\nCREATE TEMP VIEW restored " + columns + " AS "), 2u) << script;
  // A trigger on the view turns each insert into the view into an insert into the real table,
  // taking the values from NEW.
  EXPECT_EQ(Occurrences(script, " BEGIN INSERT INTO rPaper2Press " + columns + " VALUES (NEW."), 2u) << script;
  // The only inserts into the real table are the two in the triggers' bodies; rows are never
  // written against the table directly.
  EXPECT_EQ(Occurrences(script, "INSERT INTO rPaper2Press"), 2u) << script;
  // One line per deleted row: 23 rows before, less the one kept, gives 22.
  EXPECT_EQ(Occurrences(script, "\nINSERT INTO restored VALUES ("), before.size() - 1) << script;
  // A row line is the only thing ending in ");", so this fails if a row spans lines or another
  // line ends that way.
  EXPECT_EQ(Occurrences(script, ");\n"), before.size() - 1) << "one row a line";
}

TEST_P(RestoreFileTest, ARowWhoseIdentityIsTakenIsRefusedAndTheOthersComeBack) {
  // Index 1 is rowid 2, since Table sorts by rowid and rowid 1 is kept.
  std::vector<std::string> expected = Table();
  {
    TestDatabase db(database_);
    const EngineRows deleted = ReadAsEngine(db, "WHERE rowid > 1");
    RestoreFile restore(std::make_shared<sqlite::SqliteRestore>(database_), folder_, kRunStart);
    restore.Start("rPaper2Press", deleted.columns, IdentityColumn());
    for (const auto& row : deleted.rows) restore.Add(row);
    restore.Sync();
    db.Exec("DELETE FROM rPaper2Press WHERE rowid > 1");
    // A colleague's new row takes the identity of the first row deleted.
    db.Exec("INSERT INTO rPaper2Press (rowid, PressName) VALUES (2, 'new')");
    // The restore must leave this new row in place of the deleted rowid 2.
    expected[1] = Stored(db, "SELECT rowid, * FROM rPaper2Press WHERE rowid = 2").at(0);
  }
  const ProcessResult result = Restore(ReadAll(folder_ / kFileName));
  // The shell reports the clashing insert and goes on with the next line, so the group's COMMIT
  // still keeps its other rows.
  EXPECT_EQ(Occurrences(result.err, "UNIQUE constraint failed"), 1u) << result.err;
  EXPECT_EQ(Table(), expected) << "the colleague's row stays, every other row is back";
}

TEST_P(RestoreFileTest, AGroupCutShortIsLeftOutAndTheRestComesBack) {
  // The run was killed while writing its second group: those deletions were
  // never committed, the first group's were. However much of the second
  // group reached the file, restoring gives back the table as it was.
  const std::vector<std::string> before = Table();
  std::string script;
  size_t firstGroupEnd = 0;
  {
    TestDatabase db(database_);
    // Rowids up to 10 are 1, 2 and 5 to 10, eight rows; the second group takes 11 to 25.
    const EngineRows first = ReadAsEngine(db, "WHERE rowid <= 10");
    const EngineRows second = ReadAsEngine(db, "WHERE rowid > 10");
    RestoreFile restore(std::make_shared<sqlite::SqliteRestore>(database_), folder_, kRunStart);
    restore.Start("rPaper2Press", first.columns, IdentityColumn());
    for (const auto& row : first.rows) restore.Add(row);
    restore.Sync();
    // The file's size right after the first Sync marks where the first group's COMMIT ends.
    firstGroupEnd = fs::file_size(restore.Path());
    for (const auto& row : second.rows) restore.Add(row);
    restore.Sync();
    script = ReadAll(restore.Path());
    // Only the first group's rows are deleted, as if the run had been stopped before the second
    // group's deletions were committed.
    db.Exec("DELETE FROM rPaper2Press WHERE rowid <= 10");
  }
  // The database's bytes after the deletion, written back before each cut so every restore starts
  // from the same table.
  const std::string afterDeleting = ReadAll(database_);
  // A fixed seed gives the same cut positions on every run of the test.
  std::mt19937 random(7);
  // Every cut keeps at least the whole first group: its exact end, one byte past it, and a few
  // bytes short of the whole file.
  std::vector<size_t> cuts = {firstGroupEnd, firstGroupEnd + 1, script.size() - 1, script.size() - 2,
                              script.size() - 8};
  for (int i = 0; i < 12; ++i)
    cuts.push_back(std::uniform_int_distribution<size_t>(firstGroupEnd, script.size() - 1)(random));
  for (const size_t cut : cuts) {
    SCOPED_TRACE("file cut after " + std::to_string(cut) + " of " + std::to_string(script.size()) + " bytes");
    WriteFile(database_, afterDeleting);
    // The exit code is not checked; only the resulting table is compared.
    Restore(script.substr(0, cut));  // the shell complains of the cut statement; what counts is the table
    EXPECT_EQ(Table(), before);
  }
}

// The lambda names each instance after its schema, for example
// Tables/RestoreFileTest.X/IntegerPrimaryKey.
INSTANTIATE_TEST_SUITE_P(Tables, RestoreFileTest, ::testing::ValuesIn(kSchemas),
                         [](const ::testing::TestParamInfo<Schema>& info) { return info.param.name; });

TEST(RestoreFileLiteral, EveryValueReadsBackThroughTheShellAsStored) {
  // The literals alone, one a line, each read back by the shell itself.
  const std::string sqlite3 = FindProgram("sqlite3");
  if (sqlite3.empty()) GTEST_SKIP() << "sqlite3 is not installed (Debian package sqlite3)";
  TempDir dir;
  TestDatabase db(dir / "values.db");
  // The value column v has no type, so each value is stored as given in both tables.
  db.Exec("CREATE TABLE original (n INTEGER PRIMARY KEY, v); CREATE TABLE restored (n INTEGER PRIMARY KEY, v)");
  for (size_t i = 0; i < kValues.size(); ++i)
    db.Exec("INSERT INTO original VALUES (" + std::to_string(i) + ", " + kValues[i].sql + ")");
  // Random reals over the whole range of bits, where SQLite's reading of
  // long decimals is not always exact.
  std::mt19937_64 random(11);
  db.Exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.Handle(), "INSERT INTO original VALUES (?1, ?2)", -1, &insert, nullptr), SQLITE_OK);
  for (int i = 0; i < 3000; ++i) {
    std::uint64_t bits = random();
    double r;
    std::memcpy(&r, &bits, sizeof r);
    // NaN and infinite patterns are skipped, so fewer than 3000 rows may be added.
    if (!std::isfinite(r)) continue;
    // Keys from 1000 stay clear of the kValues rows, numbered from 0.
    sqlite3_bind_int64(insert, 1, 1000 + i);
    sqlite3_bind_double(insert, 2, r);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  db.Exec("COMMIT");

  std::string script = "BEGIN;\n";
  // A second connection to the same file reads the rows back.
  TestDatabase reader(dir / "values.db");
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.Handle(), "SELECT n, v FROM original", -1, &select, nullptr), SQLITE_OK);
  while (sqlite3_step(select) == SQLITE_ROW) {
    DbValue value;
    switch (sqlite3_column_type(select, 1)) {
      case SQLITE_NULL: value = std::monostate{}; break;
      case SQLITE_INTEGER: value = std::int64_t{sqlite3_column_int64(select, 1)}; break;
      case SQLITE_FLOAT: value = sqlite3_column_double(select, 1); break;
      case SQLITE_TEXT:
        value = Text(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                     static_cast<size_t>(sqlite3_column_bytes(select, 1)));
        break;
      default: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(select, 1));
        value = Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(select, 1)))};
      }
    }
    // The literal is what the restore file would write for this value.
    const std::string literal = sqlite::SqlLiteral(value);
    // A literal must not contain a CR or LF byte, so text with line breaks still leaves one row
    // per line.
    EXPECT_EQ(literal.find_first_of("\r\n"), std::string::npos) << literal;
    script +=
        "INSERT INTO restored VALUES (" + std::to_string(sqlite3_column_int64(select, 0)) + ", " + literal + ");\n";
  }
  sqlite3_finalize(select);
  script += "COMMIT;\n";
  // The shell, not this process, parses the literals, as it would when a user restores.
  const ProcessResult result = RunProcess({{sqlite3, dir / "values.db"}, {}}, script, 60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Every value, the random reals included, must match by kind and bits.
  EXPECT_EQ(Stored(db, "SELECT n, v FROM restored ORDER BY n"), Stored(db, "SELECT n, v FROM original ORDER BY n"));
}

TEST(RestoreFileLiteral, IdentifiersAreQuotedWhereSQLiteNeedsIt) {
  // Plain ASCII names stay bare; keywords in any case, spaces, a leading digit, the empty name and
  // non-ASCII letters are quoted, and an inner quote is doubled, so say "hi" becomes "say ""hi""".
  const std::pair<const char*, const char*> cases[] = {
      {"PressName", "PressName"},
      {"_x1", "_x1"},
      {"Order", "\"Order\""},
      {"select", "\"select\""},
      {"Paper Size", "\"Paper Size\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"1st", "\"1st\""},
      {"", "\"\""},
      {"Gr\xc3\xb6\xc3\x9f"
       "e",
       "\"Gr\xc3\xb6\xc3\x9f"
       "e\""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sqlite::SqlIdentifier(name), expected) << name;
}

class RestoreFileFolder : public ::testing::Test {
 protected:
  // The database file is never created; only its path is used, for the file's name and its header.
  RestoreFile Make(const fs::path& folder) {
    return RestoreFile(std::make_shared<sqlite::SqliteRestore>(dir_ / "CVNdata.MDB"), folder, kRunStart);
  }
  TempDir dir_;
  // The identity comes first under the name rowid, and the tests pass an empty identity column
  // with it.
  const std::vector<Text> columns_ = {"rowid", "PressName"};
  const std::vector<DbValue> row_ = {std::int64_t{2}, Text("Heidelberg")};
};

// Start and Sync without any Add must leave the path empty and the disk untouched.
TEST_F(RestoreFileFolder, NoFileWhileNothingIsDeleted) {
  const fs::path folder = dir_.Path() / "state" / "Corvane" / "twinsweep";
  {
    RestoreFile restore = Make(folder);
    restore.Start("rPaper2Press", columns_, "");
    restore.Sync();
    EXPECT_TRUE(restore.Path().empty());
  }
  // Not even the top of the chain is made, so folders appear only with the first row.
  EXPECT_FALSE(fs::exists(dir_.Path() / "state"));
}

TEST_F(RestoreFileFolder, NamedAfterTheDatabaseAndTheRunsTimeAndNeverOverwritten) {
  const fs::path folder = dir_.Path() / "state" / "Corvane" / "twinsweep";
  // Two journals with the same folder and run start, as two runs started in the same second would
  // have.
  RestoreFile first = Make(folder), second = Make(folder);
  for (RestoreFile* restore : {&first, &second}) {
    restore->Start("rPaper2Press", columns_, "");
    restore->Add(row_);
    restore->Sync();
  }
  EXPECT_EQ(first.Path(), folder / "CVNdata.MDB-20240131T142502Z.sql");
  // The second gets "-2" rather than replacing the first file.
  EXPECT_EQ(second.Path(), folder / "CVNdata.MDB-20240131T142502Z-2.sql");
  const std::string text = ReadAll(first.Path());
  // The header names the database and the file in single quotes, in the shell command that
  // restores them.
  EXPECT_TRUE(Contains(text, "-- To put them back, with their own row identities:\n--   sqlite3 '" +
                                 dir_ / "CVNdata.MDB" + "' < '" + first.Path().string() + "'\n"))
      << text;
  EXPECT_TRUE(Contains(text, "run started 2024-01-31 14:25:02 UTC")) << text;
}

TEST_F(RestoreFileFolder, FolderFollowsXdgStateHome) {
  struct Case {
    const char* xdgStateHome;  // null: unset
    const char* home;
    const char* expected;  // empty: none
  };
  const Case cases[] = {
      {"/srv/state", "/home/ann", "/srv/state/Corvane/twinsweep"},
      {nullptr, "/home/ann", "/home/ann/.local/state/Corvane/twinsweep"},
      {"", "/home/ann", "/home/ann/.local/state/Corvane/twinsweep"},
      {"relative/state", "/home/ann", "/home/ann/.local/state/Corvane/twinsweep"},
      {nullptr, nullptr, ""},
  };
  // A null pointer means the variable is unset, unlike an empty string, which the third case sets.
  auto value = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
  for (const Case& c : cases) {
    EnvironmentScope environment;
    environment.Set("XDG_STATE_HOME", value(c.xdgStateHome));
    environment.Set("HOME", value(c.home));
    // XDG_STATE_HOME counts only when set, non-empty and absolute; otherwise HOME/.local/state is
    // used, and with neither the folder is an empty path.
    EXPECT_EQ(RestoreFile::DefaultFolder(), fs::path(c.expected)) << (c.xdgStateHome ? c.xdgStateHome : "(unset)");
  }
}

TEST_F(RestoreFileFolder, TheWholeFolderChainIsMadeWhereTheStateHomeIsMissingToo) {
  // Every folder from the state home down is new, and each one's name is
  // synced in its parent with the file's first group.
  const fs::path stateHome = dir_.Path() / "new home" / "state";
  // Neither the state home nor its parent folder, whose name has a space, exists yet.
  EnvironmentScope environment("XDG_STATE_HOME", stateHome.string());
  RestoreFile restore = Make(RestoreFile::DefaultFolder());
  restore.Start("rPaper2Press", columns_, "");
  restore.Add(row_);
  restore.Sync();
  EXPECT_EQ(restore.Path(), stateHome / "Corvane" / "twinsweep" / "CVNdata.MDB-20240131T142502Z.sql");
  const std::string text = ReadAll(restore.Path());
  EXPECT_TRUE(Contains(text, "Heidelberg")) << text;
  // The first group was written and committed in the new file.
  EXPECT_TRUE(Contains(text, "COMMIT;")) << text;
}

TEST_F(RestoreFileFolder, FoldersItMakesAreTheUsersAloneAndOthersAreLeftAsTheyAre) {
  // The permissions of each folder from the state home down, after the
  // first row, where those listed as already there were made 0755 before.
  struct Case {
    const char* name;
    std::vector<const char*> there;  // under the state home, made beforehand
    std::vector<std::pair<const char*, fs::perms>> expected;
  };
  // 0700 for folders the journal makes; 0755 for those made beforehand.
  constexpr fs::perms kMade = fs::perms::owner_all;
  constexpr fs::perms kOld = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  // An empty name stands for the state home itself; the last case checks only from the suite's
  // folder down.
  const std::vector<Case> cases = {
      {"nothing there", {}, {{"", kMade}, {"Corvane", kMade}, {"Corvane/twinsweep", kMade}}},
      {"the state home there", {""}, {{"", kOld}, {"Corvane", kMade}, {"Corvane/twinsweep", kMade}}},
      {"the suite's folder there", {"", "Corvane"}, {{"Corvane", kOld}, {"Corvane/twinsweep", kMade}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stateHome = dir_.Path() / c.name / "state";
    // Only the case's own folder is made here, not the state home.
    fs::create_directories(stateHome.parent_path());
    for (const char* folder : c.there) {
      // Made one level at a time, so the state home must come before the folder inside it.
      fs::create_directory(stateHome / folder);
      // Set explicitly so the umask does not change what was made beforehand.
      fs::permissions(stateHome / folder, kOld);
    }
    RestoreFile restore = Make(stateHome / "Corvane" / "twinsweep");
    restore.Start("rPaper2Press", columns_, "");
    restore.Add(row_);
    restore.Sync();
    // Octal text makes a failure readable, for example 448 prints as "700".
    auto octal = [](fs::perms perms) {
      std::ostringstream text;
      text << std::oct << static_cast<unsigned>(perms);
      return text.str();
    };
    for (const auto& [folder, perms] : c.expected)
      EXPECT_EQ(octal(fs::status(stateHome / folder).permissions()), octal(perms)) << folder;
    // The restore file itself is readable and writable by its owner alone.
    EXPECT_EQ(octal(fs::status(restore.Path()).permissions()), "600");
  }
}

TEST_F(RestoreFileFolder, AFolderThatCannotBeWrittenStopsTheFirstDeletion) {
  // A regular file used as a parent, so folders below it cannot be made.
  WriteFile(dir_.Path() / "a file", "not a folder");
  const fs::path readOnly = dir_.Path() / "read-only";
  fs::create_directories(readOnly);
  // Owner may read and enter but not write, 0500.
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    fs::path folder;
    const char* because;
  };
  std::vector<Case> cases = {{dir_.Path() / "a file" / "Corvane" / "twinsweep", "Not a directory"},
                             {fs::path(), "neither XDG_STATE_HOME nor HOME is set"}};
  if (::geteuid() != 0) cases.push_back({readOnly, "Permission denied"});  // root writes there anyway
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    RestoreFile restore = Make(c.folder);
    restore.Start("rPaper2Press", columns_, "");
    // The folder is made at the first row, so the failure comes from Add, not Start.
    const std::string why = FailureOf([&] { restore.Add(row_); });
    EXPECT_TRUE(Contains(why, c.because)) << why;
    // The folder-specific sentences are only checked where there is a folder to name.
    if (!c.folder.empty()) {
      EXPECT_TRUE(Contains(why, "The restore file in " + c.folder.string() + " cannot be created")) << why;
      EXPECT_TRUE(Contains(why, "set XDG_STATE_HOME to a folder you can write")) << why;
    }
    // It stays broken: the engine's next call hears of it too.
    EXPECT_EQ(FailureOf([&] { restore.Sync(); }), why);
    // Nothing was created, so there is no path.
    EXPECT_TRUE(restore.Path().empty());
  }
}

TEST_F(RestoreFileFolder, ADiskThatFillsStopsTheGroupBeforeItsCommit) {
  // A file size limit stands in for a full disk: writes past it fail with EFBIG.
  const fs::path folder = dir_.Path() / "state";
  RestoreFile restore = Make(folder);
  restore.Start("rPaper2Press", columns_, "");
  restore.Add(row_);
  restore.Sync();  // the first group fits
  // Twenty rows of 4096 bytes, far past the 8192-byte allowance set below.
  for (int i = 0; i < 20; ++i) restore.Add({std::int64_t{10 + i}, Text(4096, 'x')});
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ would stop the test process by default; ignored, a write past the limit fails with
  // EFBIG instead.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The limit is taken from the file's size after the Adds, so the test expects the twenty rows to
  // reach the file only at Sync.
  small.rlim_cur = static_cast<rlim_t>(fs::file_size(restore.Path()) + 8192);
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string why = FailureOf([&] { restore.Sync(); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_TRUE(Contains(why, "The restore file in " + folder.string() + " cannot be written (File too large)")) << why;
  EXPECT_TRUE(Contains(why, "free space on its disk")) << why;
  // Once failed, the next call repeats the same failure.
  EXPECT_EQ(FailureOf([&] { restore.Add(row_); }), why);
}

}  // namespace

// ---- Runs of the built program --------------------------------------------

namespace {

class RestoreRun : public ::testing::Test, protected RunFiles {
 protected:
  // Runs the built program with the fixture's environment.
  ProcessOptions Options() const { return {{TWINSWEEP_BINARY}, Environment()}; }
  /// Runs `sqlite3 CVNdata.MDB < restoreFile`, as the README says. (The file
  /// goes to the shell by a redirection: fed through a pipe, a restore whose
  /// last group fails row by row could fill its error output while the test
  /// still writes its input.)
  ProcessResult Restore(const fs::path& restoreFile) const {
    // Paths go in as the shell's $0, $1 and $2, so spaces and quotes in them need no escaping;
    // exec leaves sqlite3's exit code as the result.
    return RunProcess(
        {{"/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", FindProgram("sqlite3"), file, restoreFile.string()}, {}}, "",
        60s);
  }
  // No folder means no files, not an error.
  std::vector<fs::path> RestoreFiles() const {
    std::vector<fs::path> found;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }
  std::vector<std::string> Table() {
    TestDatabase db(file);
    return Stored(db, "SELECT rowid, * FROM rPaper2Press ORDER BY rowid");
  }
  fs::path folder = state / "Corvane" / "twinsweep";
};

/// A main database with many repeats, their notes of every kind of value.
void CreateRepeats(const std::string& path, int rows) {
  // The Note values cycle by i % 5 through NULL, a real, a blob, text with CR LF and a quote, and
  // an integer.
  TestDatabase db(path);
  db.Exec(kPairingsTable);
  // 97 press names repeat every three rows: i = 1 and 2 give 'Press 0', i = 3 'Press 1'.
  db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          ") INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) SELECT 'Press ' || ((i / 3) % 97), "
          "'Paper', 'A4', CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN 0.1 + 1.387778780781445675529539585113525390625e-17 "
          "WHEN 2 THEN X'00FF0D0A' WHEN 3 THEN 'it''s' || char(13, 10) || 'done' ELSE i END FROM n");
}

TEST_F(RestoreRun, TheRestoreFileBringsBackEveryDeletedRow) {
  CreateRepeats(file, 2000);
  const std::vector<std::string> before = Table();
  const ProcessResult result = RunProcess(Options(), "\n");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // One row is kept per press name, 97 in all.
  ASSERT_EQ(PairingRows(file).size(), 97u);
  // A second run deletes nothing and writes no file.
  ASSERT_EQ(RunProcess(Options(), "\n").exitCode, 0);
  const std::vector<fs::path> files = RestoreFiles();
  // Exactly one file: the second run wrote none.
  ASSERT_EQ(files.size(), 1u);
  const ProcessResult restore = Restore(files[0]);
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(Table(), before);
}

TEST_F(RestoreRun, EveryKindOfColumnComesBackAndGeneratedOnesAreComputedAgain) {
  // Tables of a shop's shape with a column of each kind SQLite has, a
  // virtual and a stored generated column among them (not at the end).
  struct Case {
    const char* name;
    const char* create;
  };
  const Case cases[] = {
      {"an integer primary key",
       "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, "
       "Sheets INTEGER, Weight REAL, Price NUMERIC, Note TEXT, Picture BLOB, Anything, "
       "Label TEXT GENERATED ALWAYS AS (PressName || ' ' || PaperSize) VIRTUAL, "
       "Area REAL GENERATED ALWAYS AS (Weight * Sheets) STORED, Later VARCHAR(20))"},
      {"a strict table",
       "CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, "
       "Sheets INT, Weight REAL, Price ANY, Note TEXT, Picture BLOB, Anything ANY, "
       "Label TEXT GENERATED ALWAYS AS (PressName || ' ' || PaperSize) VIRTUAL, "
       "Area REAL GENERATED ALWAYS AS (Weight * Sheets) STORED, Later TEXT) STRICT"},
      {"the rowid alone",
       "CREATE TABLE rPaper2Press (PressName TEXT, PaperName TEXT, PaperSize TEXT, "
       "Sheets INTEGER, Weight REAL, Price NUMERIC, Note TEXT, Picture BLOB, Anything, "
       "Label TEXT GENERATED ALWAYS AS (PressName || ' ' || PaperSize) VIRTUAL, "
       "Area REAL GENERATED ALWAYS AS (Weight * Sheets) STORED, Later TEXT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new database and no state folder.
    fs::remove(file);
    fs::remove_all(state);
    {
      TestDatabase db(file);
      db.Exec(c.create);
      db.Exec(
          "INSERT INTO rPaper2Press (rowid, PressName, PaperName, PaperSize, Sheets, Weight, Price, Note, Picture, "
          "Anything, Later) VALUES "
          "(1, 'Heidelberg', 'Gloss', 'A4', 500, 80.5, 12.30, 'first', X'00', 1, 'kept'), "
          "(3, 'Heidelberg', 'Gloss', 'A4', 250, 0.1 + 1.387778780781445675529539585113525390625e-17, '12.300', "
          " 'line one' || char(13, 10) || 'line ''two''' || char(10), X'0D0A00FF', 'it''s' || char(10) || 'so', "
          " char(10) || 'a break first'), "
          "(4, 'Heidelberg', 'Gloss', 'A4', NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
          "(7, 'Komori', 'Matt', 'A3', 1, 2.5, 7, 'kept too', X'', 2.5, ''), "
          "(9, 'Komori', 'Matt', 'A3', -3, -9e999, 1e300, '\\ back' || char(13), X'5C0A', 3.0, "
          " 'x' || char(0) || 'y')");
    }
    const std::vector<std::string> before = Table();
    const ProcessResult result = RunProcess(Options(), "\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Rowids 1, 3 and 4 match, as do 7 and 9; keeping one of each deletes three and leaves two.
    EXPECT_TRUE(Contains(result.out, "Repeats deleted: 3\n")) << result.out;
    ASSERT_EQ(Table().size(), 2u);

    const std::vector<fs::path> files = RestoreFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string script = ReadAll(files[0]);
    // Neither generated column may appear in the file; SQLite computes them again on insert.
    EXPECT_FALSE(Contains(script, "Label")) << "a generated column is computed again, not written:\n" << script;
    EXPECT_FALSE(Contains(script, "Area")) << script;
    EXPECT_EQ(Occurrences(script, "\nINSERT INTO restored VALUES ("), 3u) << "one row a line:\n" << script;
    const ProcessResult restore = Restore(files[0]);
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(Table(), before) << script;
  }
}

TEST_F(RestoreRun, KilledAtAnyMomentTheFileHoldsEveryDeletedRow) {
  // Many rows keep the run busy long enough to be stopped part way.
  CreateRepeats(file, 60000);
  const std::string original = ReadAll(file);
  // Seeded differently on each run, so over time kills land at many points.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    WriteFile(file, original);
    fs::remove_all(state);
    const std::vector<std::string> before = Table();
    Process run(Options());
    // The kill comes after 50 to 1500 milliseconds, before, during or after the deletions.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(random)));
    run.Kill(SIGKILL);
    run.Wait();
    const std::vector<fs::path> files = RestoreFiles();
    // Without a file no deletion may have happened.
    if (files.empty()) {
      EXPECT_EQ(Table(), before) << "rows were deleted without a restore file";
      continue;
    }
    // The exit code is not checked; rows the kill left in the table clash on restore, and the
    // table still has to match.
    Restore(files[0]);
    EXPECT_EQ(Table(), before) << "round " << round;
  }
}

TEST_F(RestoreRun, AStateFolderThatCannotBeWrittenStopsTheRunBeforeAnyDeletion) {
  CreateRepeats(file, 200);
  // A regular file where the state folder should be, so no folder can be made under it.
  WriteFile(state, "a file where the state folder should be");
  const std::string original = ReadAll(file);
  const ProcessResult result = RunProcess(Options(), "\n");
  // The run must end with exit code 2.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_TRUE(Contains(result.err, "The restore file in " + folder.string() + " cannot be created")) << result.err;
  // The database must be byte for byte as before the run.
  EXPECT_EQ(ReadAll(file), original) << "the database was changed";
}

}  // namespace

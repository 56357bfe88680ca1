// The built program, run as a process with its own settings and scripted
// answers on standard input.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

// Opening failures print this head first; the GivingUp test requires its output to begin with it,
// followed directly by the "Cannot open" message.
const std::string kPromptHead = "Twinsweep\n" + kOpenPromptLines;

// Each test starts from options that run the built binary with no arguments under the fixture's
// Environment(); the database path `file`, `dir`, `config` and `data` come from RunFiles.
class Run : public ::testing::Test, protected RunFiles {
 protected:
  Run() {
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
  }

  // Copied rather than changed when a test needs a different command line, so other runs in the
  // same test keep the plain one.
  ProcessOptions options_;
};

// Rows 1, 2 and 4 share press, paper and size, so 2 and 4 go and 1 stays; row 5 differs only in
// the letter case of 'gloss' and row 6 has a NULL size, so neither repeats anything and four rows
// remain.
const std::vector<std::string> kRepeated = {
    "'Heidelberg', 'Gloss', 'A4', 'first'", "'Heidelberg', 'Gloss', 'A4', 'repeat'",
    "'Komori', 'Matt', 'A3', 'only'",       "'Heidelberg', 'Gloss', 'A4', 'repeat again'",
    "'Heidelberg', 'gloss', 'A4', 'case'",  "'Komori', 'Matt', NULL, 'no size'",
};

}  // namespace

TEST_F(Run, RemovesTheRepeatsAndSaysUpdateCompleted) {
  CreateMainDatabase(file, kRepeated);
  // A single Enter answers the completion box.
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The summary comes first (see the Summary tests), then the box as ever.
  EXPECT_EQ(result.out.find("Rows read: "), 0u) << result.out;
  // Everything from the box's title on must match exactly, so nothing may follow the box.
  EXPECT_EQ(result.out.substr(result.out.find("Twinsweep\n")), "Twinsweep\nUpdate completed.\n[OK]   (Enter = OK): \n");
  EXPECT_EQ(result.err, "");
  // PairingRows writes each row as ID|press|paper|size|note, with NULL for a missing size.
  EXPECT_EQ(PairingRows(file), (std::vector<std::string>{"1|Heidelberg|Gloss|A4|first", "3|Komori|Matt|A3|only",
                                                         "5|Heidelberg|gloss|A4|case", "6|Komori|Matt|NULL|no size"}));
  // A second run finds nothing more to do and says the same.
  const ProcessResult again = RunProcess(options_, "");
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(Occurrences(again.out, "Update completed."), 1u);
  EXPECT_EQ(PairingRows(file).size(), 4u);
}

TEST_F(Run, GivingUpAtThePromptSaysUpdateNotCompleted) {
  // A word to cancel and then Enter for the second box, the short "c", and end of input at the
  // prompt each count as giving up; no database was created, so the open fails every time.
  for (const char* answers : {"cancel\n\n", "c\n", ""}) {
    SCOPED_TRACE(answers);
    const ProcessResult result = RunProcess(options_, answers);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out.find(kPromptHead + "Cannot open " + file + ": the file does not exist."), 0u) << result.out;
    // The error box appears once, so none of the three answers leads to a retry.
    EXPECT_EQ(Occurrences(result.out, "** Error opening"), 1u);
    EXPECT_NE(result.out.find("Twinsweep\nUpdate NOT completed.\n"), std::string::npos) << result.out;
    // Opening must not create a missing database file.
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is created";
  }
}

TEST_F(Run, RetriesOnOKUntilTheDatabaseCanBeOpened) {
  Process process(options_);
  // Waiting on the prompt's last words makes sure the program is reading before anything is
  // written to it.
  ASSERT_TRUE(process.WaitForOutput([](const std::string& out) { return Occurrences(out, "c = Cancel): ") == 1; }));
  process.Write("ok\n");  // still missing: asked again
  ASSERT_TRUE(process.WaitForOutput([](const std::string& out) { return Occurrences(out, "c = Cancel): ") == 2; }));
  // The database appears only now, so the Enter that follows retries and succeeds.
  CreateMainDatabase(file, kRepeated);
  process.Write("\n");
  ASSERT_TRUE(process.WaitForOutput([](const std::string& out) { return Occurrences(out, "Update completed.") == 1; }));
  process.Write("\n");
  const ProcessResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(PairingRows(file).size(), 4u);
}

TEST_F(Run, WaitsForAnotherProgramToReleaseTheDatabase) {
  CreateMainDatabase(file, kRepeated);
  TestDatabase other(file);
  // An exclusive transaction on a second connection keeps the program from opening the file, which
  // leads to the locked message and prompt.
  other.Exec("BEGIN EXCLUSIVE");
  Process process(options_);
  ASSERT_TRUE(process.WaitForOutput([](const std::string& out) { return Occurrences(out, "c = Cancel): ") == 1; }));
  EXPECT_NE(process.OutputSoFar().find("the database is locked by another program"), std::string::npos);
  // While it waits at the prompt, none of the six rows has been deleted.
  EXPECT_EQ(other.Rows("SELECT ID FROM rPaper2Press").size(), 6u);
  other.Exec("COMMIT");
  // The first Enter retries after the commit and the second answers the completion box; closing
  // input then ends the run.
  process.Write("\n\n");
  process.CloseInput();
  const ProcessResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(PairingRows(file).size(), 4u);
}

TEST_F(Run, AFailureDuringThePassIsReportedAndKeepsEarlierDeletions) {
  CreateMainDatabase(file, {"'A', 'p', '1', 'a1'", "'A', 'p', '1', 'a2'", "'B', 'p', '1', 'b1'",
                            "'B', 'p', '1', 'protected'", "'C', 'p', '1', 'c1'", "'C', 'p', '1', 'c2'"});
  {
    TestDatabase db(file);
    // Groups A, B and C are taken in turn: A loses row 2, B stops at the protected row 4, and C is
    // never reached, so rows 5 and 6 both stay.
    db.Exec(
        "CREATE TRIGGER keep BEFORE DELETE ON rPaper2Press WHEN old.Note = 'protected' "
        "BEGIN SELECT RAISE(ABORT, 'this pairing is protected'); END");
  }
  const ProcessResult result = RunProcess(options_, "\n\n");
  // A failure during the pass exits with 2, unlike the 1 for giving up at the prompt, and nothing
  // is written to standard output.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "") << "no completion message";
  EXPECT_NE(result.err.find("Error 1811: Cannot delete a row of rPaper2Press: this pairing is protected."),
            std::string::npos)
      << result.err;
  EXPECT_EQ(PairingRows(file),
            (std::vector<std::string>{"1|A|p|1|a1", "3|B|p|1|b1", "4|B|p|1|protected", "5|C|p|1|c1", "6|C|p|1|c2"}));
}

TEST_F(Run, ADiskThatRefusesWritesEndsTheRunAndLeavesTheDatabaseWhole) {
  CreateMainDatabase(file, {});
  {
    // Rows wide enough that the deletions of one group need more journal
    // than the disk has room for; each triple three times, far apart.
    TestDatabase db(file);
    // 3000 rows cycle through 1000 press names, so name k sits at IDs k+1, k+1001 and k+2001, and
    // each row carries a wide Note.
    db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
        "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
        "SELECT 'Press ' || (i % 1000), 'Paper', 'A4', printf('%.300c', 'x') FROM n");
  }
  // A file size limit stands in for a disk that refuses writes: writes past
  // 200 KiB fail, to the database's journal or to the restore file, which
  // ever outgrows it first (that depends on how many deletions a
  // transaction takes, and so on the machine's speed).
  ProcessOptions limited = options_;
  // bash counts ulimit -f in 1024-byte blocks; ignoring SIGXFSZ turns an oversize write into a
  // failed call instead of killing the process, and exec "$0" replaces the shell with the binary,
  // the argument after the script.
  limited.argv = {"/bin/bash", "-c", "ulimit -f 200 && trap '' XFSZ && exec \"$0\"", TWINSWEEP_BINARY};
  const ProcessResult result = RunProcess(limited, "\n\n");
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_EQ(Occurrences(result.out, "Update completed."), 0u);
  // Either message is accepted, because which file hits the limit first depends on the timing
  // explained above.
  EXPECT_TRUE(Contains(result.err, "disk I/O error") ||
              Contains(result.err, "The restore file in " + (dir.Path() / "state").string() +
                                       "/Corvane/twinsweep cannot be written (File too large)"))
      << result.err;

  TestDatabase db(file);
  // The database must pass SQLite's integrity check after the failed write.
  EXPECT_EQ(db.Rows("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(db.Rows("SELECT count(*) FROM rPaper2Press WHERE ID <= 1000"), (std::vector<std::string>{"1000"}))
      << "the first row of every triple is still there";
  // Rerunning without the limit deletes the rest, leaving exactly IDs 1 through 1000; `db` stays
  // open across the run but holds no transaction.
  const ProcessResult again = RunProcess(options_, "\n");
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(db.Rows("SELECT count(*), min(ID), max(ID) FROM rPaper2Press"), (std::vector<std::string>{"1000|1|1000"}));
}

TEST_F(Run, AMalformedSettingsFileEndsTheRunWithoutAPrompt) {
  // The second line has no '=' between key and value, which the error must report by its line
  // number.
  WriteFile(SettingsScope::FileFor(config), "[Data]\nPath " + data.string() + "\n");
  const ProcessResult result = RunProcess(options_, "\n\n");
  // A bad settings file ends the run with 2 before any prompt or output.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("The settings file " + SettingsScope::FileFor(config) + " is not valid at line 2"),
            std::string::npos)
      << result.err;
}

// ---- What a run tells after its pass ----------------------------------------

namespace {

/// The summary's lines as a run writes them before "Update completed.".
std::string SummaryLines(int read, int deleted, int leftChanged, const std::string& kept, int leftByDatabase = 0) {
  // `kept` is text because it may carry a count per table, as in "1 (rJobs: 1)".
  return "Rows read: " + std::to_string(read) + "\nRepeats deleted: " + std::to_string(deleted) +
         "\nLeft because another program changed or deleted them first: " + std::to_string(leftChanged) +
         "\nLeft by the database (a trigger did not delete them): " + std::to_string(leftByDatabase) +
         "\nLeft because rows of other tables refer to them: " + kept + "\n";
}

const std::string kCompletedBox = "Twinsweep\nUpdate completed.\n[OK]   (Enter = OK): \n";

/// `out` without its "Restore file: ..." line; `restoreFile` gets the path.
std::string WithoutRestoreLine(const std::string& out, std::string& restoreFile) {
  const std::string label = "Restore file: ";
  // With no label, `out` comes back whole and `restoreFile` is left as it was.
  const size_t at = out.find(label);
  if (at == std::string::npos) return out;
  const size_t end = out.find('\n', at);
  restoreFile = out.substr(at + label.size(), end - at - label.size());
  // Drops the line together with its newline, so the rest can be compared exactly.
  return out.substr(0, at) + out.substr(end + 1);
}

}  // namespace

TEST_F(Run, SummaryCountsTheRowsReadAndDeletedBeforeUpdateCompleted) {
  CreateMainDatabase(file, kRepeated);
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string restoreFile;
  // With kRepeated, 6 rows are read and rows 2 and 4 are deleted.
  EXPECT_EQ(WithoutRestoreLine(result.out, restoreFile), SummaryLines(6, 2, 0, "0") + kCompletedBox);
  EXPECT_TRUE(std::filesystem::is_regular_file(restoreFile)) << "the summary names the restore file: " << result.out;
  const ProcessResult again = RunProcess(options_, "\n");
  // Compared whole, without WithoutRestoreLine, so a restore line here would fail the test.
  EXPECT_EQ(again.out, SummaryLines(4, 0, 0, "0") + kCompletedBox) << "no restore file when nothing is deleted";
}

struct ColleagueCase {
  const char* name;
  // Runs as the body of a trigger that fires inside the run's own deletion of row 2.
  const char* meanwhile;  ///< what the colleague does once the run has deleted row 2
  std::vector<std::string> left;
};

// Lets gtest name a failing case by its name instead of dumping the struct.
void PrintTo(const ColleagueCase& c, std::ostream* os) { *os << c.name; }

class ColleagueFirst : public Run, public ::testing::WithParamInterface<ColleagueCase> {};

TEST_P(ColleagueFirst, SummaryCountsTheRepeatsLeftToTheColleague) {
  const ColleagueCase& c = GetParam();
  // Rows 2 and 3 repeat row 1; row 5 repeats row 4.
  CreateMainDatabase(file, {"'A', 'p', '1', 'a1'", "'A', 'p', '1', 'a2'", "'A', 'p', '1', 'a3'", "'B', 'p', '1', 'b1'",
                            "'B', 'p', '1', 'b2'"});
  {
    // The colleague acts after the run read the table and before it deletes
    // row 3: a trigger on the deletion of row 2 places that exactly.
    TestDatabase db(file);
    // An AFTER DELETE trigger on ID 2 runs between the program's read of the table and its
    // deletion of row 3, the next repeat in group A.
    db.Exec(std::string("CREATE TRIGGER colleague AFTER DELETE ON rPaper2Press WHEN old.ID = 2 BEGIN ") + c.meanwhile +
            "; END");
  }
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // In all three cases row 3 is left and counted once: it is gone, it no longer matches, or row 1
  // no longer matches it; row 5 is still deleted.
  EXPECT_TRUE(Contains(result.out, "\nLeft because another program changed or deleted them first: 1\n")) << result.out;
  std::string restoreFile;
  EXPECT_TRUE(Contains(WithoutRestoreLine(result.out, restoreFile),
                       "\nLeft because rows of other tables refer to them: 0\n" + kCompletedBox))
      << result.out;
  EXPECT_EQ(PairingRows(file), c.left);
}

INSTANTIATE_TEST_SUITE_P(Colleagues, ColleagueFirst,
                         ::testing::Values(ColleagueCase{"DeletesARepeat",
                                                         "DELETE FROM rPaper2Press WHERE ID = 3",
                                                         {"1|A|p|1|a1", "4|B|p|1|b1"}},
                                           ColleagueCase{"ChangesARepeat",
                                                         "UPDATE rPaper2Press SET PaperSize = '2' WHERE ID = 3",
                                                         {"1|A|p|1|a1", "3|A|p|2|a3", "4|B|p|1|b1"}},
                                           ColleagueCase{"ChangesTheKeptRow",
                                                         "UPDATE rPaper2Press SET PaperName = 'q' WHERE ID = 1",
                                                         {"1|A|q|1|a1", "3|A|p|1|a3", "4|B|p|1|b1"}}),
                         [](const ::testing::TestParamInfo<ColleagueCase>& info) {
                           // Uses the case's name as the test's name.
                           return std::string(info.param.name);
                         });

TEST_F(Run, SummaryCountsTheRepeatsLeftBecauseOtherRowsReferToThem) {
  CreateMainDatabase(file, kRepeated);
  {
    TestDatabase db(file);
    // Two job rows point at row 2, so that repeat is kept and only row 4 is deleted.
    db.Exec(
        "CREATE TABLE rJobs (ID INTEGER PRIMARY KEY, PairingID INTEGER REFERENCES rPaper2Press (ID));"
        "INSERT INTO rJobs (PairingID) VALUES (2), (2)");
  }
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string restoreFile;
  // The kept repeat counts once, however many rows refer to it.
  EXPECT_EQ(WithoutRestoreLine(result.out, restoreFile), SummaryLines(6, 1, 0, "1 (rJobs: 1)") + kCompletedBox);
  EXPECT_TRUE(Contains(result.err, "1 repeat left because rows of other tables refer to them (rJobs)")) << result.err;
  // Row 2 remains, so five of the six rows stay.
  EXPECT_EQ(PairingRows(file).size(), 5u);
}

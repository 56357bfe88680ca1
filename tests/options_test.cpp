// The built program's command line: help, version, the preview, and what it
// does with arguments it does not know. Only a run without options may change
// the main database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

// Three entries share Heidelberg, Gloss and A4, so two of them are repeats. The two with a NULL
// size match each other but repeat nothing, which is why kPreviewEnd counts 2.
const std::vector<std::string> kRepeated = {
    "'Heidelberg', 'Gloss', 'A4', 'first'", "'Heidelberg', 'Gloss', 'A4', 'repeat'",
    "'Komori', 'Matt', 'A3', 'only'",       "'Heidelberg', 'Gloss', 'A4', 'repeat again'",
    "'Komori', 'Matt', NULL, 'no size'",    "'Komori', 'Matt', NULL, 'no size either'",
};

/// The file's bytes and its modification time, to show that nothing wrote it.
struct FileState {
  // The whole file read as binary, so any change to its content shows up, not just a change in
  // size.
  std::string bytes;
  // Stays zeroed if stat fails, so a file missing both before and after still compares equal.
  timespec modified{};

  static FileState Of(const std::string& path) {
    FileState state;
    std::ifstream in(path, std::ios::binary);
    // An unopened stream yields no characters, so a missing file gives empty bytes rather than an
    // error.
    state.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) state.modified = info.st_mtim;
    return state;
  }
  // Compares the modification time to the nanosecond, so a write that puts the same bytes back is
  // still caught.
  bool operator==(const FileState& other) const {
    return bytes == other.bytes && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

/// The files in `folder`, by name.
std::set<std::string> FilesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // Plain names only, one level deep; directory_iterator throws if the folder does not exist.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class Options : public ::testing::Test, protected RunFiles {
 protected:
  // The binary is always argv[0] and the given arguments follow it; `input` is fed to standard
  // input, so a prompt the program shows is answered from it.
  ProcessResult Run(std::vector<std::string> arguments, const std::string& input = "") {
    ProcessOptions options;
    options.argv = {TWINSWEEP_BINARY};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = Environment();
    return RunProcess(options, input);
  }

  /// The row identities a preview lists, in its order; fails the test on a
  /// line that is not a row.
  static std::vector<std::string> ListedRows(const std::string& out) {
    // Empty output, or output with only the heading, gives an empty list.
    std::vector<std::string> ids;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // Stops at the closing count line, whatever the count, so a preview of 0 repeats lists
      // nothing.
      if (Contains(line, " would be deleted. Nothing was changed.")) break;
      const size_t tab = line.find('\t');
      EXPECT_NE(tab, std::string::npos) << "not a row: " << line;
      // The identity is the text before the first tab; a line without a tab has already failed the
      // test and still adds its whole text.
      ids.push_back(line.substr(0, tab));
    }
    return ids;
  }
};

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  // The expected exit code: 0 for help, version and preview, 64 for a command line that is not
  // understood.
  int status;
  std::string outHas;  ///< on standard output; empty for nothing there
  std::string errHas;  ///< on standard error; empty for nothing there
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

const std::string kNotUnderstood = ". Nothing was done; try 'twinsweep --help' for the options.\n";
const std::string kPreviewEnd = "2 repeats would be deleted. Nothing was changed.\n";

class Arguments : public Options, public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(Arguments, AnswerWithoutChangingTheDatabase) {
  const ArgumentsCase& c = GetParam();
  CreateMainDatabase(file, kRepeated);
  const FileState before = FileState::Of(file);
  const std::set<std::string> filesBefore = FilesIn(data);

  // Two Enters are supplied so that an option which wrongly started a run would get past its
  // prompts and be caught by the checks below.
  const ProcessResult result = Run(c.arguments, "\n\n");
  EXPECT_EQ(result.exitCode, c.status) << result.out << result.err;
  if (c.outHas.empty()) {
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_TRUE(Contains(result.out, c.outHas)) << result.out;
  }
  if (c.errHas.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_TRUE(Contains(result.err, c.errHas)) << result.err;
    // An error must be exactly one line, ending in its single newline.
    EXPECT_EQ(Occurrences(result.err, "\n"), 1u) << "one line: " << result.err;
  }
  EXPECT_FALSE(Contains(result.out, "Update completed.")) << result.out;
  // The main database must be unchanged byte for byte and in its modification time.
  EXPECT_TRUE(FileState::Of(file) == before) << "the main database was written";
  // Catches a journal or any other file created beside the database, even one that was later
  // removed.
  EXPECT_EQ(FilesIn(data), filesBefore) << "a journal or other file appeared beside the main database";
}

// The lambda gives each instance its case name as a suffix, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Arguments,
    ::testing::Values(
        ArgumentsCase{"Help", {"--help"}, 0, "Usage: twinsweep [OPTIONS]", ""},
        ArgumentsCase{"ShortHelp", {"-h"}, 0, "-n,--dry-run", ""},
        ArgumentsCase{"HelpTwice", {"--help", "--help"}, 0, "Usage: twinsweep [OPTIONS]", ""},
        ArgumentsCase{"HelpBesideThePreview", {"--dry-run", "--help"}, 0, "Usage: twinsweep [OPTIONS]", ""},
        ArgumentsCase{"Version", {"--version"}, 0, "Twinsweep " TWINSWEEP_VERSION "\n", ""},
        ArgumentsCase{"VersionTwice", {"--version", "--version"}, 0, "Twinsweep " TWINSWEEP_VERSION "\n", ""},
        ArgumentsCase{"UnknownOption",
                      {"--force"},
                      64,
                      "",
                      "twinsweep: The following argument was not expected: --force" + kNotUnderstood},
        ArgumentsCase{"UnknownShortOption", {"-x"}, 64, "", "-x" + kNotUnderstood},
        ArgumentsCase{"StrayArgument", {"CVNdata.MDB"}, 64, "", "CVNdata.MDB" + kNotUnderstood},
        ArgumentsCase{"UnknownBesideThePreview", {"-n", "--yes"}, 64, "", "--yes" + kNotUnderstood},
        ArgumentsCase{"ValueGivenToThePreview",
                      {"--dry-run=no"},
                      64,
                      "",
                      "dry-run was given a disallowed flag override" + kNotUnderstood},
        ArgumentsCase{"Preview", {"--dry-run"}, 0, kPreviewEnd, ""},
        ArgumentsCase{"ShortPreview", {"-n"}, 0, kPreviewEnd, ""},
        ArgumentsCase{"PreviewTwice", {"-n", "--dry-run"}, 0, kPreviewEnd, ""}),
    [](const ::testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

TEST_F(Options, HelpTellsWhereTheSettingLivesAndEveryExitStatus) {
  const ProcessResult result = Run({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  // Each exit status must start its own line with two spaces of indent, so a "0" buried inside
  // other text does not count.
  for (const char* part : {"rPaper2Press", "Corvane/settings.ini", "[Data]", "--version", "--dry-run", "\n  0 ",
                           "\n  1 ", "\n  2 ", "\n  64 "})
    EXPECT_TRUE(Contains(result.out, part)) << part << " is missing:\n" << result.out;
}

// With no settings file and no folder to look in, these command lines must not try to open or
// create anything.
TEST_F(Options, NeitherHelpNorVersionNorAMistakeLooksForTheDatabase) {
  // No settings file and no database: nothing is asked, nothing is created.
  std::filesystem::remove_all(config);
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"--nonsense"}}) {
    SCOPED_TRACE(arguments[0]);
    const ProcessResult result = Run(arguments);
    // Status 1 is the failure to open the main database, which none of these may reach.
    EXPECT_NE(result.exitCode, 1);
    EXPECT_FALSE(Contains(result.out, "** Error opening")) << result.out;
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_TRUE(FilesIn(data).empty());
  }
}

TEST_F(Options, PreviewListsEachRepeatWithItsIdentityPressPaperAndSize) {
  CreateMainDatabase(file, kRepeated);
  const ProcessResult result = Run({"-n"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The whole output is compared exactly: heading with the path, one tab-separated line per repeat
  // in identity order, then the count.
  EXPECT_EQ(result.out, "Repeats that a run would delete from " + file +
                            " (row identity, press, paper, size):\n"
                            "2\tHeidelberg\tGloss\tA4\n"
                            "4\tHeidelberg\tGloss\tA4\n" +
                            kPreviewEnd);
  EXPECT_EQ(result.err, "");
}

TEST_F(Options, PreviewKeepsEachRepeatOnOneLine) {
  // Tabs, line breaks and backslashes in a value are written escaped, so
  // that every repeat stays one line of four fields.
  CreateMainDatabase(file, {"'Press' || char(9) || 'A', 'Line' || char(13, 10) || 'two', 'C:\\x', ''",
                            "'Press' || char(9) || 'A', 'Line' || char(13, 10) || 'two', 'C:\\x', ''"});
  const ProcessResult result = Run({"-n"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The tab becomes \t, CR LF becomes \r\n and the single backslash is doubled. With one repeat
  // the count line is singular.
  EXPECT_TRUE(Contains(result.out, "\n2\tPress\\tA\tLine\\r\\ntwo\tC:\\\\x\n1 repeat would be deleted.")) << result.out;
}

TEST_F(Options, PreviewOfATableWithoutRepeatsSaysSo) {
  // A size of '1' against NULL makes the first row differ from the others, and the two rows
  // without a size repeat nothing, so the count is 0.
  CreateMainDatabase(file, {"'A', 'p', '1', ''", "'A', 'p', NULL, ''", "'A', 'p', NULL, ''"});
  const ProcessResult result = Run({"--dry-run"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Contains(result.out, ":\n0 repeats would be deleted. Nothing was changed.\n")) << result.out;
}

TEST_F(Options, PreviewListsExactlyTheRowsThatARunThenDeletes) {
  CreateMainDatabase(file, {});
  {
    // 4000 rows over 300 triples, spread over the table, with letter case,
    // trailing spaces, nulls and numbers among the values.
    TestDatabase db(file);
    // Multiplying by 7919, 104729 and 31 scatters copies of a triple across IDs. Press values
    // differing only in case or a trailing space, and sizes 'A4', 4 and 'a4', test which values
    // count as the same. That gives 5 × 20 × 3 = 300 triples.
    db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
        "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
        "SELECT CASE (i * 7919) % 5 WHEN 0 THEN 'press' WHEN 1 THEN 'Press' WHEN 2 THEN 'press ' "
        "                           WHEN 3 THEN NULL ELSE 'P' END, "
        "       'paper ' || ((i * 104729) % 20), "
        "       CASE (i * 31) % 3 WHEN 0 THEN 'A4' WHEN 1 THEN 4 ELSE 'a4' END, "
        "       'note ' || i FROM n");
  }
  const std::vector<std::string> before = TestDatabase(file).Rows("SELECT ID FROM rPaper2Press ORDER BY ID");

  const ProcessResult preview = Run({"-n"});
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  std::vector<std::string> listed = ListedRows(preview.out);
  // Guards against data that would make the comparison below trivial.
  EXPECT_GT(listed.size(), 3000u) << "the table was meant to have many repeats";
  // The count line must agree with the number of rows listed.
  EXPECT_TRUE(Contains(preview.out, "\n" + std::to_string(listed.size()) + " repeats would be deleted."));

  // No options, and an Enter for the program's prompt: a real run on the same table.
  const ProcessResult run = Run({}, "\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> after = TestDatabase(file).Rows("SELECT ID FROM rPaper2Press ORDER BY ID");
  std::set<std::string> deleted(before.begin(), before.end());
  // The rows present before but not after are exactly the rows the run deleted.
  for (const std::string& id : after) deleted.erase(id);
  const std::set<std::string> listedSet(listed.begin(), listed.end());
  // A duplicate in the listing would shrink the set, so this check must come before the comparison
  // with the deleted rows.
  EXPECT_EQ(listedSet.size(), listed.size()) << "a row was listed twice";
  EXPECT_EQ(listedSet, deleted);
}

TEST_F(Options, PreviewOfAMissingFileAsksAsARunDoesAndCreatesNothing) {
  // One run answers "c" and the other gets end of input at once; both must end with status 1.
  for (const char* answers : {"c\n", ""}) {
    SCOPED_TRACE(answers);
    const ProcessResult result = Run({"--dry-run"}, answers);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // Position 0 means the output starts with the banner and the open prompt, just as a run's
    // output does.
    EXPECT_EQ(result.out.find("Twinsweep\n" + kOpenPromptLines + "Cannot open " + file + ": the file does not exist."),
              0u)
        << result.out;
    EXPECT_TRUE(Contains(result.err,
                         "no preview was made: the main database could not be opened. Run the preview "
                         "again once it can be opened."))
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is created";
    EXPECT_TRUE(FilesIn(data).empty());
  }
}

TEST_F(Options, PreviewReadsBesideAColleagueWhoIsWriting) {
  // A colleague in the middle of a write transaction: a reader may still read.
  CreateMainDatabase(file, kRepeated);
  TestDatabase colleague(file);
  // BEGIN IMMEDIATE holds SQLite's reserved lock until COMMIT; other connections may still read
  // while it is held.
  colleague.Exec("BEGIN IMMEDIATE; UPDATE rPaper2Press SET Note = 'being edited' WHERE ID = 3");
  const ProcessResult result = Run({"-n"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, kPreviewEnd)) << result.out;
  colleague.Exec("COMMIT");
}

TEST_F(Options, PreviewNeedsOnlyReadAccess) {
  // Some environments cannot make permissions bind a child process; the test is skipped there
  // rather than passing without meaning.
  if (!FilePermissionsApply()) GTEST_SKIP() << "file permissions cannot be made to apply to a child here";
  CreateMainDatabase(file, kRepeated);
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  // No write permission on the folder, so no journal or temporary file could be made beside the
  // database.
  std::filesystem::permissions(data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  ProcessOptions options;
  options.argv = {TWINSWEEP_BINARY, "--dry-run"};
  options.environment = ProgramFolders(config);
  // A root process ignores file permissions, so the child gives up root for the read-only setup to
  // have any effect.
  options.dropRoot = true;
  const ProcessResult result = RunProcess(options, "c\n");
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, kPreviewEnd)) << result.out;
}

}  // namespace

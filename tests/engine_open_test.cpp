// Opening database files: what opens, and how each refusal is worded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/Engine.h"
#include "engine/sqlite/SqliteEngine.h"
#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

// Checks which database paths the SQLite engine opens and how it words each refusal to open. The
// cases cover a path with backslashes, a file shared with other connections, missing or wrong-kind
// files, locked files, and read-only files or folders. OpenFailure makes one open attempt and
// returns the failure's description text, and each test searches that text for the facts it
// expects. Every test gets its own temporary folder, a settings scope under its config folder, and
// an engine with a short busy timeout.
Text OpenFailure(sqlite::SqliteEngine& engine, const Text& name) {
  return FailureOf([&] { engine.OpenDatabase(name); });
}

class EngineOpen : public ::testing::Test {
 protected:
  // A short busy timeout lets the locked-file test wait only briefly before the engine gives up
  // and refuses.
  EngineOpen() : settings_(dir_.Path() / "config", nullptr) { engine_.SetBusyTimeout(200); }
  TempDir dir_;
  SettingsScope settings_;
  sqlite::SqliteEngine engine_;
};

}  // namespace

TEST_F(EngineOpen, OpensAnSqliteFileGivenWithBackslashes) {
  std::filesystem::create_directories(dir_.Path() / "data");
  CreateMainDatabase(dir_ / "data/CVNdata.MDB", {"'A', 'p', '1', 'n'"});
  // Backslashes stand for the folder separator.
  const Text name = dir_.Path().string() + "\\data\\CVNdata.MDB";
  auto db = engine_.OpenDatabase(name);
  auto rs = db->OpenRecordset("SELECT * FROM rPaper2Press");
  EXPECT_EQ(TextOf(rs->Fields("PressName").Value), "A");
}

TEST_F(EngineOpen, RefusesWhatIsNotAWritableDatabaseInPlainWords) {
  const Text missing = dir_ / "missing.db";
  const Text noFolder = dir_ / "nofolder/x.db";
  const Text folder = dir_ / "folder";
  std::filesystem::create_directories(folder);
  const Text empty = dir_ / "empty.db";
  WriteFile(empty, "");
  const Text text = dir_ / "text.db";
  WriteFile(text, "this is a letter, not a database\n");
  const Text jet = dir_ / "jet.mdb";
  WriteFile(jet, std::string("\x00\x01\x00\x00Standard Jet DB\x00\x01\x00\x00\x00", 24) + std::string(2000, '\0'));
  const Text ace = dir_ / "ace.accdb";
  WriteFile(ace, std::string("\x00\x01\x00\x00Standard ACE DB\x00\x02\x00\x00\x00", 24) + std::string(2000, '\0'));
  const Text underAFile = text + "/CVNdata.MDB";
  const Text damaged = dir_ / "damaged.db";
  // The file starts with SQLite's own 16-byte header but continues with filler, so the engine must
  // report it as damaged rather than as not an SQLite 3 database.
  WriteFile(damaged, std::string("SQLite format 3\0", 16) + std::string(84, '\xff') + std::string(4000, 'x'));

  struct Case {
    Text name;
    std::vector<Text> says;
  } cases[] = {
      {missing, {missing, "the file does not exist"}},
      {noFolder, {noFolder, "folder " + (dir_ / "nofolder") + " does not exist"}},
      {folder, {folder, "is a folder"}},
      {underAFile, {underAFile, text + " is a file, not a folder"}},
      {empty, {empty, "empty"}},
      {text, {text, "not an SQLite 3 database"}},
      {jet, {jet, "Microsoft Jet"}},
      {ace, {ace, "Microsoft Jet"}},
      {damaged, {damaged, "damaged"}},
      {"C:\\Program Files\\Corvane\\CVNdata.MDB", {"C:\\Program Files\\Corvane\\CVNdata.MDB", "drive C:"}},
      {"\\\\server\\share\\CVNdata.MDB", {"\\\\server\\share\\CVNdata.MDB", "network path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text description = OpenFailure(engine_, c.name);
    // Each expected fragment only has to appear somewhere in the description; their order is not
    // checked.
    for (const Text& part : c.says) EXPECT_NE(description.find(part), Text::npos) << description;
    // The engine states facts; advice about where the path came from is
    // its caller's.
    EXPECT_EQ(description.find("settings.ini"), Text::npos) << description;
  }
  // Nothing was created on the way.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A refused open must create neither the missing file nor its missing folder, and must leave the
  // empty file at zero bytes.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nofolder"));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST_F(EngineOpen, WaitsBrieflyThenRefusesAFileLockedByAnotherConnection) {
  const Text path = dir_ / "locked.db";
  CreateMainDatabase(path, {"'A', 'p', '1', 'n'"});
  // A BEGIN IMMEDIATE lock still lets other connections read, yet opening must be refused for it
  // just as for an exclusive lock.
  for (const char* lock : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
    SCOPED_TRACE(lock);
    TestDatabase other(path);
    other.Exec(lock);
    const Text description = OpenFailure(engine_, path);
    EXPECT_NE(description.find(path), Text::npos) << description;
    EXPECT_NE(description.find("locked by another program"), Text::npos) << description;
    other.Exec("ROLLBACK");
    // After the rollback the same path opens, which shows the refusal came from the lock and not
    // from the file. `other` closes at the end of each pass through the loop.
    EXPECT_NO_THROW(engine_.OpenDatabase(path));
  }
}

TEST_F(EngineOpen, SharesTheFileWithOtherConnections) {
  const Text path = dir_ / "shared.db";
  CreateMainDatabase(path, {"'A', 'p', '1', 'n'"});
  TestDatabase other(path);
  auto db = engine_.OpenDatabase(path);
  auto again = engine_.OpenDatabase(path);
  // This row is written after both opens, so the recordset opened afterwards must see it. Its
  // other columns are left to the table's defaults.
  other.Exec("INSERT INTO rPaper2Press (PressName) VALUES ('B')");
  auto rs = again->OpenRecordset("SELECT * FROM rPaper2Press ORDER BY PressName");
  // 'A' sorts before 'B', so the second row is the colleague's.
  rs->MoveNext();
  EXPECT_EQ(TextOf(rs->Fields("PressName").Value), "B");
}

// Runs the open in a child that is not root, so that permissions apply.
TEST_F(EngineOpen, RefusesReadOnlyFilesAndFolders) {
  // Without a child that can shed root's powers, the modes below would not stop it, and the test
  // would prove nothing.
  if (!FilePermissionsApply()) GTEST_SKIP() << "cannot run a child without root's powers over files";
  const std::filesystem::path folder = dir_.Path() / "ro";
  std::filesystem::create_directories(folder);
  CreateMainDatabase((folder / "CVNdata.MDB").string(), {"'A', 'p', '1', 'n'"});
  ::chmod(dir_.Path().c_str(), 0777);
  ::chmod((dir_.Path() / "config").c_str(), 0777);
  struct Case {
    // The first case leaves only the file unwritable and the second leaves only its folder
    // unwritable. The third takes every permission off the file.
    mode_t fileMode, folderMode;
    const char* says;
  } cases[] = {
      {0444, 0777, "the file is read-only"},
      {0666, 0555, "is read-only, so changes cannot be journaled"},
      {0000, 0777, "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ::chmod((folder / "CVNdata.MDB").c_str(), c.fileMode);
    ::chmod(folder.c_str(), c.folderMode);
    ProcessOptions options;
    options.argv = {TWINSWEEP_BINARY};
    options.environment = ProgramFolders(dir_.Path() / "config");
    // The child runs without root, so the modes set above apply to it.
    options.dropRoot = true;
    WriteFile(SettingsScope::FileFor(dir_.Path() / "config"), "[Data]\nPath=" + folder.string() + "\n");
    ::chmod(SettingsScope::FileFor(dir_.Path() / "config").c_str(), 0644);
    ::chmod((dir_.Path() / "config" / "Corvane").c_str(), 0755);
    // The program reads "cancel" from its input and must exit with code 1, giving the reason and
    // the file's path on its output.
    const ProcessResult result = RunProcess(options, "cancel\n");
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    EXPECT_NE(result.out.find((folder / "CVNdata.MDB").string()), std::string::npos) << result.out;
  }
  ::chmod(folder.c_str(), 0777);
  ::chmod((folder / "CVNdata.MDB").c_str(), 0666);
  // Once the modes are restored, the single row must still be there, so no refused run changed the
  // file.
  EXPECT_EQ(PairingRows((folder / "CVNdata.MDB").string()).size(), 1u);
}

// The built program in a hostile world: odd settings files, odd data
// folders, full disks, outputs that take nothing, a database file replaced
// during the run. Each case checks what the user is told and what is left.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "app/AddRemove.h"
#include "engine/sqlite/SqliteEngine.h"
#include "shared/mShared.h"
#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/ScriptedMessageBox.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

namespace fs = std::filesystem;

/// Six rows, two of them repeats: four are left after a run.
const std::vector<std::string> kRepeated = {
    "'Heidelberg', 'Gloss', 'A4', 'first'", "'Heidelberg', 'Gloss', 'A4', 'repeat'",
    "'Komori', 'Matt', 'A3', 'only'",       "'Heidelberg', 'Gloss', 'A4', 'repeat again'",
    "'Heidelberg', 'gloss', 'A4', 'case'",  "'Komori', 'Matt', NULL, 'no size'",
};

class OddRun : public ::testing::Test, protected RunFiles {
 protected:
  OddRun() {
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
    CreateMainDatabase(file, kRepeated);
  }

  /// Replaces the settings file with `content`.
  void Settings(const std::string& content) {
    fs::remove(settingsFile_);
    WriteFile(settingsFile_, content);
  }

  ProcessOptions options_;
  const std::string settingsFile_ = SettingsScope::FileFor(config);
};

/// A tmpfs of `size` mounted on a fresh folder, for a disk that fills up;
/// it needs root and leave to mount. Problem() says why there is none.
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const std::string& name, const std::string& size) : path_(dir.Path() / name) {
    fs::create_directories(path_);
    if (::geteuid() != 0) {
      problem_ = "mounting a small disk needs root";
    } else if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0777").c_str()) != 0) {
      problem_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& Problem() const { return problem_; }
  const fs::path& Path() const { return path_; }

  /// Fills the disk up to `leftBytes` free with a file of zeros.
  void LeaveFree(unsigned long long leftBytes) const {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(path_.c_str(), &st), 0);
    const unsigned long long free = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free, leftBytes);
    WriteFile(path_ / "filler", std::string(free - leftBytes, '\0'));
  }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace

// A settings file that is no plain text file, or is far too large, ends the
// run at once, naming the file; nothing is opened, nothing deleted.
TEST_F(OddRun, ASettingsFileThatIsNoPlainTextFileEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<std::string> says;
  } cases[] = {
      {"named pipe",
       [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       {"it is a named pipe (FIFO), but it must be a plain text file"}},
      {"link to /dev/zero",
       [](const std::string& at) { fs::create_symlink("/dev/zero", at); },
       {"it is a character device, but it must be a plain text file"}},
      {"over 1 MiB",
       [&](const std::string& at) {
         WriteFile(at, "[Data]\nPath=" + data.string() + "\n" + std::string((1 << 20), ';'));
       },
       {"it is larger than 1 MiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settingsFile_);
    c.make(settingsFile_);
    // A run that blocked on the file would be killed at this bound.
    const ProcessResult result = RunProcess(options_, "\n\n", std::chrono::seconds(60));
    EXPECT_FALSE(result.timedOut) << "the run hung on the settings file";
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.out, "") << "no prompt, no completion message";
    EXPECT_TRUE(Contains(result.err, "Cannot read the settings file " + settingsFile_ + ": ")) << result.err;
    for (const std::string& part : c.says) EXPECT_TRUE(Contains(result.err, part)) << result.err;
    EXPECT_EQ(PairingRows(file).size(), kRepeated.size()) << "nothing deleted";
  }
}

// A line the reader cannot take whole is never read in pieces: the settings
// file is refused naming that line, and neither database is touched.
TEST_F(OddRun, ASettingsLineIsTakenWholeOrTheFileIsRefused) {
  // A folder with a main database of its own, named at the tail of a long
  // line: a reader that cut the line would take it for the setting.
  const fs::path decoy = dir.Path() / "decoy";
  fs::create_directories(decoy);
  const std::string decoyFile = (decoy / "CVNdata.MDB").string();
  CreateMainDatabase(decoyFile, kRepeated);
  const std::string realPath = "Path=" + data.string() + "\n";
  struct Case {
    std::string name;
    std::string content;
    std::string says;
  } cases[] = {
      {"overlong line", "[Data]\n; " + std::string(300 << 10, 'x') + "Path=" + decoy.string() + "\n" + realPath,
       "not valid at line 2: the line is too long"},
      {"NUL byte", "[Data]\nPath=" + decoy.string() + std::string(1, '\0') + "/elsewhere\n" + realPath,
       "not valid at line 2: the line holds a NUL byte"},
      {"bad line after a long one", "[Data]\n; " + std::string(200 << 10, 'x') + "\nnot an entry\n" + realPath,
       "not valid at line 3: each line must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.content);
    const ProcessResult result = RunProcess(options_, "\n\n");
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(Contains(result.err, "The settings file " + settingsFile_ + " is not valid at line")) << result.err;
    EXPECT_TRUE(Contains(result.err, c.says)) << result.err;
    EXPECT_EQ(PairingRows(decoyFile).size(), kRepeated.size()) << "the decoy database was used";
    EXPECT_EQ(PairingRows(file).size(), kRepeated.size());
  }
}

// OK after the open failed reads the setting again: the user was sent to
// mend it. A settings file broken while mending it is shown in the prompt.
TEST_F(OddRun, OKReadsTheSettingAgain) {
  const std::string elsewhere = (dir.Path() / "elsewhere").string();
  Settings("[Data]\nPath=" + elsewhere + "\n");
  Process process(options_);
  const auto prompts = [&](size_t n) {
    return process.WaitForOutput([n](const std::string& out) { return Occurrences(out, "c = Cancel): ") == n; });
  };
  ASSERT_TRUE(prompts(1));
  EXPECT_TRUE(Contains(process.OutputSoFar(), "the folder " + elsewhere + " does not exist")) << process.OutputSoFar();
  Settings("[Data\n");
  process.Write("\n");
  ASSERT_TRUE(prompts(2));
  EXPECT_TRUE(Contains(process.OutputSoFar(), "The settings file " + settingsFile_ + " is not valid at line 1"))
      << process.OutputSoFar();
  Settings("[Data]\nPath=" + data.string() + "\n");
  process.Write("\n");
  ASSERT_TRUE(process.WaitForOutput([](const std::string& out) { return Contains(out, "Update completed."); }));
  process.Write("\n");
  const ProcessResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(PairingRows(file).size(), 4u);
}

// What the prompt says when Path names a file or is absurdly long: the right
// cause, the settings file to change, and a path a person can read.
TEST_F(OddRun, TheOpenPromptNamesTheCauseAndTheSettingsFile) {
  const std::string longPath = "/" + std::string(100000, 'd');
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> says;
    std::vector<std::string> saysNot;
  } cases[] = {
      {"Path names the database file",
       file,
       {file + " is a file, not a folder.",
        "Path in the [Data] section of " + settingsFile_ + " must name the folder that holds CVNdata.MDB"},
       {"does not exist"}},
      {"Path names a file further up", file + "/sub", {file + " is a file, not a folder."}, {"does not exist"}},
      {"Path of 100 KB",
       longPath,
       {"the path is too long for this system", "Path in the [Data] section of " + settingsFile_, "..."},
       {std::string(1000, 'd')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("[Data]\nPath=" + c.path + "\n");
    const ProcessResult result = RunProcess(options_, "cancel\n\n");
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(Contains(result.out, "** Error opening the main database. **")) << result.out;
    for (const std::string& part : c.says) EXPECT_TRUE(Contains(result.out, part)) << result.out.substr(0, 2000);
    for (const std::string& part : c.saysNot) EXPECT_FALSE(Contains(result.out, part)) << result.out.substr(0, 2000);
    EXPECT_EQ(PairingRows(file).size(), kRepeated.size()) << "nothing deleted";
  }
}

// SQLite says "full" alike for the database's disk and for its temporary
// folder; the report names the one that filled up.
TEST_F(OddRun, AFullDiskIsNamedForWhatItHolds) {
  // Every row repeated once, the repeats far apart: the copy of the keys
  // (about 20 MB) outgrows the sorter's memory and a 64 KiB temporary
  // folder, and deleting the repeats needs far more journal than 32 KiB.
  constexpr int kPresses = 25000;
  TestDatabase(file).Exec(
      "DELETE FROM rPaper2Press; "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(2 * kPresses - 1) +
      ") INSERT INTO rPaper2Press (PressName, PaperName, PaperSize) "
      "SELECT printf('Press %06d %.400c', i % " +
      std::to_string(kPresses) + ", 'p'), 'Paper', 'A4' FROM n");
  const auto count = [](const std::string& database, const std::string& what) {
    return TestDatabase(database).Rows("SELECT count(" + what + ") FROM rPaper2Press").at(0);
  };
  const std::string allRows = std::to_string(2 * kPresses);

  SmallDisk temporary(dir, "small-tmp", "64k");
  if (!temporary.Problem().empty()) GTEST_SKIP() << temporary.Problem();
  SmallDisk dataDisk(dir, "small-data", "64m");
  const fs::path smallData = dataDisk.Path() / "data";
  fs::create_directories(smallData);
  fs::copy_file(file, smallData / "CVNdata.MDB");
  dataDisk.LeaveFree(32 << 10);
  const fs::path roomyTemporary = dir.Path() / "roomy-tmp";
  fs::create_directories(roomyTemporary);

  struct Case {
    std::string name;
    fs::path dataFolder;
    fs::path temporaryFolder;
    std::vector<std::string> says;
  } cases[] = {
      // The sorter fills the temporary folder, and says so in the system's words.
      {"temporary folder full",
       data,
       temporary.Path(),
       {"the temporary folder " + temporary.Path().string() + " is full", std::strerror(ENOSPC)}},
      {"database disk full", smallData, roomyTemporary, {"the disk that holds " + smallData.string() + " is full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("[Data]\nPath=" + c.dataFolder.string() + "\n");
    ProcessOptions options = options_;
    options.environment["SQLITE_TMPDIR"] = c.temporaryFolder.string();
    const ProcessResult result = RunProcess(options, "\n\n");
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_FALSE(Contains(result.out, "Update completed.")) << result.out;
    for (const std::string& part : c.says) EXPECT_TRUE(Contains(result.err, part)) << result.err;
    const std::string database = (c.dataFolder / "CVNdata.MDB").string();
    EXPECT_EQ(TestDatabase(database).Rows("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(count(database, "DISTINCT PressName"), std::to_string(kPresses)) << "a row of every press is left";
  }
  EXPECT_EQ(count(file, "*"), allRows) << "the pass stopped before deleting anything";
}

// The update is done when its message cannot be written: the run says so
// on standard error and ends with success.
TEST_F(OddRun, TheUpdateStandsWhenItsMessageCannotBeShown) {
  struct Case {
    const char* name;
    ProcessOptions::Output output;
  } cases[] = {
      {"standard output closed", ProcessOptions::Output::Closed},
      {"standard output full", ProcessOptions::Output::Full},
      {"reader of standard output gone", ProcessOptions::Output::ReaderGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    CreateMainDatabase(file, kRepeated);
    ProcessOptions options = options_;
    options.output = c.output;
    const ProcessResult result = RunProcess(options, "\n");
    EXPECT_EQ(result.signal, 0) << "ended by a signal";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Contains(result.err, "Update completed. (This message could not be shown")) << result.err;
    EXPECT_FALSE(Contains(result.err, "did not finish")) << result.err;
    EXPECT_EQ(PairingRows(file).size(), 4u);
  }
}

// The database file removed, or another file put in its place, while the
// pass runs: the report says so, rather than asking for write access. (In
// the process, so that the file can be swapped between open and pass.)
TEST(FileSwappedDuringThePass, IsReportedAsSuch) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    TempDir dir;
    const std::string file = dir / "CVNdata.MDB";
    CreateMainDatabase(file, kRepeated);
    SettingsScope settings(dir.Path() / "config", ("[Data]\nPath=" + dir.Path().string() + "\n").c_str());
    ScriptedMessageBox box({});
    ASSERT_TRUE(AddRemove::OpenMainDatabase());
    if (replaced) {
      const std::string other = dir / "other.MDB";
      CreateMainDatabase(other, kRepeated);
      fs::rename(other, file);
    } else {
      fs::remove(file);
    }
    const std::string description = FailureOf([] { AddRemove::PurgeRepeatedPairings(); });
    mShared::MainDatabase.reset();
    EXPECT_TRUE(Contains(description, "removed, renamed or replaced by another program")) << description;
    EXPECT_FALSE(Contains(description, "write access")) << description;
    if (replaced) {
      EXPECT_EQ(PairingRows(file).size(), kRepeated.size()) << "the new file is untouched";
    }
    EXPECT_FALSE(fs::exists(file + "-journal"));
  }
}

// Finding and opening the main database, with the retry prompt, and the run
// around it, answered by a scripted message box.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/AddRemove.h"
#include "engine/sqlite/SqliteEngine.h"
#include "shared/mShared.h"
#include "tests/support/Expect.h"
#include "tests/support/ScriptedMessageBox.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

/// The description line of an open prompt (what follows the fixed lines).
std::string Description(const ScriptedMessageBox::Shown& box) {
  // Fails the test unless the text starts with the fixed prompt lines.
  EXPECT_EQ(box.text.substr(0, kOpenPromptLines.size()), kOpenPromptLines);
  // std::min keeps substr from throwing when the text is shorter than the fixed lines; in that
  // case the result is empty and the check above has already failed.
  return box.text.substr(std::min(kOpenPromptLines.size(), box.text.size()));
}

class Opener : public ::testing::Test {
 protected:
  Opener() {
    // A short busy timeout makes an open of a locked file fail quickly, so the locked case reaches
    // its prompt without a long wait. The dynamic_cast throws if the engine is not the SQLite one.
    dynamic_cast<sqlite::SqliteEngine&>(DBEngine()).SetBusyTimeout(200);
    // Clearing the shared handle before and after each test keeps a database opened by one test
    // from being seen by the next.
    mShared::MainDatabase.reset();
  }
  ~Opener() override { mShared::MainDatabase.reset(); }

  /// Settings whose data folder is `folder` exactly as given.
  SettingsScope Settings(const std::string& folder) {
    // Writes a [Data] section whose Path is `folder` verbatim; the caller keeps the returned scope
    // in a local for as long as it opens.
    return SettingsScope(dir_.Path() / "config", ("[Data]\nPath=" + folder + "\n").c_str());
  }

  TempDir dir_;
  // The file the opener is expected to look for: CVNdata.MDB inside the temporary folder.
  const std::string file_ = dir_ / "CVNdata.MDB";
};

}  // namespace

// With the file present, no box is shown, and DataPath holds the Path setting just as it was
// written.
TEST_F(Opener, OpensAtOnceWithoutAPrompt) {
  CreateMainDatabase(file_, {});
  auto settings = Settings(dir_.Path().string());
  ScriptedMessageBox box({});
  EXPECT_TRUE(AddRemove::OpenMainDatabase());
  EXPECT_NE(mShared::MainDatabase, nullptr);
  EXPECT_TRUE(box.Boxes().empty());
  EXPECT_EQ(AddRemove::DataPath, dir_.Path().string());
}

TEST_F(Opener, PromptsWithTheSevenLinesThenOpensTheFileCreatedBeforeOK) {
  auto settings = Settings(dir_.Path().string());
  // The callback runs while box n is shown, before its answer comes back, so the file exists by
  // the time OK makes the second attempt.
  ScriptedMessageBox box({MsgBoxResult::OK}, [&](size_t) { CreateMainDatabase(file_, {}); });
  EXPECT_TRUE(AddRemove::OpenMainDatabase());
  EXPECT_NE(mShared::MainDatabase, nullptr);
  ASSERT_EQ(box.Boxes().size(), 1u);
  const auto& shown = box.Boxes()[0];
  EXPECT_EQ(shown.caption, "Twinsweep");
  EXPECT_EQ(shown.buttons, MsgBoxButtons::OKCancel);
  const std::string expectedPath = dir_.Path().string() + "/CVNdata.MDB";
  // The whole text is the fixed lines followed by one description naming the missing file and the
  // settings file to change.
  EXPECT_EQ(shown.text, kOpenPromptLines + "Cannot open " + expectedPath +
                            ": the file does not exist. Check that the main database is in that folder, or set Path in "
                            "the [Data] section of " +
                            SettingsScope::FileFor(dir_.Path() / "config") +
                            " to the folder on this computer that holds the main database.");
}

TEST_F(Opener, OpensTheFileOnceAnotherProgramReleasesIt) {
  CreateMainDatabase(file_, {"'A', 'p', '1', 'n'"});
  auto settings = Settings(dir_.Path().string());
  TestDatabase other(file_);
  // The exclusive transaction holds a lock, so the first attempt fails as locked; the COMMIT in
  // the callback releases it before OK retries.
  other.Exec("BEGIN EXCLUSIVE");
  ScriptedMessageBox box({MsgBoxResult::OK}, [&](size_t) { other.Exec("COMMIT"); });
  EXPECT_TRUE(AddRemove::OpenMainDatabase());
  ASSERT_EQ(box.Boxes().size(), 1u);
  EXPECT_NE(Description(box.Boxes()[0]).find("locked by another program"), std::string::npos);
}

TEST_F(Opener, MakesOneAttemptPerOKShowingTheNewestDescription) {
  auto settings = Settings(dir_.Path().string());
  // Each answer changes what stands at the file's place.
  ScriptedMessageBox box({MsgBoxResult::OK, MsgBoxResult::OK, MsgBoxResult::Cancel}, [&](size_t n) {
    if (n == 0) std::filesystem::create_directory(file_);
    if (n == 1) {
      std::filesystem::remove(file_);
      WriteFile(file_, "not a database");
    }
  });
  EXPECT_FALSE(AddRemove::OpenMainDatabase());
  EXPECT_EQ(mShared::MainDatabase, nullptr);
  ASSERT_EQ(box.Boxes().size(), 3u);
  EXPECT_NE(Description(box.Boxes()[0]).find("does not exist"), std::string::npos);
  EXPECT_NE(Description(box.Boxes()[1]).find("is a folder"), std::string::npos);
  EXPECT_NE(Description(box.Boxes()[2]).find("not an SQLite 3 database"), std::string::npos);
}

TEST_F(Opener, AdvisesOnAJetFileInThePromptBesideTheEnginesFact) {
  // The headers are built with an explicit length of 24 because they hold NUL bytes, which would
  // otherwise end the strings early.
  const std::string headers[] = {std::string("\x00\x01\x00\x00Standard Jet DB\x00\x01\x00\x00\x00", 24),
                                 std::string("\x00\x01\x00\x00Standard ACE DB\x00\x02\x00\x00\x00", 24)};
  auto settings = Settings(dir_.Path().string());
  for (const std::string& header : headers) {
    // Labels each case with the 15 characters that follow the first four bytes.
    SCOPED_TRACE(header.substr(4, 15));
    WriteFile(file_, header + std::string(2000, '\0'));
    ScriptedMessageBox box({MsgBoxResult::Cancel});
    EXPECT_FALSE(AddRemove::OpenMainDatabase());
    ASSERT_EQ(box.Boxes().size(), 1u);
    const std::string description = Description(box.Boxes()[0]);
    for (const char* part : {"Microsoft Jet", "the suite's old format", "mdbtools", "mdb-schema", "mdb-export",
                             "sqlite3", "man twinsweep"})
      EXPECT_TRUE(Contains(description, part)) << description << "\nlacks: " << part;
  }
}

// Cancel and Closed alike end the attempt after one box, leaving no database open.
TEST_F(Opener, GivesUpOnAnyAnswerButOK) {
  auto settings = Settings(dir_.Path().string());
  for (MsgBoxResult answer : {MsgBoxResult::Cancel, MsgBoxResult::Closed}) {
    ScriptedMessageBox box({answer});
    EXPECT_FALSE(AddRemove::OpenMainDatabase());
    EXPECT_EQ(mShared::MainDatabase, nullptr);
    EXPECT_EQ(box.Boxes().size(), 1u);
  }
}

// The data folder reaches DataPath unchanged. With no settings file it is the default shown in the
// first case, with an empty Path the file sought is "/CVNdata.MDB", and a trailing backslash is
// kept and still opens.
TEST_F(Opener, PassesTheDataFolderOnUnchanged) {
  CreateMainDatabase(file_, {});
  const std::string trailing = dir_.Path().string() + "\\";
  struct Case {
    std::optional<std::string> settings;  // no value: no settings file
    std::string dataPath;
    std::string asked;  // how the prompt's description starts; empty: it opens
  } cases[] = {
      {std::nullopt, "C:\\Program Files\\Corvane", "Cannot open C:\\Program Files\\Corvane\\CVNdata.MDB: drive C:"},
      {"[Data]\nPath=\n", "", "Cannot open /CVNdata.MDB:"},
      {"[Data]\nPath=" + trailing + "\n", trailing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataPath);
    // A null content with a folder named "none" means the run has no settings file.
    SettingsScope settings(dir_.Path() / (c.settings ? "config" : "none"), c.settings ? c.settings->c_str() : nullptr);
    ScriptedMessageBox box({MsgBoxResult::Cancel});
    EXPECT_EQ(AddRemove::OpenMainDatabase(), c.asked.empty());
    EXPECT_EQ(AddRemove::DataPath, c.dataPath);
    if (!c.asked.empty()) {
      ASSERT_EQ(box.Boxes().size(), 1u);
      EXPECT_EQ(Description(box.Boxes()[0]).substr(0, c.asked.size()), c.asked);
    }
    // Clears the handle so that the next case starts with nothing open.
    mShared::MainDatabase.reset();
  }
}

// A malformed settings file throws Failure straight out of the opener; no box is shown, so the
// scripted OK is never used.
TEST_F(Opener, LetsASettingsFailureThroughWithoutAPrompt) {
  SettingsScope settings(dir_.Path() / "config", "[Data\n");
  ScriptedMessageBox box({MsgBoxResult::OK});
  EXPECT_THROW(AddRemove::OpenMainDatabase(), Failure);
  EXPECT_TRUE(box.Boxes().empty());
}

// Two rows that differ only in their last column leave one row. Main shows "Update completed."
// with OK while the database is still open, releases it afterwards and returns 0. In the second
// block, Cancel on the open prompt leads to "Update NOT completed." as the second box and a return
// of 1.
TEST_F(Opener, MainReportsTheOutcomeAndReleasesTheDatabaseAfterTheBox) {
  CreateMainDatabase(file_, {"'A', 'p', '1', 'a'", "'A', 'p', '1', 'b'"});
  auto settings = Settings(dir_.Path().string());
  bool openWhileShown = false;
  {
    ScriptedMessageBox box({}, [&](size_t) { openWhileShown = mShared::MainDatabase != nullptr; });
    EXPECT_EQ(AddRemove::Main(), 0);
    ASSERT_EQ(box.Boxes().size(), 1u);
    EXPECT_EQ(box.Boxes()[0].text, "Update completed.");
    EXPECT_EQ(box.Boxes()[0].buttons, MsgBoxButtons::OK);
    EXPECT_TRUE(openWhileShown);
    EXPECT_EQ(mShared::MainDatabase, nullptr);
    EXPECT_EQ(PairingRows(file_).size(), 1u);
  }
  {
    auto missing = Settings((dir_.Path() / "elsewhere").string());
    ScriptedMessageBox box({MsgBoxResult::Cancel});
    EXPECT_EQ(AddRemove::Main(), 1);
    ASSERT_EQ(box.Boxes().size(), 2u);
    EXPECT_EQ(box.Boxes()[1].text, "Update NOT completed.");
    EXPECT_EQ(box.Boxes()[1].buttons, MsgBoxButtons::OK);
  }
}

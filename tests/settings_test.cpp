// The per-user settings lookup.
#include "platform/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/Failure.h"
#include "tests/support/Environment.h"
#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

// Writes `content` as the settings file under dir/config for the lifetime of the scope and looks
// up Path in the Data section with "DEFAULT" as the fallback; a null `content` means no file at
// all, as the cases below use it.
Text Lookup(const TempDir& dir, const char* content) {
  SettingsScope scope(dir.Path() / "config", content);
  return GetSetting("Corvane", "Data", "Path", "DEFAULT");
}

}  // namespace

TEST(Settings, LivesUnderXdgConfigHomeOrHomeDotConfig) {
  TempDir dir;
  {
    SettingsScope scope(dir.Path() / "xdg", nullptr);
    EXPECT_EQ(SettingsFilePath("Corvane"), (dir.Path() / "xdg/Corvane/settings.ini").string());
  }
  {
    EnvironmentScope home("HOME", dir.Path().string());
    // The relative config home is passed over, so the path comes from the HOME set just above.
    SettingsScope scope("relative/is/ignored", nullptr);
    EXPECT_EQ(SettingsFilePath("Corvane"), (dir.Path() / ".config/Corvane/settings.ini").string());
  }
}

// The cases fix the parsing rules. Section and key names match without regard to case, and spaces
// around '=' are trimmed. Lines starting with ';' or '#' are skipped, while ';', '#' and '='
// inside a value are kept. An empty value gives "", not the default. The first of two equal keys
// wins, but a later section of the same name is still searched.
TEST(Settings, GivesTheStoredValueOrTheDefault) {
  struct Case {
    const char* content;  // null: no file at all
    const char* expected;
  } cases[] = {
      {nullptr, "DEFAULT"},
      {"", "DEFAULT"},
      {"[Other]\nPath=/elsewhere\n", "DEFAULT"},
      {"[Data]\nFolder=/elsewhere\n", "DEFAULT"},
      {"[Data]\nPath=/srv/corvane\n", "/srv/corvane"},
      {"; comment\n# another\n\n[data]\npath = /srv/any case\n", "/srv/any case"},
      {"[Data]\r\nPath=/srv/crlf\r\n", "/srv/crlf"},
      {"[Data]\nPath=\n", ""},
      {"[Data]\nPath=C:\\Corvane\\\n", "C:\\Corvane\\"},
      {"[Data]\nPath=/a;b#c = d\n", "/a;b#c = d"},
      {"[Data]\nPath=/first\nPath=/second\n", "/first"},
      {"[Other]\nPath=/x\n[Data]\nKey=1\n[Data]\nPath=/later/section\n", "/later/section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // A fresh folder per case, so no file from an earlier case is read.
    TempDir dir;
    EXPECT_EQ(Lookup(dir, c.content), c.expected);
  }
  TempDir dir;
  // A 5001-character value must come back whole.
  const std::string longPath = "/" + std::string(5000, 'x');
  EXPECT_EQ(Lookup(dir, ("[Data]\nPath=" + longPath + "\n").c_str()), longPath);
}

// Each malformed file must be reported with the line at fault and the settings file's path.
TEST(Settings, MalformedOrUnreadableFileIsAFailureNamingIt) {
  struct Case {
    const char* content;
    const char* says;
  } cases[] = {
      {"[Data]\nPath /srv/corvane\n", "not valid at line 2"},
      {"[Data\nPath=/srv\n", "not valid at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const std::string description = FailureOf([&] { Lookup(dir, c.content); });
    EXPECT_TRUE(Contains(description, c.says)) << description;
    EXPECT_TRUE(Contains(description, SettingsScope::FileFor(dir.Path() / "config"))) << description;
  }
  TempDir dir;
  // A folder where the file should be is reported as such.
  std::filesystem::create_directories(SettingsScope::FileFor(dir.Path() / "config"));
  EXPECT_TRUE(Contains(FailureOf([&] { Lookup(dir, nullptr); }), "it is a folder"));
}

TEST(Settings, UnreadableFileEndsTheRun) {
  if (!FilePermissionsApply()) GTEST_SKIP() << "cannot run a child without root's powers over files";
  TempDir dir;
  const std::string file = SettingsScope::FileFor(dir.Path() / "config");
  // The file gets no permissions while both folders above it are opened to all. The child, run
  // without root, can therefore reach the file but not read it.
  WriteFile(file, "[Data]\nPath=/srv\n");
  ::chmod(file.c_str(), 0);
  ::chmod((dir.Path() / "config").c_str(), 0755);
  ::chmod((dir.Path() / "config/Corvane").c_str(), 0755);
  ProcessOptions options;
  options.argv = {TWINSWEEP_BINARY};
  options.environment = ProgramFolders(dir.Path() / "config");
  options.dropRoot = true;
  const ProcessResult result = RunProcess(options, "");
  // Exit code 2 with the path and the system's reason, and no completion message, so the run
  // stopped before any update.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("Cannot read the settings file " + file + ": Permission denied"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Update"), std::string::npos) << "no completion message";
}

// The built program started as from a desktop menu: standard input not a
// terminal, a display named. Its dialogs appear on a virtual X display of the
// test's own and are answered with key presses through xdotool.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/support/ChildProcess.h"
#include "tests/support/MainDatabaseFiles.h"
#include "tests/support/VirtualDisplay.h"

namespace {

using namespace std::chrono_literals;

/// Long enough for any machine; only reached when a dialog or the program's
/// end does not come.
constexpr auto kBound = 15s;

const std::vector<PairingRow> kRowsWithRepeats = {
    {"Press A", "Gloss", "A4", "first"},  {"Press A", "Gloss", "A4", "repeat"},
    {"Press A", "Matte", "A4", "other"},  {"Press B", "Gloss", "A3", "first"},
    {"Press B", "Gloss", "A3", "repeat"}, {"Press B", "Gloss", "A3", "repeat again"},
};
const std::vector<PairingRow> kRowsWithoutRepeats = {
    {"Press A", "Gloss", "A4", "first"},
    {"Press A", "Matte", "A4", "other"},
    {"Press B", "Gloss", "A3", "first"},
};

/// One run of the program with its standard streams in files.
class ProgramRun {
 public:
  ProgramRun(const MainDatabaseFiles& files, EnvironmentChanges environment) {
    environment["XDG_CONFIG_HOME"] = files.ConfigHome();
    environment.emplace("QT_QPA_PLATFORM", std::nullopt);
    child_ = std::make_unique<ChildProcess>(ChildOptions{
        {TWINSWEEP_PROGRAM}, environment, "/dev/null", (streams_.Path() / "out").string(),
        (streams_.Path() / "err").string()});
  }
  std::optional<int> WaitFor(std::chrono::milliseconds bound) { return child_->WaitFor(bound); }
  std::string Output() const { return ReadWholeFile((streams_.Path() / "out").string()); }
  std::string Errors() const { return ReadWholeFile((streams_.Path() / "err").string()); }

 private:
  TempFolder streams_;
  std::unique_ptr<ChildProcess> child_;
};

class DialogEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!display_->Problem().empty()) GTEST_SKIP() << "no virtual display for the dialogs: " << display_->Problem();
  }

  /// Starts the program as the desktop would: no terminal, the display named.
  std::unique_ptr<ProgramRun> Start() {
    return std::make_unique<ProgramRun>(files_, EnvironmentChanges{{"DISPLAY", display_->Name()},
                                                                   {"WAYLAND_DISPLAY", std::nullopt}});
  }

  /// Waits for the next Twinsweep dialog (not `previous`) and answers it with `key`.
  std::string Answer(ProgramRun& run, const std::string& previous, const std::string& key) {
    const std::string window = display_->WaitForWindow("Twinsweep", previous, kBound);
    if (window.empty()) {
      const std::optional<int> status = run.WaitFor(0ms);
      ADD_FAILURE() << "no Twinsweep dialog appeared to answer with " << key << "; the program "
                    << (status ? "ended with status " + std::to_string(*status) : std::string("still runs"))
                    << "\nstandard output:\n" << run.Output() << "\nstandard error:\n" << run.Errors();
      return {};
    }
    EXPECT_TRUE(display_->PressKey(window, key)) << "xdotool could not press " << key;
    return window;
  }

  static VirtualDisplay* display_;
  MainDatabaseFiles files_;
};

VirtualDisplay* DialogEndToEnd::display_ = nullptr;

TEST_F(DialogEndToEnd, RetryAfterTheDatabaseAppearsCompletesTheUpdate) {
  auto run = Start();
  // Retried while the file is still missing, the open fails again...
  const std::string firstPrompt = Answer(*run, "", "Return");
  ASSERT_FALSE(firstPrompt.empty());
  const std::string secondPrompt = display_->WaitForWindow("Twinsweep", firstPrompt, kBound);
  ASSERT_FALSE(secondPrompt.empty()) << "no second open prompt after the retry";
  EXPECT_FALSE(run->WaitFor(0ms)) << "the program ended while its open prompt was up";
  // ...and succeeds once the database is there.
  files_.CreateDatabase(kRowsWithRepeats);
  EXPECT_TRUE(display_->PressKey(secondPrompt, "Return"));
  const std::string completed = Answer(*run, secondPrompt, "Return");
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(run->WaitFor(kBound), 0) << run->Errors();
  EXPECT_EQ(files_.Rows(), kRowsWithoutRepeats);
  EXPECT_EQ(run->Output(), "") << "the dialog run wrote a prompt on standard output";
  EXPECT_EQ(run->Errors().find("cannot show dialogs"), std::string::npos) << run->Errors();
}

TEST_F(DialogEndToEnd, EscapeAtTheOpenPromptGivesUp) {
  auto run = Start();
  const std::string openPrompt = Answer(*run, "", "Escape");
  ASSERT_FALSE(openPrompt.empty());
  const std::string notCompleted = Answer(*run, openPrompt, "Return");
  ASSERT_FALSE(notCompleted.empty());
  EXPECT_EQ(run->WaitFor(kBound), 1) << run->Errors();
  EXPECT_FALSE(std::filesystem::exists(files_.DatabaseFile()));
  EXPECT_EQ(run->Output(), "");
}

TEST_F(DialogEndToEnd, AFailureIsReportedInADialogAndOnStandardError) {
  files_.WriteSettings("this line is no setting\n");
  auto run = Start();
  const std::string report = display_->WaitForWindow("Twinsweep", "", kBound);
  ASSERT_FALSE(report.empty()) << "no dialog reported the failure; standard error: " << run->Errors();
  EXPECT_FALSE(run->WaitFor(0ms)) << "the program ended before its failure report was answered";
  EXPECT_TRUE(display_->PressKey(report, "Return"));
  EXPECT_EQ(run->WaitFor(kBound), 2);
  const std::string errors = run->Errors();
  EXPECT_NE(errors.find("Twinsweep stopped: the update did not finish."), std::string::npos) << errors;
  EXPECT_NE(errors.find("Error 1002: The settings file"), std::string::npos) << errors;
}

// ---- A display named but not reachable --------------------------------------

/// A display number that no X server on this machine serves.
std::string UnservedDisplayNumber() {
  for (int number = 901;; ++number) {
    const std::string n = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + n) && !std::filesystem::exists("/tmp/.X" + n + "-lock"))
      return n;
  }
}

struct UnreachableCase {
  const char* name;
  bool x;  ///< name the display through DISPLAY, else through WAYLAND_DISPLAY
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class UnreachableDisplay : public testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableDisplay, FallsBackToThePlainPromptAndSaysWhy) {
  const std::string number = UnservedDisplayNumber();
  const std::string name = GetParam().x ? ":" + number : "wayland-twinsweep-" + number;
  MainDatabaseFiles files;
  const std::optional<std::string> named = name;
  ProgramRun run(files, {{"DISPLAY", GetParam().x ? named : std::nullopt},
                         {"WAYLAND_DISPLAY", GetParam().x ? std::nullopt : named}});
  // Standard input is empty: the open prompt is closed, which gives up.
  EXPECT_EQ(run.WaitFor(kBound), 1) << run.Errors();
  const std::string errors = run.Errors();
  const std::string said =
      std::string("Twinsweep: cannot show dialogs on ") + (GetParam().x ? "display " : "Wayland display ") + name;
  EXPECT_NE(errors.find(said), std::string::npos) << errors;
  const std::string output = run.Output();
  EXPECT_EQ(output.rfind("Twinsweep\n** Error opening the main database. **\r\n", 0), 0u) << output;
  EXPECT_NE(output.find("Twinsweep\nUpdate NOT completed.\n[OK]   (Enter = OK): "), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Displays, UnreachableDisplay,
                         testing::Values(UnreachableCase{"X", true}, UnreachableCase{"Wayland", false}),
                         [](const testing::TestParamInfo<UnreachableCase>& info) { return std::string(info.param.name); });

}  // namespace

// The built program started as from a desktop menu: standard input not a
// terminal, a display named. Its dialogs appear on a virtual X display of the
// test's own and are answered with key presses through xdotool; a display
// that cannot be reached, or accepts and never answers, leaves the plain
// prompt.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include "platform/DisplayCheck.h"
#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/StubDisplay.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/VirtualDisplay.h"

namespace {

using namespace std::chrono_literals;

/// Long enough for any machine; only reached when a dialog or the program's
/// end does not come.
constexpr auto kBound = 15s;

const std::vector<std::string> kRepeated = {
    "'Heidelberg', 'Gloss', 'A4', 'first'",
    "'Heidelberg', 'Gloss', 'A4', 'repeat'",
    "'Komori', 'Matt', 'A3', 'only'",
    "'Heidelberg', 'Gloss', 'A4', 'repeat again'",
};
const std::vector<std::string> kKept = {"1|Heidelberg|Gloss|A4|first", "3|Komori|Matt|A3|only"};

/// True while the child has not ended (its end is left for Process::Wait to collect).
bool StillRuns(const Process& process) {
  siginfo_t info{};
  return ::waitid(P_PID, process.Pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

/// The program reading `files`, in `environment` (Qt left to pick its platform).
ProcessOptions Options(const RunFiles& files, EnvironmentChanges environment) {
  environment.emplace("QT_QPA_PLATFORM", std::nullopt);
  return {{TWINSWEEP_BINARY}, files.Environment(std::move(environment))};
}

class DialogRun : public VirtualDisplaySuite {
 protected:
  /// Starts the program as the desktop would: no terminal, the display named.
  std::unique_ptr<Process> Start() { return std::make_unique<Process>(Options(files_, OnXDisplay(display_->Name()))); }

  /// The next Twinsweep dialog other than `previous`, or empty when none came.
  std::string NextDialog(const std::string& previous) { return display_->WaitForWindow("Twinsweep", previous, kBound); }

  /// Why no dialog came: how the program ended, and what it wrote. Collects
  /// the program, so the test must stop here.
  static std::string Diagnosis(Process& run) {
    const ProcessResult result = run.Wait(1s);
    return (result.timedOut ? std::string("the program still ran")
                            : "the program ended with status " + std::to_string(result.exitCode)) +
           "\nstandard output:\n" + result.out + "\nstandard error:\n" + result.err;
  }

  RunFiles files_;
};

TEST_F(DialogRun, RetryOnceTheDatabaseIsThereCompletesTheUpdate) {
  auto run = Start();
  // Retried while the file is still missing, the open fails again...
  const std::string firstPrompt = NextDialog("");
  ASSERT_FALSE(firstPrompt.empty()) << Diagnosis(*run);
  ASSERT_TRUE(display_->PressKey(firstPrompt, "Return"));
  const std::string secondPrompt = NextDialog(firstPrompt);
  ASSERT_FALSE(secondPrompt.empty()) << Diagnosis(*run);
  EXPECT_TRUE(StillRuns(*run));
  // ...and succeeds once the database is there.
  CreateMainDatabase(files_.file, kRepeated);
  ASSERT_TRUE(display_->PressKey(secondPrompt, "Return"));
  const std::string completed = NextDialog(secondPrompt);
  ASSERT_FALSE(completed.empty()) << Diagnosis(*run);
  ASSERT_TRUE(display_->PressKey(completed, "Return"));
  const ProcessResult result = run->Wait(kBound);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(PairingRows(files_.file), kKept);
  EXPECT_EQ(result.out, "") << "the dialog run wrote a prompt on standard output";
  EXPECT_FALSE(Contains(result.err, "cannot show dialogs")) << result.err;
}

TEST_F(DialogRun, EscapeAtTheOpenPromptGivesUp) {
  auto run = Start();
  const std::string openPrompt = NextDialog("");
  ASSERT_FALSE(openPrompt.empty()) << Diagnosis(*run);
  ASSERT_TRUE(display_->PressKey(openPrompt, "Escape"));
  const std::string notCompleted = NextDialog(openPrompt);
  ASSERT_FALSE(notCompleted.empty()) << Diagnosis(*run);
  EXPECT_TRUE(StillRuns(*run)) << "the program ended before its last dialog was answered";
  ASSERT_TRUE(display_->PressKey(notCompleted, "Return"));
  const ProcessResult result = run->Wait(kBound);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_FALSE(std::filesystem::exists(files_.file));
  EXPECT_EQ(result.out, "");
}

TEST_F(DialogRun, AnUnreachableWaylandDisplayGivesWayToTheXDisplay) {
  // Both named, as on a desktop whose Wayland compositor has gone: Qt's next
  // platform, X, shows the dialogs, and nothing is said of Wayland.
  auto run = std::make_unique<Process>(
      Options(files_, {{"DISPLAY", display_->Name()}, {"WAYLAND_DISPLAY", "wayland-twinsweep-unserved"}}));
  const std::string openPrompt = NextDialog("");
  ASSERT_FALSE(openPrompt.empty()) << Diagnosis(*run);
  ASSERT_TRUE(display_->PressKey(openPrompt, "Escape"));
  const std::string notCompleted = NextDialog(openPrompt);
  ASSERT_FALSE(notCompleted.empty()) << Diagnosis(*run);
  ASSERT_TRUE(display_->PressKey(notCompleted, "Return"));
  const ProcessResult result = run->Wait(kBound);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(DialogRun, AFailureIsReportedInADialogAndOnStandardError) {
  WriteFile(SettingsScope::FileFor(files_.config), "this line is no setting\n");
  auto run = Start();
  const std::string report = NextDialog("");
  ASSERT_FALSE(report.empty()) << Diagnosis(*run);
  EXPECT_TRUE(StillRuns(*run)) << "the program ended before its failure report was answered";
  ASSERT_TRUE(display_->PressKey(report, "Return"));
  const ProcessResult result = run->Wait(kBound);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_TRUE(Contains(result.err, "Twinsweep stopped: the update did not finish.\nError 1002: The settings file"))
      << result.err;
}

// ---- A display named but not reachable --------------------------------------

/// A display number that no X server on this machine serves.
std::string UnservedDisplayNumber() {
  for (int number = 901;; ++number) {
    const std::string n = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + n) && !std::filesystem::exists("/tmp/.X" + n + "-lock")) return n;
  }
}

struct UnreachableCase {
  const char* name;
  const char* variable;  ///< the variable that names the display
  const char* prefix;    ///< what the display is called in the program's words
  const char* namePrefix;
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class UnreachableDisplay : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableDisplay, FallsBackToThePlainPromptAndSaysWhy) {
  const UnreachableCase& c = GetParam();
  const std::string name = c.namePrefix + UnservedDisplayNumber();
  const std::string other = std::string(c.variable) == "DISPLAY" ? "WAYLAND_DISPLAY" : "DISPLAY";
  const RunFiles files;
  // No answers on standard input: the open prompt is closed, which gives up.
  const ProcessResult result = RunProcess(Options(files, {{c.variable, name}, {other, std::nullopt}}), "", kBound);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_TRUE(Contains(result.err, std::string("Twinsweep: cannot show dialogs on ") + c.prefix + name + " ("))
      << result.err;
  EXPECT_TRUE(Contains(result.err, "start the program from a terminal")) << result.err;
  EXPECT_EQ(result.out.find("Twinsweep\n" + kOpenPromptLines), 0u) << result.out;
  EXPECT_TRUE(Contains(result.out, "Twinsweep\nUpdate NOT completed.\n[OK]   (Enter = OK): ")) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Displays, UnreachableDisplay,
                         ::testing::Values(UnreachableCase{"X", "DISPLAY", "display ", ":"},
                                           UnreachableCase{"Wayland", "WAYLAND_DISPLAY", "Wayland display ",
                                                           "wayland-twinsweep-"}),
                         [](const ::testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; });

}  // namespace

// ---- A display that accepts the connection and never answers ---------------

namespace silent {

/// Long enough for any machine to pass the display's bound and finish the
/// run; only reached when the program waits on the display without end.
constexpr auto kRunBound = kDisplayAnswerBound + 25s;

const std::string kWaylandName = "wayland-twinsweep-silent";

enum class XStub { None, OverTcp, Local };

struct SilentCase {
  const char* name;
  XStub x;       ///< where a silent X display stands, if anywhere
  bool wayland;  ///< whether a silent Wayland display stands in XDG_RUNTIME_DIR
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentDisplay : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentDisplay, FallsBackToThePlainPromptAfterTheBoundAndSaysWhichDisplay) {
  const SilentCase& c = GetParam();
  RunFiles files;
  CreateMainDatabase(files.file, kRepeated);
  const TempDir runtime;
  std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);

  std::map<std::string, std::optional<std::string>> environment = {
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"WAYLAND_SOCKET", std::nullopt},
      {"XDG_RUNTIME_DIR", runtime.Path().string()},
      // Nothing may stay behind unreachable, the check left waiting included.
      {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1"}};
  std::unique_ptr<StubDisplay> x, wayland;
  std::vector<std::string> named;
  if (c.x != XStub::None) {
    x = c.x == XStub::OverTcp ? StubDisplay::XOverTcp(StubDisplay::Manner::Silent)
                              : StubDisplay::XLocal(StubDisplay::Manner::Silent);
    environment["DISPLAY"] = x->Name();
    named.push_back("display " + x->Name());
  }
  if (c.wayland) {
    wayland = StubDisplay::AtPath(runtime.Path() / kWaylandName, StubDisplay::Manner::Silent);
    environment["WAYLAND_DISPLAY"] = kWaylandName;
    named.push_back("Wayland display " + kWaylandName);
  }

  // One answer: OK to "Update completed.".
  const ProcessResult result = RunProcess(Options(files, environment), "\n", kRunBound);
  ASSERT_FALSE(result.timedOut) << "the program still waited after " << kRunBound.count() << " s\n" << result.err;
  if (x) {
    EXPECT_GE(x->Accepted(), 1) << "the program never connected to the X display";
  }
  if (wayland) {
    EXPECT_GE(wayland->Accepted(), 1) << "the program never connected to the Wayland display";
  }

  const std::string seconds = std::to_string(kDisplayAnswerBound.count()) + " seconds";
  const std::string where = named.size() == 1 ? named[0] : named[0] + " and " + named[1];
  const std::string why = named.size() == 1 ? "no answer within " : "neither answered within ";
  EXPECT_EQ(result.err.rfind("Twinsweep: cannot show dialogs on " + where + " (" + why + seconds +
                                 "); asking on standard input and output instead.",
                             0),
            0u)
      << result.err;
  EXPECT_EQ(Occurrences(result.err, "\n"), 1u) << "one line on standard error, and only one:\n" << result.err;
  EXPECT_TRUE(Contains(result.out, "Twinsweep\nUpdate completed.\n[OK]   (Enter = OK): ")) << result.out;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(PairingRows(files.file), kKept);
}

INSTANTIATE_TEST_SUITE_P(Displays, SilentDisplay,
                         ::testing::Values(SilentCase{"XOverTcp", XStub::OverTcp, false},
                                           SilentCase{"XLocal", XStub::Local, false},
                                           SilentCase{"Wayland", XStub::None, true},
                                           SilentCase{"XAndWayland", XStub::OverTcp, true}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

TEST(RefusingDisplay, IsLeftToQtWithoutWaitingAndToldInOneLine) {
  // An X server that answers, with a refusal: the check lets Qt try it, and
  // what libxcb writes of the refusal is part of the one line, not a line
  // of its own.
  const RunFiles files;
  const auto x = StubDisplay::XOverTcp(StubDisplay::Manner::RefuseX);
  const ProcessResult result = RunProcess(Options(files, OnXDisplay(x->Name())), "", kRunBound);
  ASSERT_FALSE(result.timedOut) << result.err;
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err.rfind("Twinsweep: cannot show dialogs on display " + x->Name() + " (", 0), 0u) << result.err;
  EXPECT_TRUE(Contains(result.err, "No protocol specified")) << result.err;
  EXPECT_FALSE(Contains(result.err, "within")) << "a display that refused was taken for a silent one:\n" << result.err;
  EXPECT_EQ(Occurrences(result.err, "\n"), 1u) << result.err;
  EXPECT_EQ(result.out.find("Twinsweep\n" + kOpenPromptLines), 0u) << result.out;
}

}  // namespace silent

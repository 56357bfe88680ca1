// The built program started from a terminal (tmux gives it a real one): its
// boxes are prompts on the terminal, answered by typing, even with a display
// named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

using namespace std::chrono_literals;

/// Long enough for any machine; only reached when the awaited text does not come.
constexpr auto kBound = 15s;

const char* const kOpenButtons = "[OK]  Cancel   (Enter or o = OK, c = Cancel):";

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

/// A tmux server of the test's own, with one window running one command.
class Terminal {
 public:
  Terminal(const std::string& tmux, const std::string& command)
      : tmux_(tmux), socket_("twinsweep-test-" + std::to_string(::getpid())) {
    started_ = Tmux({"new-session", "-d", "-x", "160", "-y", "50", "-s", "run", command}).exitCode == 0;
  }
  ~Terminal() { Tmux({"kill-server"}); }

  bool Started() const { return started_; }

  /// The screen's text, wrapped lines joined, trailing spaces kept.
  std::string Screen() const { return Tmux({"capture-pane", "-p", "-J", "-t", "run"}).out; }

  /// Waits until the screen shows `text` at least `times` times.
  bool Shows(const std::string& text, size_t times = 1) const {
    return PollUntil(kBound, [&] { return Occurrences(Screen(), text) >= times; });
  }

  /// Types `keys`: tmux key names such as Enter, or literal text.
  void Type(const std::vector<std::string>& keys) const {
    std::vector<std::string> arguments = {"send-keys", "-t", "run"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    Tmux(arguments);
  }

 private:
  ProcessResult Tmux(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {tmux_, "-L", socket_, "-f", "/dev/null"});
    return RunProcess({arguments, {}}, "", 10s);
  }

  std::string tmux_;
  std::string socket_;
  bool started_ = false;
};

/// One exchange at the terminal: once the screen shows `awaited` (`times`
/// times), type `keys`.
struct Step {
  std::string awaited;
  size_t times;
  std::vector<std::string> keys;
  bool createDatabaseFirst = false;
};

struct TerminalCase {
  const char* name;
  std::vector<Step> steps;
  int expectedStatus;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalRun : public ::testing::TestWithParam<TerminalCase>, protected RunFiles {
 protected:
  void SetUp() override {
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
  }

  std::string tmux_ = FindProgram("tmux");
};

const std::vector<std::string> kRepeated = {"'Heidelberg', 'Gloss', 'A4', 'first'",
                                            "'Heidelberg', 'Gloss', 'A4', 'repeat'", "'Komori', 'Matt', 'A3', 'only'"};

TEST_P(TerminalRun, PromptsAreAnsweredAtTheTerminal) {
  const TerminalCase& c = GetParam();
  // A display is named, but standard input is a terminal: the terminal wins.
  const std::string command = "env XDG_CONFIG_HOME=" + Quoted(config.string()) +
                              " XDG_STATE_HOME=" + Quoted((dir.Path() / "state").string()) + " DISPLAY=:0 " +
                              Quoted(TWINSWEEP_BINARY) + "; echo \"twinsweep exit status $?\"; sleep 60";
  const Terminal terminal(tmux_, command);
  ASSERT_TRUE(terminal.Started()) << "tmux did not start";

  ASSERT_TRUE(terminal.Shows(kOpenButtons)) << terminal.Screen();
  const std::string screen = terminal.Screen();
  EXPECT_EQ(screen.find("\nTwinsweep\n=========\n** Error opening the main database. **\n"
                        "The database cannot be in use by any \n"),
            0u)
      << "the box is not set apart at the top of the screen:\n"
      << screen;
  EXPECT_TRUE(Contains(screen, "\nthe main database\nCannot open " + file + ": the file does not exist.")) << screen;
  EXPECT_TRUE(Contains(screen, "database.\n\n" + std::string(kOpenButtons))) << screen;

  for (const Step& step : c.steps) {
    ASSERT_TRUE(terminal.Shows(step.awaited, step.times)) << "waiting for " << step.awaited << ":\n" << terminal.Screen();
    if (step.createDatabaseFirst) CreateMainDatabase(file, kRepeated);
    terminal.Type(step.keys);
  }
  ASSERT_TRUE(terminal.Shows("twinsweep exit status " + std::to_string(c.expectedStatus))) << terminal.Screen();
  EXPECT_FALSE(Contains(terminal.Screen(), "cannot show dialogs")) << terminal.Screen();
  if (c.expectedStatus == 0) {
    EXPECT_EQ(PairingRows(file).size(), 2u);
  } else {
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TerminalRun,
    ::testing::Values(
        TerminalCase{"RetryUntilTheDatabaseIsThere",
                     {{kOpenButtons, 1, {"Enter"}},
                      {kOpenButtons, 2, {"o", "Enter"}, true},
                      // the summary (ending with the restore file), set apart before the box
                      {".sql\n\nTwinsweep\n=========\nUpdate completed.\n\n[OK]   (Enter = OK):", 1, {"Enter"}}},
                     0},
        TerminalCase{"WrongAnswerThenCancel",
                     {{kOpenButtons, 1, {"maybe", "Enter"}},
                      {"Please answer OK or Cancel.", 1, {"c", "Enter"}},
                      {"\nTwinsweep\n=========\nUpdate NOT completed.\n\n[OK]   (Enter = OK):", 1, {"Enter"}}},
                     1}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

}  // namespace

// The built program started from a terminal (tmux gives it a real one): its
// boxes are prompts on the terminal, answered by typing, whatever display is
// named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/ChildProcess.h"
#include "tests/support/MainDatabaseFiles.h"

namespace {

using namespace std::chrono_literals;

/// Long enough for any machine; only reached when the awaited text does not come.
constexpr auto kBound = 15s;

const char* const kOpenPrompt = "[OK]  Cancel   (Enter or o = OK, c = Cancel):";

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

/// A tmux server of the test's own with one window running one command.
class TerminalSession {
 public:
  explicit TerminalSession(const std::string& command)
      : socket_("twinsweep-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
    started_ = Tmux({"new-session", "-d", "-x", "160", "-y", "50", "-s", "run", command}).status == 0;
  }
  ~TerminalSession() { Tmux({"kill-server"}); }

  bool Started() const { return started_; }

  /// The screen's text, wrapped lines joined, trailing spaces kept.
  std::string Screen() const { return Tmux({"capture-pane", "-p", "-J", "-t", "run"}).output; }

  /// Waits until the screen shows `text` `times` times or more.
  bool WaitFor(const std::string& text, int times = 1) const {
    return PollUntil(kBound, [&] {
      const std::string screen = Screen();
      int seen = 0;
      for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++seen;
      return seen >= times;
    });
  }

  /// Types `keys` (tmux key names such as Enter, or literal text).
  void Type(const std::vector<std::string>& keys) const {
    std::vector<std::string> arguments = {"send-keys", "-t", "run"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    Tmux(arguments);
  }

 private:
  CommandResult Tmux(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return RunCommand(arguments, {}, 10s);
  }

  static inline int count_ = 0;
  std::string socket_;
  bool started_ = false;
};

/// One exchange at the terminal: what to type once the screen shows what to wait for.
struct Step {
  std::string waitFor;
  std::vector<std::string> keys;
  bool createDatabaseFirst = false;
};

struct TerminalCase {
  const char* name;
  std::vector<Step> steps;
  int expectedStatus;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalEndToEnd : public testing::TestWithParam<TerminalCase> {
 protected:
  void SetUp() override {
    if (FindOnPath("tmux").empty()) GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
  }
};

const std::vector<PairingRow> kRowsWithRepeats = {
    {"Press A", "Gloss", "A4", "first"}, {"Press A", "Gloss", "A4", "repeat"}, {"Press B", "Gloss", "A3", "first"}};

TEST_P(TerminalEndToEnd, PromptsAreAnsweredAtTheTerminal) {
  const TerminalCase& c = GetParam();
  const MainDatabaseFiles files;
  // A display is named, but standard input is a terminal: the terminal wins.
  const std::string command = "env XDG_CONFIG_HOME=" + Quoted(files.ConfigHome()) +
                              " DISPLAY=:0 QT_QPA_PLATFORM=offscreen " + Quoted(TWINSWEEP_PROGRAM) +
                              "; echo \"twinsweep exit status $?\"; sleep 60";
  const TerminalSession terminal(command);
  ASSERT_TRUE(terminal.Started()) << "tmux did not start";

  ASSERT_TRUE(terminal.WaitFor(kOpenPrompt)) << terminal.Screen();
  const std::string screen = terminal.Screen();
  EXPECT_EQ(screen.rfind("\nTwinsweep\n=========\n** Error opening the main database. **\n"
                         "The database cannot be in use by any \n",
                         0),
            0u)
      << "the box is not set apart at the top of the screen:\n"
      << screen;
  EXPECT_NE(screen.find("\nthe main database\nCannot open " + files.DatabaseFile().string() +
                        ": the file does not exist."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("database.\n\n" + std::string(kOpenPrompt)), std::string::npos) << screen;

  for (const Step& step : c.steps) {
    ASSERT_TRUE(terminal.WaitFor(step.waitFor)) << "waiting for " << step.waitFor << ":\n" << terminal.Screen();
    if (step.createDatabaseFirst) files.CreateDatabase(kRowsWithRepeats);
    terminal.Type(step.keys);
  }
  ASSERT_TRUE(terminal.WaitFor("twinsweep exit status " + std::to_string(c.expectedStatus))) << terminal.Screen();
  EXPECT_EQ(terminal.Screen().find("cannot show dialogs"), std::string::npos) << terminal.Screen();
  if (c.expectedStatus == 0) {
    EXPECT_EQ(files.Rows().size(), 2u);
  } else {
    EXPECT_FALSE(std::filesystem::exists(files.DatabaseFile()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TerminalEndToEnd,
    testing::Values(
        TerminalCase{"RetryOnceTheDatabaseIsThere",
                     {{kOpenPrompt, {"Enter"}, true},
                      {"\nTwinsweep\n=========\nUpdate completed.\n\n[OK]   (Enter = OK):", {"Enter"}}},
                     0},
        TerminalCase{"WrongAnswerThenCancel",
                     {{kOpenPrompt, {"maybe", "Enter"}},
                      {"Please answer OK or Cancel.", {"c", "Enter"}},
                      {"\nTwinsweep\n=========\nUpdate NOT completed.\n\n[OK]   (Enter = OK):", {"Enter"}}},
                     1}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

}  // namespace

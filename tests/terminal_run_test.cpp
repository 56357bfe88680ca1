// The built program started from a terminal (tmux gives it a real one): its
// boxes are prompts on the terminal, answered by typing, even with a display
// named.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestDatabase.h"

namespace {

// The button line of the box shown when the main database cannot be opened; steps wait for it,
// counting how often it appears on the screen.
const char* const kOpenButtons = "[OK]  Cancel   (Enter or o = OK, c = Cancel):";

/// One exchange at the terminal: once the screen shows `awaited` (`times`
/// times), type `keys`.
struct Step {
  std::string awaited;
  // Counting occurrences tells a repeated box apart from the first one, which is still on the
  // screen.
  size_t times;
  std::vector<std::string> keys;
  // Creates the main database just before typing, so the answer that follows finds the file.
  bool createDatabaseFirst = false;
};

struct TerminalCase {
  const char* name;
  std::vector<Step> steps;
  // The status printed by the shell's echo after the program ends; 0 also means the database is
  // checked for two rows.
  int expectedStatus;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalRun : public ::testing::TestWithParam<TerminalCase>, protected RunFiles {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, where tmux is missing; FindProgram gives an empty path
    // then.
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
  }

  std::string tmux_ = FindProgram("tmux");
};

// The first two rows share press, paper and size; a run ending with status 0 is expected to leave
// two rows.
const std::vector<std::string> kRepeated = {"'Heidelberg', 'Gloss', 'A4', 'first'",
                                            "'Heidelberg', 'Gloss', 'A4', 'repeat'", "'Komori', 'Matt', 'A3', 'only'"};

TEST_P(TerminalRun, PromptsAreAnsweredAtTheTerminal) {
  const TerminalCase& c = GetParam();
  // A display is named, but standard input is a terminal: the terminal wins.
  const std::string command = EnvCommand(Environment({{"DISPLAY", ":0"}})) + ShellQuoted(TWINSWEEP_BINARY) +
                              "; echo \"twinsweep exit status $?\"; sleep 60";
  // The trailing sleep keeps the window open after the program exits, so the status line stays on
  // the screen.
  const Terminal terminal(tmux_, command);
  ASSERT_TRUE(terminal.Started()) << "tmux did not start";

  ASSERT_TRUE(terminal.Shows(kOpenButtons)) << terminal.Screen();
  const std::string screen = terminal.Screen();
  // Position 0 means the screen begins with an empty line and then the box's title.
  EXPECT_EQ(screen.find("\nTwinsweep\n=========\n** Error opening the main database. **\n"
                        "The database cannot be in use by any \n"),
            0u)
      << "the box is not set apart at the top of the screen:\n"
      << screen;
  EXPECT_TRUE(Contains(screen, "\nthe main database\nCannot open " + file + ": the file does not exist.")) << screen;
  EXPECT_TRUE(Contains(screen, "database.\n\n" + std::string(kOpenButtons))) << screen;

  for (const Step& step : c.steps) {
    ASSERT_TRUE(terminal.Shows(step.awaited, step.times)) << "waiting for " << step.awaited << ":\n"
                                                          << terminal.Screen();
    // In the retry case, the first Enter retries while the file is still missing, so the box
    // appears a second time; only then is the database made.
    if (step.createDatabaseFirst) CreateMainDatabase(file, kRepeated);
    terminal.Type(step.keys);
  }
  ASSERT_TRUE(terminal.Shows("twinsweep exit status " + std::to_string(c.expectedStatus))) << terminal.Screen();
  EXPECT_FALSE(Contains(terminal.Screen(), "cannot show dialogs")) << terminal.Screen();
  if (c.expectedStatus == 0) {
    EXPECT_EQ(PairingRows(file).size(), 2u);
  } else {
    // After Cancel, the program must not have created the file.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// Each case's name becomes the test's name, so names must stay unique and be valid gtest
// identifiers.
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

// The prompt for a person at a terminal: each box set apart and laid out to be
// read at a glance, answered by the same rules as the plain prompt.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/StdioMessageBox.h"

namespace {

struct Exchange {
  MsgBoxResult result;
  std::string shown;
};

// Feeds `typed` as the whole of the box's input and captures everything it writes. When the input
// runs out before an answer is accepted, the result is Closed.
Exchange Ask(const Text& text, MsgBoxButtons buttons, const std::string& typed) {
  std::istringstream in(typed);
  std::ostringstream out;
  StdioMessageBox box(in, out, false, StdioMessageBox::Layout::Terminal);
  const MsgBoxResult result = box.Show("Twinsweep", text, buttons);
  return {result, out.str()};
}

TEST(TerminalPrompt, SetsTheBoxApartWithItsLineBreaksAndTrailingSpaces) {
  const Exchange exchange =
      Ask("** Error opening the main database. **\r\nThe database cannot be in use by any \r\nlast line",
          MsgBoxButtons::OKCancel, "\n");
  // The CR LF breaks come out as plain newlines and the trailing space after "any" is kept. The
  // box opens with a blank line, then the title over a rule, and a blank line before the prompt,
  // which waits on the same line.
  EXPECT_EQ(exchange.shown,
            "\n"
            "Twinsweep\n"
            "=========\n"
            "** Error opening the main database. **\n"
            "The database cannot be in use by any \n"
            "last line\n"
            "\n"
            "[OK]  Cancel   (Enter or o = OK, c = Cancel): ");
  // The lone newline is an empty answer, which the prompt takes as OK.
  EXPECT_EQ(exchange.result, MsgBoxResult::OK);
}

TEST(TerminalPrompt, OkAloneOffersOnlyOk) {
  const Exchange exchange = Ask("Update completed.", MsgBoxButtons::OK, "\n");
  // With OK alone the prompt offers no Cancel and names only Enter.
  EXPECT_EQ(exchange.shown, "\nTwinsweep\n=========\nUpdate completed.\n\n[OK]   (Enter = OK): ");
}

TEST(TerminalPrompt, LeavesTheEchoToTheTerminal) {
  const Exchange exchange = Ask("Question", MsgBoxButtons::OKCancel, "perhaps\nok\n");
  // The refused "perhaps" is never written back, since the terminal echoes what is typed; the
  // complaint and the repeated prompt share one line.
  EXPECT_EQ(exchange.shown.find("perhaps"), std::string::npos) << exchange.shown;
  EXPECT_NE(exchange.shown.find("Please answer OK or Cancel. [OK]  Cancel"), std::string::npos) << exchange.shown;
}

struct AnswerCase {
  const char* name;
  MsgBoxButtons buttons;
  std::string typed;
  MsgBoxResult expected;
  int askedAgain;  ///< how many answers were refused before the one that counts
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class TerminalPromptAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(TerminalPromptAnswers, FollowThePromptRules) {
  const AnswerCase& c = GetParam();
  const Exchange exchange = Ask("Question", c.buttons, c.typed);
  EXPECT_EQ(exchange.result, c.expected);
  // Each refused answer writes one "Please answer", so counting them gives how many times the box
  // asked again.
  int refusals = 0;
  for (size_t at = exchange.shown.find("Please answer"); at != std::string::npos;
       at = exchange.shown.find("Please answer", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, c.askedAgain) << exchange.shown;
}

// In WrongThenC, "maybe" is refused once and "c" gives Cancel. In EndAfterWrongCloses, "no" is
// refused and then input ends, giving Closed after one refusal. CancelWord shows that surrounding
// spaces and letter case do not matter.
INSTANTIATE_TEST_SUITE_P(
    Typed, TerminalPromptAnswers,
    testing::Values(AnswerCase{"EnterIsOk", MsgBoxButtons::OKCancel, "\n", MsgBoxResult::OK, 0},
                    AnswerCase{"LetterOInCapitals", MsgBoxButtons::OKCancel, "O\n", MsgBoxResult::OK, 0},
                    AnswerCase{"CancelWord", MsgBoxButtons::OKCancel, "  Cancel \n", MsgBoxResult::Cancel, 0},
                    AnswerCase{"WrongThenC", MsgBoxButtons::OKCancel, "maybe\nc\n", MsgBoxResult::Cancel, 1},
                    AnswerCase{"CancelNotOfferedAsksAgain", MsgBoxButtons::OK, "cancel\nok\n", MsgBoxResult::OK, 1},
                    AnswerCase{"EndOfInputCloses", MsgBoxButtons::OKCancel, "", MsgBoxResult::Closed, 0},
                    AnswerCase{"EndAfterWrongCloses", MsgBoxButtons::OK, "no\n", MsgBoxResult::Closed, 1}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

}  // namespace

// The message box as a prompt on text streams.
#include "platform/StdioMessageBox.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/Expect.h"

// With the default layout, the caption, text and button line are written exactly as given: the
// text's "\r\n" is kept as is. A single empty line answers the bracketed default, OK.
TEST(StdioMessageBox, ShowsCaptionTextAndButtons) {
  std::istringstream in("\n");
  std::ostringstream out;
  StdioMessageBox box(in, out);
  EXPECT_EQ(box.Show("Twinsweep", "one \r\ntwo", MsgBoxButtons::OKCancel), MsgBoxResult::OK);
  EXPECT_EQ(out.str(), "Twinsweep\none \r\ntwo\n[OK]  Cancel   (Enter or o = OK, c = Cancel): ");
}

// Answers are trimmed of spaces and "\r" and matched without regard to case, and a last line
// without a newline still counts. Any other line offers the buttons again: "yes\nokay\nc\n" asks
// three times and then cancels. Running out of input gives Closed: "maybe\n" asks twice. With only
// OK on offer, "cancel" is refused and the following empty line gives OK.
TEST(StdioMessageBox, ReadsOneAnswerPerLine) {
  struct Case {
    const char* input;
    MsgBoxButtons buttons;
    MsgBoxResult expected;
    int asks;  // how many times the buttons were offered
  } cases[] = {
      {"\n", MsgBoxButtons::OKCancel, MsgBoxResult::OK, 1},
      {"ok\n", MsgBoxButtons::OKCancel, MsgBoxResult::OK, 1},
      {" O \r\n", MsgBoxButtons::OKCancel, MsgBoxResult::OK, 1},
      {"OK", MsgBoxButtons::OKCancel, MsgBoxResult::OK, 1},
      {"cancel\n", MsgBoxButtons::OKCancel, MsgBoxResult::Cancel, 1},
      {"C\n", MsgBoxButtons::OKCancel, MsgBoxResult::Cancel, 1},
      {"yes\nokay\nc\n", MsgBoxButtons::OKCancel, MsgBoxResult::Cancel, 3},
      {"", MsgBoxButtons::OKCancel, MsgBoxResult::Closed, 1},
      {"maybe\n", MsgBoxButtons::OKCancel, MsgBoxResult::Closed, 2},
      {"cancel\n\n", MsgBoxButtons::OK, MsgBoxResult::OK, 2},
      {"", MsgBoxButtons::OK, MsgBoxResult::Closed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    StdioMessageBox box(in, out);
    EXPECT_EQ(box.Show("Twinsweep", "text", c.buttons), c.expected);
    // Each offer of the buttons writes "[OK]" once, so counting it counts the offers.
    EXPECT_EQ(Occurrences(out.str(), "[OK]"), static_cast<size_t>(c.asks)) << out.str();
  }
}

// Show consumes just one line per answer, so "ok" is left in the stream for the second box. The
// third constructor argument makes the box echo what it read right after the prompt, which is why
// "c\n" stands between the first prompt and the second caption.
TEST(StdioMessageBox, LeavesLaterAnswersForLaterBoxes) {
  std::istringstream in("c\nok\n");
  std::ostringstream out;
  StdioMessageBox box(in, out, true);
  EXPECT_EQ(box.Show("Twinsweep", "first", MsgBoxButtons::OKCancel), MsgBoxResult::Cancel);
  EXPECT_EQ(box.Show("Twinsweep", "second", MsgBoxButtons::OK), MsgBoxResult::OK);
  EXPECT_NE(out.str().find("c = Cancel): c\nTwinsweep\nsecond"), std::string::npos) << "answers echoed: " << out.str();
}

// The same box laid out for a person at a terminal.
namespace {

// Runs one box in the Terminal layout without echo, answered by `typed`, and returns everything it
// wrote.
std::string ShownOnTerminal(const std::string& text, MsgBoxButtons buttons, const std::string& typed) {
  std::istringstream in(typed);
  std::ostringstream out;
  StdioMessageBox box(in, out, false, StdioMessageBox::Layout::Terminal);
  box.Show("Twinsweep", text, buttons);
  return out.str();
}

}  // namespace

// The Terminal layout starts each box with an empty line and underlines the caption with as many
// '=' as it has characters: nine for "Twinsweep". It turns "\r\n" into "\n" and puts an empty line
// before the buttons. A refused answer is not echoed; "Please answer OK or Cancel." and the button
// line follow on the same line.
TEST(TerminalMessageBox, SetsEachBoxApartWithPlainLineBreaks) {
  struct Case {
    const char* text;
    MsgBoxButtons buttons;
    const char* typed;
    const char* shown;
  } cases[] = {
      {"one \r\ntwo", MsgBoxButtons::OKCancel, "\n",
       "\nTwinsweep\n=========\none \ntwo\n\n[OK]  Cancel   (Enter or o = OK, c = Cancel): "},
      {"Update completed.", MsgBoxButtons::OK, "\n",
       "\nTwinsweep\n=========\nUpdate completed.\n\n[OK]   (Enter = OK): "},
      // What is typed is the terminal's to echo; a refusal asks on the same line.
      {"q", MsgBoxButtons::OKCancel, "perhaps\nok\n",
       "\nTwinsweep\n=========\nq\n\n[OK]  Cancel   (Enter or o = OK, c = Cancel): "
       "Please answer OK or Cancel. [OK]  Cancel   (Enter or o = OK, c = Cancel): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShownOnTerminal(c.text, c.buttons, c.typed), c.shown);
  }
}

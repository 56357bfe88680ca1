#pragma once
/// A message box as a prompt on text streams: the caption on its own line,
/// the text, then the buttons. One answer per line: empty, "ok" or "o" is OK;
/// "cancel" or "c" is Cancel where offered; anything else asks again. The end
/// of the input closes the box.
#include <iosfwd>

#include "platform/MessageBox.h"

class StdioMessageBox : public MessageBox {
 public:
  /// How a box is written. Plain writes caption, text and buttons as they
  /// come, for pipes and files. Terminal sets each box apart for a person at a
  /// terminal: a blank line before it, the caption underlined, the text's
  /// CR LF as plain line breaks, a blank line before the buttons.
  enum class Layout { Plain, Terminal };

  /// `echoAnswers` writes each answer back to `out`, for input that does not
  /// echo itself (a pipe or a file rather than a terminal).
  StdioMessageBox(std::istream& in, std::ostream& out, bool echoAnswers = false, Layout layout = Layout::Plain);
  MsgBoxResult Show(const Text& caption, const Text& text, MsgBoxButtons buttons) override;
  /// Writes `informative` (with plain line breaks; on the terminal after a
  /// blank line), then shows the box.
  MsgBoxResult ShowInformed(const Text& caption, const Text& text, const Text& informative,
                            MsgBoxButtons buttons) override;

 private:
  std::istream& in_;
  std::ostream& out_;
  bool echoAnswers_;
  Layout layout_;
};

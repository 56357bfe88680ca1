/*
 * Writes the box in the chosen layout, then reads one answer line at a time until it matches a
 * button or the input ends; ShowInformed writes its extra text, then calls Show.
 */
#include "platform/StdioMessageBox.h"

#include <istream>
#include <ostream>
#include <string>

#include "shared/Failure.h"

namespace {

// Trimmed and ASCII-lowered, so " OK " or "Cancel" match.
Text Normalized(const Text& answer) { return AsciiLower(Trim(answer)); }

}  // namespace

StdioMessageBox::StdioMessageBox(std::istream& in, std::ostream& out, bool echoAnswers, Layout layout)
    : in_(in), out_(out), echoAnswers_(echoAnswers), layout_(layout) {}

MsgBoxResult StdioMessageBox::Show(const Text& caption, const Text& text, MsgBoxButtons buttons) {
  const bool cancel = buttons == MsgBoxButtons::OKCancel;
  const char* choices = cancel ? "[OK]  Cancel   (Enter or o = OK, c = Cancel): " : "[OK]   (Enter = OK): ";
  if (layout_ == Layout::Terminal) {
    out_ << '\n'
         << caption << '\n'
         << Text(caption.size(), '=') << '\n'
         << WithPlainLineBreaks(text) << "\n\n"
         << choices << std::flush;
  } else {
    out_ << caption << '\n' << text << '\n' << choices << std::flush;
  }
  for (;;) {
    // Checked on each round, so a failed write of the box or of a reprompt raises
    // MessageBoxFailed.
    if (!out_)
      throw Failure(FailureKind::MessageBoxFailed, "Cannot show a message: standard output cannot be written.");
    std::string line;
    // The end of the input, or a read error, closes the box.
    if (!std::getline(in_, line)) {
      out_ << '\n' << std::flush;
      return MsgBoxResult::Closed;
    }
    if (echoAnswers_) out_ << line << '\n' << std::flush;
    const Text answer = Normalized(line);
    // An empty line means OK for either button set; "c" on an OK-only box falls through to a
    // reprompt.
    if (answer.empty() || answer == "ok" || answer == "o") return MsgBoxResult::OK;
    if (cancel && (answer == "cancel" || answer == "c")) return MsgBoxResult::Cancel;
    out_ << (cancel ? "Please answer OK or Cancel. " : "Please answer OK. ") << choices << std::flush;
  }
}

MsgBoxResult StdioMessageBox::ShowInformed(const Text& caption, const Text& text, const Text& informative,
                                           MsgBoxButtons buttons) {
  if (!informative.empty()) {
    if (layout_ == Layout::Terminal) out_ << '\n';
    out_ << WithPlainLineBreaks(informative) << '\n' << std::flush;
  }
  return Show(caption, text, buttons);
}

/*
 * Sends every MsgBox call, captioned with the application's title, to the installed box, or to the
 * default one while none is installed.
 */
#include "platform/MessageBox.h"

#include "platform/DefaultMessageBox.h"

namespace {

MessageBox* installed = nullptr;

MessageBox& Current() { return installed ? *installed : DefaultMessageBox(); }

}  // namespace

MsgBoxResult MsgBox(const Text& text, MsgBoxButtons buttons) { return Current().Show(AppTitle, text, buttons); }

MsgBoxResult MsgBox(const Text& text, MsgBoxButtons buttons, const Text& informative) {
  return Current().ShowInformed(AppTitle, text, informative, buttons);
}

bool MsgBoxShowsDialogs() { return Current().IsDesktopDialog(); }

MessageBox* SetMessageBox(MessageBox* box) {
  MessageBox* previous = installed;
  installed = box;
  return previous;
}

Text WithPlainLineBreaks(const Text& text) {
  Text lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR or
    // one at the very end stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return lines;
}

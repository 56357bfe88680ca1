#include "platform/DefaultMessageBox.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "platform/DialogMessageBox.h"
#include "platform/DisplayCheck.h"
#include "platform/StderrCapture.h"
#include "platform/StdioMessageBox.h"

namespace {

std::unique_ptr<MessageBox> chosen;

bool Named(const char* variable) { return variable && *variable; }

std::unique_ptr<MessageBox> PlainPrompt() {
  return std::make_unique<StdioMessageBox>(std::cin, std::cout, true, StdioMessageBox::Layout::Plain);
}

std::unique_ptr<MessageBox> MakeDefault() {
  const char* display = std::getenv("DISPLAY");
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  switch (ChooseMessageBoxForm(::isatty(STDIN_FILENO) != 0, display, waylandDisplay)) {
    case MessageBoxForm::Terminal:
      return std::make_unique<StdioMessageBox>(std::cin, std::cout, false, StdioMessageBox::Layout::Terminal);
    case MessageBoxForm::Plain: return PlainPrompt();
    case MessageBoxForm::Dialog: break;
  }
  // Qt's platforms for the displays named, in this order; Qt's own choice
  // (QT_QPA_PLATFORM) when it is set.
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  const Text platforms = Named(chosen)                             ? Text(chosen)
                         : Named(waylandDisplay) && Named(display) ? Text("wayland;xcb")
                         : Named(waylandDisplay)                   ? Text("wayland")
                                                                   : Text("xcb");
  // Qt would wait without end on a display that accepts the connection and
  // then stays silent: each display is asked first, within a bound, and one
  // that does not answer is left out. What the display libraries write to
  // standard error meanwhile (libxcb writes a server's refusal there) is
  // Qt's to tell below, when it tries that display itself. A Wayland socket
  // handed down in WAYLAND_SOCKET is Qt's alone to use, so is not asked.
  const char* handedSocket = std::getenv("WAYLAND_SOCKET");
  CheckedPlatforms checked;
  {
    StderrCapture quiet;
    checked = CheckDisplays(platforms, Named(display) ? display : "",
                            Named(waylandDisplay) && !Named(handedSocket) ? waylandDisplay : "", kDisplayAnswerBound);
  }
  Text silence;
  for (const Text& name : checked.silent) silence += (silence.empty() ? "" : " and ") + name;
  const Text seconds = std::to_string(kDisplayAnswerBound.count()) + " seconds";
  if (checked.platforms.empty() && !checked.silent.empty()) {
    std::cerr << AppTitle << ": cannot show dialogs on " << silence << " ("
              << (checked.silent.size() > 1 ? "neither answered" : "no answer") << " within " << seconds
              << "); asking on standard input and output instead. Check that the display is running and that you "
                 "may use it"
              << (StartsWith(checked.silent.front(), "display ")
                      ? " (an X display forwarded over a connection that has ended stops answering)"
                      : "")
              << ", or start the program from a terminal.\n"
              << std::flush;
    return PlainPrompt();
  }
  auto dialog = std::make_unique<DialogMessageBox>();
  if (const std::optional<Text> why = dialog->StartOnDisplay(checked.platforms)) {
    const Text where = Named(display) ? Text("display ") + display : Text("Wayland display ") + waylandDisplay;
    const char* wayland = Named(waylandDisplay) ? " (on Wayland, also that Debian's qt6-wayland is installed)" : "";
    const Text unanswered = silence.empty() ? "" : silence + " did not answer within " + seconds + "; ";
    std::cerr << AppTitle << ": cannot show dialogs on " << where << " (" << unanswered << *why
              << "); asking on standard input and output instead. Check that the display is running and that you "
                 "may use it"
              << wayland << ", or start the program from a terminal.\n"
              << std::flush;
    return PlainPrompt();
  }
  return dialog;
}

}  // namespace

MessageBoxForm ChooseMessageBoxForm(bool inputIsTerminal, const char* display, const char* waylandDisplay) {
  if (inputIsTerminal) return MessageBoxForm::Terminal;
  if (Named(display) || Named(waylandDisplay)) return MessageBoxForm::Dialog;
  return MessageBoxForm::Plain;
}

MessageBox& DefaultMessageBox() {
  if (!chosen) chosen = MakeDefault();
  return *chosen;
}

void ReleaseDefaultMessageBox() { chosen.reset(); }

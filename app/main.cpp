// Twinsweep: removes repeated press-paper pairings from the Corvane main
// database. Takes no arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include "app/AddRemove.h"
#include "platform/DefaultMessageBox.h"
#include "platform/Interrupt.h"
#include "platform/MessageBox.h"
#include "shared/Failure.h"

namespace {

/// Tells of a failure that nothing caught: always on standard error, and in a
/// dialog too when the run's messages are dialogs, since a run started from
/// the desktop has no standard error to read.
int ReportFailure(long number, const Text& description) {
  const Text lines[] = {
      Text(AppTitle) + " stopped: the update did not finish.",
      "Error " + std::to_string(number) + ": " + description,
      "Rows already deleted stay deleted; nothing else was changed. Run the program again once the cause is mended.",
  };
  Text report;
  for (const Text& line : lines) {
    std::cerr << line << '\n';
    report += (report.empty() ? "" : "\r\n") + line;
  }
  std::cerr << std::flush;
  try {
    // Whoever stopped the run is not waiting for a dialog.
    if (MsgBoxShowsDialogs() && number != FailureNumber::Interrupted) MsgBox(report, MsgBoxButtons::OK);
  } catch (const std::exception&) {
    // Standard error has the report already.
  }
  return 2;
}

/// Puts /dev/null in place of a standard stream that the program was started
/// without, so that no file the program opens takes its number (and no
/// message lands in the database). It is opened for reading only: a message
/// written there fails, and is reported as not shown.
void FillClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int Run() {
  try {
    return AddRemove::Main();
  } catch (const Failure& failure) {
    return ReportFailure(failure.Number(), failure.Description());
  } catch (const std::exception& failure) {
    return ReportFailure(0, failure.what());
  }
}

}  // namespace

int main() {
  FillClosedStandardStreams();
  IgnoreBrokenPipes();
  const int status = Run();
  ReleaseDefaultMessageBox();
  EndByInterruptSignal();
  return status;
}

// Twinsweep: removes repeated press-paper pairings from the Corvane main
// database. Takes no arguments.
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
  const int status = Run();
  ReleaseDefaultMessageBox();
  EndByInterruptSignal();
  return status;
}

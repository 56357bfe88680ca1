// Twinsweep: removes repeated press-paper pairings from the Corvane main
// database. Without arguments it makes the repair; its options ask for help,
// its version, or a preview that changes nothing.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <string>
#include <variant>

#include "app/AddRemove.h"
#include "app/Usage.h"
#include "platform/DefaultMessageBox.h"
#include "platform/Interrupt.h"
#include "platform/MessageBox.h"
#include "shared/Failure.h"

namespace {

const char* const kDescription =
    "Twinsweep deletes repeated rows from the table rPaper2Press of the Corvane main database, CVNdata.MDB: "
    "of the rows with the same press name, paper name and paper size it keeps the first and deletes the others. "
    "Colleagues may go on using the database meanwhile.\n\n"
    "The folder that holds CVNdata.MDB is read from ${XDG_CONFIG_HOME:-$HOME/.config}/Corvane/settings.ini, "
    "section [Data], key Path. When the key Server of that section holds a PostgreSQL connection URI "
    "(postgresql://...), the main database on that server is used instead.\n";

/// The exit statuses for --help, one a line: a number and its meaning in two
/// columns; a status that is no number is followed by a colon.
std::string ExitStatusLines() {
  constexpr size_t kColumn = 3;
  std::string lines = "Exit status:";
  for (const usage::ExitStatus& s : usage::kExitStatuses) {
    lines += "\n  " + std::string(s.status);
    lines += s.status.size() < kColumn ? std::string(kColumn - s.status.size(), ' ') : std::string(":");
    lines += " " + std::string(s.meaning);
  }
  return lines;
}

/// What the command line asks for.
enum class Request { Repair, Preview };

/// Reads the command line. Returns the request, or the exit status when the
/// command line was answered here (help, version) or not understood.
std::variant<Request, int> ReadArguments(int argc, char** argv) {
  CLI::App app(kDescription, "twinsweep");
  app.footer(ExitStatusLines());
  app.set_help_flag(std::string(usage::kHelp.names), std::string(usage::kHelp.help));
  app.set_version_flag(std::string(usage::kVersion.names), std::string(AppTitle) + " " + TWINSWEEP_VERSION,
                       std::string(usage::kVersion.help));
  bool preview = false;
  app.add_flag(std::string(usage::kDryRun.names), preview, std::string(usage::kDryRun.help))->disable_flag_override();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // help or version, on standard output
    Text why = error.what();
    while (!why.empty() && (why.back() == '\n' || why.back() == '.')) why.pop_back();
    for (char& c : why)
      if (c == '\n') c = ' ';
    std::cerr << "twinsweep: " << why << ". Nothing was done; try 'twinsweep --help' for the options.\n";
    return usage::kUsageStatus;
  }
  return preview ? Request::Preview : Request::Repair;
}

/// Tells of a failure that nothing caught: always on standard error, and in a
/// dialog too when the program's messages are dialogs, since a program started from
/// the desktop has no standard error to read. `number` is the one shown.
int ReportFailure(Request request, long number, const Text& description, bool interrupted = false) {
  const bool preview = request == Request::Preview;
  const Text lines[] = {
      Text(AppTitle) + (preview ? " stopped: the preview did not finish." : " stopped: the update did not finish."),
      "Error " + std::to_string(number) + ": " + description,
      preview ? "Nothing was changed. Run the preview again once the cause is mended."
              : "Rows already deleted stay deleted; nothing else was changed. Run the program again once the cause "
                "is mended.",
  };
  Text report;
  for (const Text& line : lines) {
    std::cerr << line << '\n';
    report += (report.empty() ? "" : "\r\n") + line;
  }
  std::cerr << std::flush;
  try {
    // Whoever stopped the program is not waiting for a dialog.
    if (MsgBoxShowsDialogs() && !interrupted) MsgBox(report, MsgBoxButtons::OK);
  } catch (const std::exception&) {
    // Standard error has the report already.
  }
  return 2;
}

/// Puts /dev/null in place of a standard stream that the program was started
/// without, so that no file the program opens takes its number (and no
/// message lands in the database). Standard input and output get it opened
/// for reading only, so that a message written to standard output fails and
/// is reported as not shown; standard error gets it opened for writing, so
/// that what is written there is dropped without a failure.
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

int Run(Request request) {
  try {
    return request == Request::Preview ? AddRemove::Preview(std::cout) : AddRemove::Main();
  } catch (const Failure& failure) {
    return ReportFailure(request, failure.Number(), failure.Description(), failure.Kind() == FailureKind::Interrupted);
  } catch (const std::exception& failure) {
    return ReportFailure(request, 0, failure.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  FillClosedStandardStreams();
  IgnoreBrokenPipes();
  const std::variant<Request, int> request = ReadArguments(argc, argv);
  if (const int* status = std::get_if<int>(&request)) return *status;
  const int status = Run(std::get<Request>(request));
  ReleaseDefaultMessageBox();
  EndByInterruptSignal();
  return status;
}

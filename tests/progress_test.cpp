// Progress of the pass: the line on a terminal (in tmux), its absence when
// standard error is not a terminal, and Qt's progress dialog on a virtual X
// display, whose Cancel stops the pass. The progress is driven as the engine
// drives it, by progress_demo through the pass's own options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/Progress.h"
#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/VirtualDisplay.h"

namespace {

using namespace std::chrono_literals;

/// Long enough for any machine; only reached when the awaited text does not come.
constexpr auto kBound = 15s;

// ---- The line, on a clock of the test's own ------------------------------

TEST(TerminalProgressLine, WaitsASecondRedrawsAtMostTenTimesASecondAndClearsItself) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  std::ostringstream out;
  {
    TerminalProgress progress(out, [&] { return now; });
    progress.Show("Reading rPaper2Press", 0.10);
    now += 900ms;
    progress.Show("Reading rPaper2Press", 0.20);
    EXPECT_EQ(out.str(), "") << "a run shorter than a second shows nothing";

    now += 200ms;
    progress.Show("Reading rPaper2Press", 0.425);
    EXPECT_EQ(out.str(), "\r\x1b[KReading rPaper2Press\u2026 42%");
    out.str("");
    now += 50ms;
    progress.Show("Reading rPaper2Press", 0.50);
    EXPECT_EQ(out.str(), "") << "redrawn too soon";
    progress.Show("Sorting", -1);
    EXPECT_EQ(out.str(), "\r\x1b[KSorting\u2026") << "a new phase shows at once, without a percentage";
    out.str("");
    now += 150ms;
    progress.Show("Sorting", -1);
    EXPECT_EQ(out.str(), "") << "the same line is not written again";
    progress.Show("Deleting", 1.0);
    EXPECT_EQ(out.str(), "\r\x1b[KDeleting\u2026 100%");
    out.str("");
  }
  EXPECT_EQ(out.str(), "\r\x1b[K") << "the line is cleared at the end";

  std::ostringstream quiet;
  {
    TerminalProgress progress(quiet, [&] { return now; });
    progress.Show("Sorting", -1);
  }
  EXPECT_EQ(quiet.str(), "") << "nothing to clear when nothing was shown";
}

// ---- progress_demo, through the pass's options ---------------------------

/// A named pipe for the demo's commands, held open for writing.
class Commands {
 public:
  explicit Commands(const std::string& path) : path_(path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDWR);  // never blocks, and keeps the pipe open between commands
  }
  ~Commands() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(const std::string& line) {
    EXPECT_EQ(::write(fd_, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

class ProgressDemo : public ::testing::Test {
 protected:
  TempDir dir_;
  Commands commands_{dir_ / "commands"};
};

TEST_F(ProgressDemo, OneLineOnTheTerminalRewritesItselfAndIsClearedAtTheEnd) {
  const std::string tmux = FindProgram("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
  const std::string command =
      EnvCommand({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_STATE_HOME", dir_ / "state"}}) +
      ShellQuoted(PROGRESS_DEMO) + " " + ShellQuoted(commands_.Path()) +
      " </dev/null; echo \"demo exit status $?\"; sleep 60";
  const Terminal terminal(tmux, command, 120, 20);
  ASSERT_TRUE(terminal.Started()) << "tmux did not start";

  commands_.Send("Reading 0.42");
  ASSERT_TRUE(terminal.Shows("Reading rPaper2Press\u2026 42%")) << terminal.Screen();
  commands_.Send("Sorting -1");
  ASSERT_TRUE(terminal.Shows("Sorting\u2026")) << terminal.Screen();
  commands_.Send("Walking 0.5");
  ASSERT_TRUE(terminal.Shows("Finding repeats\u2026 50%")) << terminal.Screen();
  commands_.Send("Deleting 0.73");
  ASSERT_TRUE(terminal.Shows("Deleting\u2026 73%")) << terminal.Screen();
  // Each state took the place of the one before, on the first line.
  EXPECT_EQ(terminal.Screen().find("Deleting\u2026 73%"), 0u) << terminal.Screen();
  EXPECT_FALSE(Contains(terminal.Screen(), "Reading")) << terminal.Screen();

  commands_.Send("end");
  ASSERT_TRUE(terminal.Shows("demo exit status 0")) << terminal.Screen();
  EXPECT_EQ(terminal.Screen().find("progress ended\ndemo exit status 0\n"), 0u)
      << "the progress line was not cleared:\n"
      << terminal.Screen();
}

TEST_F(ProgressDemo, NothingWhenStandardErrorIsNotATerminal) {
  Process demo({{PROGRESS_DEMO, commands_.Path()},
                {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_STATE_HOME", dir_ / "state"}}});
  commands_.Send("Reading 0.42");
  commands_.Send("Deleting 0.73");
  // Long past the second after which a terminal shows the line.
  std::this_thread::sleep_for(1500ms);
  commands_.Send("end");
  const ProcessResult result = demo.Wait(kBound);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "progress ended\n");
  EXPECT_EQ(result.err, "");
}

class ProgressDialog : public VirtualDisplaySuite {
 protected:
  TempDir dir_;
  Commands commands_{dir_ / "commands"};
};

TEST_F(ProgressDialog, CancelStopsThePassAsCtrlCDoes) {
  // Escape, closing the window and the Cancel button are one and the same in
  // Qt's progress dialog; the button has the focus, so Return presses it.
  for (const char* key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    Process demo({{PROGRESS_DEMO, commands_.Path()},
                  {{"DISPLAY", display_->Name()},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"QT_QPA_PLATFORM", std::nullopt},
                   {"XDG_STATE_HOME", dir_ / "state"},
                   {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}}});
    commands_.Send("Deleting 0.25");
    const std::string window = display_->WaitForWindow("Twinsweep", "", kBound);
    ASSERT_FALSE(window.empty()) << "no progress dialog appeared";
    ASSERT_TRUE(display_->PressKey(window, key));
    const ProcessResult result = demo.Wait(kBound);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.signal, 0) << "Cancel must not end the process by a signal";
    EXPECT_EQ(result.out.find("stopped 1014: Stopped by Cancel before the end of the table. Every deletion applied so "
                              "far is committed"),
              0u)
        << result.out;
    EXPECT_TRUE(PollUntil(kBound, [&] { return display_->VisibleWindows("Twinsweep").empty(); }));
  }
}

// ---- The built program ---------------------------------------------------
//
// A run of a small table is over in a moment. A colleague's long read keeps
// it from committing its deletions: it then tries again every 100 ms or so,
// showing the Deleting phase and stopping there if asked, until the read ends.

/// Rows of the generated table, and how many of them are the first of their
/// press, paper and size.
constexpr int kRows = 3000;
constexpr int kTriples = 100;

/// Makes the main database at `file`: kRows rows over kTriples triples, the
/// copies of each spread over the table.
void GenerateRepeats(const std::string& file) {
  TestDatabase db(file);
  db.Exec(kPairingsTable);
  db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
          ") INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
          "SELECT 'Press ' || (i % " +
          std::to_string(kTriples) + "), 'Paper', 'A4', 'row ' || i FROM n");
}

/// The progress line of the Deleting phase, with its percentage.
const std::regex kDeletingLine("Deleting\u2026 [0-9]+%");

/// How a run ended and what it wrote, for a failure message.
std::string Describe(const ProcessResult& result) {
  return (result.timedOut ? std::string("the program still ran") : "exit status " + std::to_string(result.exitCode)) +
         "\nstandard output:\n" + result.out + "\nstandard error:\n" + result.err;
}

std::vector<std::string> IntegrityCheck(const std::string& file) {
  TestDatabase db(file);
  return db.Rows("PRAGMA integrity_check");
}

TEST(ProgressRun, ALongRunShowsItsProgressOnTheTerminal) {
  const std::string tmux = FindProgram("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
  RunFiles files;
  GenerateRepeats(files.file);
  ReadingColleague reader(files.file);
  const std::string command = EnvCommand(files.Environment({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}})) +
                              ShellQuoted(TWINSWEEP_BINARY) + "; echo \"twinsweep exit status $?\"; sleep 60";
  const Terminal terminal(tmux, command, 120, 20);
  ASSERT_TRUE(terminal.Started()) << "tmux did not start";

  ASSERT_TRUE(PollUntil(kBound, [&] { return std::regex_search(terminal.Screen(), kDeletingLine); }))
      << "no progress line while the deletions wait for the reader:\n"
      << terminal.Screen();
  EXPECT_EQ(PairingRows(files.file).size(), static_cast<size_t>(kRows)) << "committed despite the reader";
  EXPECT_FALSE(Contains(terminal.Screen(), "Update completed.")) << terminal.Screen();

  reader.Release();
  ASSERT_TRUE(terminal.Shows("Update completed.\n\n[OK]   (Enter = OK):")) << terminal.Screen();
  terminal.Type({"Enter"});
  ASSERT_TRUE(terminal.Shows("twinsweep exit status 0")) << terminal.Screen();
  const std::string screen = terminal.Screen();
  EXPECT_FALSE(std::regex_search(screen, std::regex("Deleting|\u2026"))) << "the progress line was not cleared:\n"
                                                                         << screen;
  // The progress line stood on the first line; the summary is set apart from it by a blank line.
  EXPECT_EQ(screen.find("\nRows read: " + std::to_string(kRows) + "\n"), 0u) << "the first line is not left blank:\n"
                                                                             << screen;
  EXPECT_TRUE(Contains(screen, "\nRepeats deleted: " + std::to_string(kRows - kTriples) + "\n")) << screen;
  EXPECT_EQ(PairingRows(files.file).size(), static_cast<size_t>(kTriples));
}

TEST(ProgressRun, CancelInTheDialogStopsTheRun) {
  const VirtualDisplay display;
  if (!display.Problem().empty()) GTEST_SKIP() << "no virtual display for the dialog: " << display.Problem();
  RunFiles files;
  GenerateRepeats(files.file);
  const std::vector<std::string> before = PairingRows(files.file);
  ProcessResult result;
  {
    ReadingColleague reader(files.file);
    // Standard input a pipe and a display named: the run shows dialogs.
    Process run({{TWINSWEEP_BINARY},
                 files.Environment({{"DISPLAY", display.Name()},
                                    {"WAYLAND_DISPLAY", std::nullopt},
                                    {"QT_QPA_PLATFORM", std::nullopt},
                                    {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}})});
    const std::string progress = display.WaitForWindow("Twinsweep", "", kBound);
    ASSERT_FALSE(progress.empty()) << "no progress dialog appeared; " << Describe(run.Wait(1s));
    ASSERT_TRUE(display.PressKey(progress, "Escape"));
    // The stop is reported in a dialog too, which waits for OK.
    const std::string report = display.WaitForWindow("Twinsweep", progress, kBound);
    ASSERT_FALSE(report.empty()) << "no report of the stop appeared; " << Describe(run.Wait(1s));
    ASSERT_TRUE(display.PressKey(report, "Return"));
    result = run.Wait(kBound);
  }
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(result.signal, 0) << "Cancel must not end the process by a signal";
  EXPECT_TRUE(Contains(result.err, "Stopped by Cancel before the end of the table.")) << result.err;
  EXPECT_TRUE(Contains(result.err, "Repeated rows deleted in this run: 0.")) << result.err;
  EXPECT_FALSE(Contains(result.out + result.err, "Update completed.")) << result.out << result.err;
  EXPECT_TRUE(display.VisibleWindows("Twinsweep").empty()) << "a dialog was left open";
  // Nothing could be committed while the reader held: the table is as it was.
  EXPECT_EQ(IntegrityCheck(files.file), std::vector<std::string>{"ok"});
  EXPECT_FALSE(std::filesystem::exists(files.file + "-journal")) << "a transaction was left behind";
  EXPECT_EQ(PairingRows(files.file), before);
}

TEST(ProgressRun, NothingWhenStandardErrorIsAFile) {
  RunFiles files;
  TestDatabase db(files.file);
  db.Exec(kPairingsTable);
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
      "INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) "
      "SELECT 'Press ' || (i % 1000), 'Paper', 'A4', i FROM n");
  const std::string err = files.dir / "stderr";
  const ProcessResult result = RunProcess(
      {{"/bin/sh", "-c", ShellQuoted(TWINSWEEP_BINARY) + " 2>" + ShellQuoted(err)}, files.Environment()}, "\n", 300s);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(Occurrences(result.out, "Update completed."), 1u) << result.out;
  std::ifstream in(err);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "");
}

}  // namespace

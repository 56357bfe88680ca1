/*
 * Starts a private Xvfb server, learns the display number it picked through a pipe, and drives
 * windows on that display with short xdotool runs. When a tool is missing, the spawn fails or no
 * number arrives within 10 seconds, the constructor records Problem() and leaves Name() empty.
 * VisibleWindows, WaitForWindow and PressKey each set DISPLAY to Name() for their xdotool process.
 * The destructor ends the server with SIGTERM and, after five seconds without an exit, SIGKILL.
 */
#include "tests/support/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "tests/support/Process.h"
#include "tests/support/Programs.h"

extern char** environ;

namespace {

/// The number Xvfb writes to the descriptor given with -displayfd once it serves.
std::string ReadDisplayNumber(int fd, std::chrono::milliseconds bound) {
  // Reads until a newline arrives: "3\n" gives "3". Returns empty on the deadline, on end of file
  // (Xvfb exited) or on a read error.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd watch{fd, POLLIN, 0};
    // A poll timeout or interruption loops back, so the time left is computed afresh against the
    // deadline.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[32];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return {};
    text.append(buffer, static_cast<size_t>(got));
  }
  text.erase(text.find('\n'));
  return text;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  const std::string xvfb = FindProgram("Xvfb");
  xdotool_ = FindProgram("xdotool");
  if (xvfb.empty() || xdotool_.empty()) {
    problem_ = xvfb.empty() ? "Xvfb is not installed (Debian package xvfb)"
                            : "xdotool is not installed (Debian package xdotool)";
    return;
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of other children; dup2 onto descriptor 3 clears the flag on the
  // copy, so only Xvfb keeps the write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    problem_ = std::string("cannot make a pipe for Xvfb: ") + std::strerror(errno);
    return;
  }
  // Xvfb gets the write end as descriptor 3, its output goes nowhere (it
  // speaks of keymaps and fonts), and -noreset keeps it up between clients,
  // as a desktop session is: xdotool's short visits would otherwise reset
  // the server under the program.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> args = {xvfb,          "-displayfd", "3",   "-screen", "0",
                                   "1024x768x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  // posix_spawn needs non-const char*, so argv points into `args`, which must outlive the call.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn returns an error number instead of setting errno, hence strerror(spawned) below.
  const int spawned = ::posix_spawn(&server_, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    // -1 keeps the destructor from signalling a process that never started.
    server_ = -1;
    problem_ = "cannot start Xvfb: " + std::string(std::strerror(spawned));
    return;
  }
  const std::string number = ReadDisplayNumber(fds[0], std::chrono::seconds(10));
  ::close(fds[0]);
  // The server, once spawned, keeps running here; server_ stays set, so the destructor still ends
  // it.
  if (number.empty()) {
    problem_ = "Xvfb did not start serving within 10 seconds";
    return;
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // Covers both a server that never spawned and the default -1.
  if (server_ <= 0) return;
  ::kill(server_, SIGTERM);
  int status = 0;
  // waitpid with WNOHANG returns 0 while the server runs and nonzero once it is reaped or the call
  // fails.
  const bool ended = PollUntil(std::chrono::seconds(5), [&] { return ::waitpid(server_, &status, WNOHANG) != 0; });
  if (!ended) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, &status, 0);
  }
}

std::vector<std::string> VirtualDisplay::VisibleWindows(const std::string& title) const {
  ProcessOptions options;
  // The ^ and $ make xdotool's regex match the whole title; `title` goes into the regex as it
  // stands.
  options.argv = {xdotool_, "search", "--onlyvisible", "--name", "^" + title + "$"};
  options.environment["DISPLAY"] = name_;
  const ProcessResult found = RunProcess(options, "", std::chrono::seconds(5));
  std::vector<std::string> ids;
  std::istringstream lines(found.out);
  // xdotool prints one id per line; empty lines are skipped.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::string VirtualDisplay::WaitForWindow(const std::string& title, const std::string& previous,
                                          std::chrono::milliseconds bound) const {
  std::string id;
  PollUntil(bound, [&] {
    // Keeps the last listed id that differs from `previous`; with an empty `previous`, any window
    // counts.
    for (const std::string& window : VisibleWindows(title)) {
      if (window != previous) id = window;
    }
    return !id.empty();
  });
  return id;
}

bool VirtualDisplay::PressKey(const std::string& window, const std::string& key) const {
  ProcessOptions options;
  options.argv = {xdotool_, "windowfocus", window, "key", key};
  options.environment["DISPLAY"] = name_;
  // Only exit code 0 counts as success.
  return RunProcess(options, "", std::chrono::seconds(5)).exitCode == 0;
}

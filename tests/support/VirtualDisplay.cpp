#include "tests/support/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tests/support/ChildProcess.h"

namespace {

/// The number Xvfb writes to the descriptor given with -displayfd once it serves.
std::string ReadDisplayNumber(int fd, std::chrono::milliseconds bound) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd watch{fd, POLLIN, 0};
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
  if (FindOnPath("Xvfb").empty()) {
    problem_ = "Xvfb is not installed (Debian package xvfb)";
    return;
  }
  if (FindOnPath("xdotool").empty()) {
    problem_ = "xdotool is not installed (Debian package xdotool)";
    return;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    problem_ = "cannot make a pipe for Xvfb";
    return;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The write end stays open in the child only; Xvfb writes the number there.
  // -noreset: like a desktop session, the server stays up between clients
  // (xdotool's short visits would otherwise reset it under the program).
  server_ = std::make_unique<ChildProcess>(ChildOptions{
      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
      {}});
  ::close(fds[1]);
  const std::string number = ReadDisplayNumber(fds[0], std::chrono::seconds(10));
  ::close(fds[0]);
  if (number.empty()) {
    server_.reset();
    problem_ = "Xvfb did not start within 10 seconds";
    return;
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() = default;

std::vector<std::string> VirtualDisplay::VisibleWindows(const std::string& title) const {
  const CommandResult found = RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                                         {{"DISPLAY", name_}}, std::chrono::seconds(5));
  std::vector<std::string> ids;
  std::istringstream lines(found.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::string VirtualDisplay::WaitForWindow(const std::string& title, const std::string& previous,
                                          std::chrono::milliseconds bound) const {
  std::string id;
  PollUntil(bound, [&] {
    for (const std::string& window : VisibleWindows(title)) {
      if (window != previous) id = window;
    }
    return !id.empty();
  });
  return id;
}

bool VirtualDisplay::PressKey(const std::string& window, const std::string& key) const {
  const CommandResult pressed =
      RunCommand({"xdotool", "windowfocus", window, "key", key}, {{"DISPLAY", name_}}, std::chrono::seconds(5));
  return pressed.status == 0;
}

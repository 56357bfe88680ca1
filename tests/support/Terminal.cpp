/*
 * Runs a program in a detached tmux session on a server socket of its own, named from the process
 * id and a counter, so no two terminals in the tests share a server. Each call, whether to start,
 * read the screen, send keys or stop, is a separate tmux run bounded at 10 s.
 */
#include "tests/support/Terminal.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "tests/support/Expect.h"
#include "tests/support/Programs.h"

namespace {

using namespace std::chrono_literals;

/// Long enough for any machine; only reached when the awaited text does not come.
constexpr auto kBound = 15s;

std::atomic<int> terminals{0};

}  // namespace

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string EnvCommand(const EnvironmentChanges& changes) {
  std::string command = "env ";
  for (const auto& [name, value] : changes)
    command += value ? name + "=" + ShellQuoted(*value) + " " : "-u " + name + " ";
  return command;
}

Terminal::Terminal(const std::string& tmux, const std::string& command, int columns, int lines)
    : tmux_(tmux), socket_("twinsweep-test-" + std::to_string(::getpid()) + "-" + std::to_string(terminals++)) {
  // started_ holds only when tmux new-session exits 0; the session is named run, which every later
  // call targets.
  started_ =
      Tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(lines), "-s", "run", command})
          .exitCode == 0;
}

Terminal::~Terminal() { Tmux({"kill-server"}); }

// -J joins wrapped lines, so text split at the right edge is still found.
std::string Terminal::Screen() const { return Tmux({"capture-pane", "-p", "-J", "-t", "run"}).out; }

bool Terminal::Shows(const std::string& text, size_t times) const {
  // Reads the screen again every 20 ms for up to 15 s until the text appears at least `times`
  // times.
  return PollUntil(kBound, [&] { return Occurrences(Screen(), text) >= times; });
}

void Terminal::Type(const std::vector<std::string>& keys) const {
  std::vector<std::string> arguments = {"send-keys", "-t", "run"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  Tmux(arguments);
}

ProcessResult Terminal::Tmux(std::vector<std::string> arguments) const {
  // -f /dev/null keeps any user tmux configuration out of the session.
  arguments.insert(arguments.begin(), {tmux_, "-L", socket_, "-f", "/dev/null"});
  return RunProcess({arguments, {}}, "", 10s);
}

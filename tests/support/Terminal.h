#pragma once
/// A real terminal for the program: a tmux server of the test's own, with one
/// window running one shell command.
#include <string>
#include <vector>

#include "tests/support/Environment.h"
#include "tests/support/Process.h"

/// `text` quoted for the shell.
std::string ShellQuoted(const std::string& text);

/// The start of a shell command that runs what follows it with `changes`
/// made to its environment ("env -u NAME NAME=value ").
std::string EnvCommand(const EnvironmentChanges& changes);

class Terminal {
 public:
  /// Starts `command` in a window of `columns` x `lines`; `tmux` is the
  /// program's path (FindProgram("tmux")).
  Terminal(const std::string& tmux, const std::string& command, int columns = 160, int lines = 50);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Started() const { return started_; }

  /// The screen's text, wrapped lines joined, trailing spaces kept.
  std::string Screen() const;

  /// Waits (a wide bound) until the screen shows `text` at least `times` times.
  bool Shows(const std::string& text, size_t times = 1) const;

  /// Types `keys`: tmux key names such as Enter, or literal text.
  void Type(const std::vector<std::string>& keys) const;

 private:
  ProcessResult Tmux(std::vector<std::string> arguments) const;

  std::string tmux_;
  std::string socket_;
  bool started_ = false;
};

#pragma once
/// Runs a program as a child process with its own environment, feeding its
/// standard input and collecting its standard output and error.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProcessOptions {
  std::vector<std::string> argv;  ///< argv[0] is the program's path.
  /// Variables to set (a value) or remove (nullopt) in the inherited environment.
  std::map<std::string, std::optional<std::string>> environment;
  /// When running as root, run the child as user and group 65534 (nobody),
  /// so that file permissions apply to it. The program runs from a copy in a
  /// temporary folder that nobody may enter, wherever the tests were built.
  bool dropRoot = false;
  /// Start the child in a process group of its own, as a shell starts a
  /// job, so that stop signals (Ctrl-Z) act on it even where the tests' own
  /// group has no terminal to come back to.
  bool ownProcessGroup = false;
  /// What the child's standard output is: the pipe the output is collected
  /// from, or one that cannot take what is written.
  enum class Output {
    Collected,
    Closed,      ///< no standard output at all
    Full,        ///< /dev/full: every write fails for want of room
    ReaderGone,  ///< a pipe whose reading end is closed
  };
  Output output = Output::Collected;
};

struct ProcessResult {
  int exitCode = -1;  ///< The exit status, or -1 when killed by a signal.
  int signal = 0;     ///< The signal that ended it, or 0.
  bool timedOut = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  ///< Kills the child if it still runs.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Write(const std::string& text);
  void CloseInput();
  /// Waits until the output so far satisfies `ready`; false on timeout or
  /// when the child ends first.
  bool WaitForOutput(const std::function<bool(const std::string&)>& ready,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Waits for the child to end; kills it after `timeout`.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Kill(int signal);
  pid_t Pid() const { return pid_; }
  const std::string& OutputSoFar() const { return out_; }

 private:
  bool Pump(int timeoutMs);  ///< Reads what is available; false once both pipes are closed.

  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

/// Runs to completion with `input` on standard input.
ProcessResult RunProcess(const ProcessOptions& options, const std::string& input,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// True when a child started with dropRoot runs without root's powers over
/// files, from the copy that dropRoot makes (always true when the tests do
/// not run as root).
bool FilePermissionsApply();

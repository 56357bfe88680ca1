#pragma once
/// Programs the tests start: a child process with a chosen environment and
/// standard streams, waited for within a bound, killed if it outlives its
/// owner.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

/// Changes to the test's own environment: a value sets a variable, nullopt
/// removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct ChildOptions {
  std::vector<std::string> argv;
  EnvironmentChanges environment;
  std::string input = "/dev/null";
  std::string output = "/dev/null";  ///< file for standard output
  std::string errors = "/dev/null";  ///< file for standard error
};

class ChildProcess {
 public:
  /// Starts the program; throws std::runtime_error when it cannot.
  explicit ChildProcess(const ChildOptions& options);
  /// Kills the child if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The exit status once the child has ended (128 + the signal number when
  /// a signal ended it), or nullopt while it still runs after `bound`.
  std::optional<int> WaitFor(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// What a command that ran to its end printed.
struct CommandResult {
  std::optional<int> status;  ///< nullopt when it was killed at the bound
  std::string output;
  std::string errors;
};

/// Runs a short command with the test's environment plus `environment`,
/// standard input /dev/null, killing it after `bound`.
CommandResult RunCommand(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {},
                         std::chrono::milliseconds bound = std::chrono::seconds(10));

/// The full path of `program` found on PATH, or empty.
std::string FindOnPath(const std::string& program);

/// Polls `condition` every few milliseconds until it holds or `bound` passes;
/// returns whether it held.
template <typename Condition>
bool PollUntil(std::chrono::milliseconds bound, Condition condition);

/// The file's whole contents, or empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

#include <thread>

template <typename Condition>
bool PollUntil(std::chrono::milliseconds bound, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

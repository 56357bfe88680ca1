/*
 * Starts programs for the tests with posix_spawnp. Each child gets its standard streams opened
 * from files, the test's environment with changes applied, and a process group of its own. WaitFor
 * polls waitpid without blocking until the child ends or the bound passes, and keeps the status it
 * finds. The destructor kills and reaps a child whose status was never seen. RunCommand joins
 * these: it sends output and errors to files in a temporary folder, waits, ends the ChildProcess
 * and only then reads both files.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/TempFolder.h"

extern char** environ;

namespace {

// Copies environ into a map, so entries come out sorted by name; an entry without '=' is dropped.
// For example, PATH=/bin with changes {HOME:"/h", PATH:nullopt} gives ["HOME=/h"].
std::vector<std::string> Environment(const EnvironmentChanges& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into `texts`, which must outlive them and stay unchanged. The trailing null
// ends the array as argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A signal-ended child maps above 128, e.g. SIGKILL (9) gives 137; a normal exit gives its exit
// code.
int StatusOf(int raw) { return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw); }

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A process group of its own, so that a kill reaches nothing of the test's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group id 0 makes the child's pid its group id, which the destructor's kill of -pid_ relies on.
  posix_spawnattr_setpgroup(&attributes, 0);

  // Copies are needed because Pointers needs mutable strings that live until the spawn.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = Environment(options.environment);
  const std::vector<char*> argvPointers = Pointers(argv);
  const std::vector<char*> environmentPointers = Pointers(environment);
  const int error = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, argvPointers.data(),
                                   environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Actions and attributes are destroyed before the throw, so a failed start leaks neither.
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
  // A status means WaitFor has already reaped the child.
  if (status_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // After the group and the child are killed, blocks until the child is reaped, retrying when a
  // signal interrupts waitpid.
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds bound) {
  if (status_) return status_;
  PollUntil(bound, [&] {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) status_ = StatusOf(raw);
    // Polling stops once a status is known or waitpid fails for a reason other than EINTR; in that
    // case the status stays nullopt.
    return status_.has_value() || (done < 0 && errno != EINTR);
  });
  return status_;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                         std::chrono::milliseconds bound) {
  const TempFolder folder;
  const std::string output = (folder.Path() / "out").string();
  const std::string errors = (folder.Path() / "err").string();
  CommandResult result;
  {
    // The inner scope ends the child before the files are read. A child still running at the bound
    // is killed there, and its status stays nullopt.
    ChildProcess child({argv, environment, "/dev/null", output, errors});
    result.status = child.WaitFor(bound);
  }
  result.output = ReadWholeFile(output);
  result.errors = ReadWholeFile(errors);
  return result;
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // With PATH unset, /usr/bin and /bin are searched.
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty PATH entry, as in "a::b", stands for the current folder.
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A file that cannot be opened leaves the stream empty, so the result is empty.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

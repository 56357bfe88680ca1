/*
 * Starts a program as a child process with three pipes for its standard input, output and error,
 * and an environment built from the parent's with the options' changes applied; when asked and
 * running as root, it runs a copy of the program as user nobody. Pump polls the two reading ends
 * and appends what arrives to out_ and err_, closing each end at end of file or on error.
 * WaitForOutput and Wait loop over Pump, so the child's output is drained while they wait. Wait
 * reaps the child and sets pid_ to -1, after which Kill and the destructor send no signal;
 * otherwise the destructor kills and reaps it.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "tests/support/TempDir.h"

extern char** environ;

namespace {

// Closes only a valid descriptor and always resets it to -1, so CloseInput followed by the
// destructor closes nothing twice.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

/// A copy of `program` that user nobody may run: the build tree may lie in a
/// folder only root may enter (root's home, say). One copy per program, in a
/// temporary folder open to all, kept until the tests end.
std::string CopyForOtherUsers(const std::string& program) {
  // Function statics live until the program exits, when the TempDir destructor removes every copy;
  // each program is copied once and later calls return the same path.
  static std::unique_ptr<TempDir> folder;
  static std::map<std::string, std::string> copies;
  if (const auto found = copies.find(program); found != copies.end()) return found->second;
  if (!folder) folder = std::make_unique<TempDir>();
  // Each copy gets its own numbered subfolder, from the count of copies so far, so /a/tool and
  // /b/tool become 0/tool and 1/tool and neither overwrites the other.
  const std::filesystem::path copy =
      folder->Path() / std::to_string(copies.size()) / std::filesystem::path(program).filename();
  std::filesystem::create_directories(copy.parent_path());
  // Mode 755 lets other users enter the subfolder and run the copy, which gets the same mode
  // below.
  std::filesystem::permissions(copy.parent_path(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return copies[program] = copy.string();
}

}  // namespace

// The pipes are close-on-exec; dup2 clears that flag on descriptors 0, 1 and 2 in the child, so
// only those survive execve.
Process::Process(const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  // A map holds one value per name: the inherited variables first, then the options' settings and
  // removals over them; inherited entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  // envp and argv point into the buffers of envStrings and args, which must not change until
  // execve.
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // When the tests do not run as root, dropRoot is ignored and the child runs as the current user.
  const bool drop = options.dropRoot && ::geteuid() == 0;
  std::vector<std::string> args = options.argv;
  if (drop && !args.empty()) args[0] = CopyForOtherUsers(args[0]);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // For ReaderGone the reading end is closed at once, so every write the child makes to its
  // standard output finds no reader.
  int goneReader[2] = {-1, -1};
  if (options.output == ProcessOptions::Output::ReaderGone) {
    if (::pipe2(goneReader, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    ::close(goneReader[0]);
  }

  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored before fork, so a write to a child that closed its input fails in Write
  // instead of ending the tests; the child restores the default before execve, since an ignored
  // signal stays ignored across exec.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    // In every case but Collected the child has no copy of out[1], and the parent closes its own
    // below, so Pump sees end of file on that pipe at once.
    switch (options.output) {
      case ProcessOptions::Output::Collected: ::dup2(out[1], 1); break;
      case ProcessOptions::Output::Closed: ::close(1); break;
      case ProcessOptions::Output::Full: {
        const int full = ::open("/dev/full", O_WRONLY);
        // The exit codes tell the steps apart: 125 when /dev/full cannot be set up, 126 when
        // dropping root fails, 127 when execve fails; Wait reports them as the exit code.
        if (full < 0 || ::dup2(full, 1) < 0) _exit(125);
        break;
      }
      case ProcessOptions::Output::ReaderGone: ::dup2(goneReader[1], 1); break;
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (options.ownProcessGroup) ::setpgid(0, 0);
    // Groups and group id are changed while still root, before setuid, since the process cannot
    // change them afterwards.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closes the child's ends so the reading ends see end of file once the child and
  // anything holding its descriptors exit.
  if (goneReader[1] >= 0) ::close(goneReader[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseFd(in_);
  CloseFd(outFd_);
  CloseFd(errFd_);
}

// Loops because write may take only part of the text and retries after EINTR; on any other failure
// the rest is dropped without a report.
void Process::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child stopped reading
    done += static_cast<size_t>(n);
  }
}

void Process::CloseInput() { CloseFd(in_); }

// Reads at most 4096 bytes from each ready pipe per call; a poll timeout or error still returns
// true, so only two closed pipes end the callers' loops.
bool Process::Pump(int timeoutMs) {
  pollfd fds[2];
  int count = 0;
  if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
  if (count == 0) return false;
  if (::poll(fds, static_cast<nfds_t>(count), timeoutMs) <= 0) return true;
  for (int i = 0; i < count; ++i) {
    // POLLHUP and POLLERR lead to a read that returns 0 or fails, which closes that pipe.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    const bool isOut = fds[i].fd == outFd_;
    if (n > 0) {
      (isOut ? out_ : err_).append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(isOut ? outFd_ : errFd_);
    }
  }
  return true;
}

// Only standard output is tested by ready; when both pipes close before it holds, one last check
// decides on what arrived.
bool Process::WaitForOutput(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready(out_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!Pump(50)) return ready(out_);
  }
  return true;
}

// Drains output until both pipes close, sending SIGKILL at the deadline; waitpid then reaps the
// child, and pid_ becomes -1.
ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Pump(50)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Collects what is still in the pipes without waiting, until both are closed.
  while (Pump(0)) {
  }
  // Only one of the two is set: a normal exit leaves signal at 0, and a timeout kill gives
  // exitCode -1, signal 9 and timedOut true.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = out_;
  result.err = err_;
  return result;
}

void Process::Kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// All input is written and standard input closed before any output is read.
ProcessResult RunProcess(const ProcessOptions& options, const std::string& input, std::chrono::milliseconds timeout) {
  Process process(options);
  process.Write(input);
  process.CloseInput();
  return process.Wait(timeout);
}

// As root, a dropped run of /bin/true must exit 0: a failed drop gives 126 and a failed exec 127,
// and a copy that cannot be made throws from CopyForOtherUsers.
bool FilePermissionsApply() {
  if (::geteuid() != 0) return true;
  // A root child that drops to nobody is bound by permissions, unless the
  // drop itself is not allowed here.
  ProcessOptions options;
  options.argv = {"/bin/true"};
  options.dropRoot = true;
  try {
    return RunProcess(options, "").exitCode == 0;
  } catch (const std::exception&) {
    return false;  // no copy could be made
  }
}

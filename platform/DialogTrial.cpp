#include "platform/DialogTrial.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

/// The ends of a pipe, closed on scope exit unless taken.
struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  static int Take(int& fd) {
    const int taken = fd;
    fd = -1;
    return taken;
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

/// The child's whole life: start Qt's platform, which aborts the process
/// when it cannot; say so when it has; hold on until released.
[[noreturn]] void TryQtInChild(int errors, int started, int release) {
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0) {
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(nothing, STDOUT_FILENO);
  }
  ::dup2(errors, STDERR_FILENO);
  int argc = 1;
  char name[] = "twinsweep";
  char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);
  const char yes = 'y';
  if (::write(started, &yes, 1) != 1) ::_exit(1);
  char ignored;
  while (::read(release, &ignored, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);  // nothing of the parent's is to be flushed or destroyed here
}

/// What Qt said of its failed start, on one line: its messages up to its
/// closing advice, without those that only follow from the others.
Text Cause(const Text& output) {
  Text cause;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == Text::npos) end = output.size();
    Text line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("This application failed to start", 0) == 0) break;
    if (line.empty() || line.rfind("QStandardPaths:", 0) == 0 || line.find("even though it was found") != Text::npos)
      continue;
    cause += (cause.empty() ? "" : "; ") + line;
  }
  return cause;
}

Text ErrnoText(const char* what) { return Text(what) + ": " + std::strerror(errno); }

/// Reaps `child`, killing it first if it has not ended by `deadline`.
int Reap(pid_t child, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return status;
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

DialogTrial::DialogTrial(std::chrono::milliseconds bound) {
  Pipe errors, started, release;
  if (!errors.Open() || !started.Open() || !release.Open()) {
    problem_ = ErrnoText("cannot make pipes to try Qt");
    return;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    problem_ = ErrnoText("cannot start a process to try Qt");
    return;
  }
  if (child == 0) {
    // The child keeps only its own ends, so that it sees the release when the parent closes or dies.
    ::close(errors.read);
    ::close(started.read);
    ::close(release.write);
    TryQtInChild(errors.write, started.write, release.read);
  }
  ::close(Pipe::Take(errors.write));
  ::close(Pipe::Take(started.write));
  ::close(Pipe::Take(release.read));

  // Gather what the child says until it has started, has ended, or the bound passes.
  const Clock::time_point deadline = Clock::now() + bound;
  Text output;
  bool ok = false;
  bool ended = false;
  while (!ok && !ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd watch[2] = {{started.read, POLLIN, 0}, {errors.read, POLLIN, 0}};
    if (::poll(watch, 2, static_cast<int>(left.count())) <= 0) continue;
    char buffer[1024];
    if (watch[0].revents) {
      const ssize_t got = ::read(started.read, buffer, 1);
      if (got > 0) ok = true;
      if (got == 0) ended = true;  // gone without saying it started
    }
    if (watch[1].revents) {
      const ssize_t got = ::read(errors.read, buffer, sizeof buffer);
      if (got > 0 && output.size() < 16384) output.append(buffer, static_cast<size_t>(got));
    }
  }
  if (ok) {
    child_ = child;
    release_ = Pipe::Take(release.write);
    errors_ = Pipe::Take(errors.read);
    return;
  }
  if (!ended) {
    const long long seconds = (bound.count() + 999) / 1000;
    problem_ = "Qt did not start on the display within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    Reap(child, Clock::now());
    return;
  }
  // The child has ended: take the rest of what it said, up to its end of file.
  const Clock::time_point drained = Clock::now() + std::chrono::seconds(2);
  while (output.size() < 16384) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drained - Clock::now());
    pollfd watch{errors.read, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[1024];
    const ssize_t got = ::read(errors.read, buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  const int status = Reap(child, Clock::now() + std::chrono::seconds(2));
  if (const Text said = Cause(output); !said.empty()) {
    problem_ = said;
  } else if (WIFSIGNALED(status)) {
    problem_ = "Qt's start ended with signal " + std::to_string(WTERMSIG(status));
  } else {
    problem_ = "Qt's start ended with status " + std::to_string(WEXITSTATUS(status));
  }
}

DialogTrial::~DialogTrial() {
  if (release_ >= 0) ::close(release_);
  if (child_ > 0) Reap(child_, Clock::now() + std::chrono::seconds(2));
  if (errors_ >= 0) ::close(errors_);
}

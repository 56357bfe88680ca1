#include "platform/DialogProbe.h"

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

/// Closes a file descriptor on scope exit.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

/// The child's whole life: start Qt's platform, which ends the process with
/// an abort when it cannot, and leave at once when it can.
[[noreturn]] void TryQtInChild(int errorPipe) {
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0) {
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(nothing, STDOUT_FILENO);
  }
  ::dup2(errorPipe, STDERR_FILENO);
  int argc = 1;
  char name[] = "twinsweep";
  char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);
  ::_exit(0);  // nothing of the parent's is to be flushed or destroyed here
}

/// The line of Qt's output that names what it could not reach: the first from
/// its platform layer (qt.qpa.*), else the first that is not blank.
Text Cause(const Text& output) {
  Text first;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == Text::npos) end = output.size();
    Text line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("qt.qpa.", 0) == 0) return line;
    if (first.empty()) first = line;
    start = end + 1;
  }
  return first;
}

Text ErrnoText(const char* what) { return Text(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<Text> WhyDialogsCannotStart(std::chrono::milliseconds bound) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoText("cannot make a pipe to try Qt");
  Descriptor reader(fds[0]);
  Descriptor writer(fds[1]);

  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return ErrnoText("cannot start a process to try Qt");
  if (child == 0) TryQtInChild(writer.fd);
  writer.Close();

  // Read what the child says until it ends or the bound passes.
  const Clock::time_point deadline = Clock::now() + bound;
  Text output;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd watch{reader.fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(reader.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child has ended (or closed its error output)
    if (output.size() < 16384) output.append(buffer, static_cast<size_t>(got));
  }

  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return ErrnoText("cannot learn how the Qt trial ended");
    if (timedOut || Clock::now() >= deadline) {
      timedOut = true;
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (timedOut) {
    const long long seconds = (bound.count() + 999) / 1000;
    return "Qt did not start on the display within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const Text said = Cause(output);
  if (!said.empty()) return said;
  if (WIFSIGNALED(status)) return "Qt's start ended with signal " + std::to_string(WTERMSIG(status));
  return "Qt's start ended with status " + std::to_string(WEXITSTATUS(status));
}

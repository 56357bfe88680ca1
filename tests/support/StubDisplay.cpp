/*
 * Listens on a socket chosen by one of three factory functions, then a server thread accepts
 * connections until the destructor writes a byte to the stop pipe. In Silent manner each accepted
 * connection stays open in held_ until destruction; in RefuseX manner the thread reads the
 * client's first byte, sends an X connection refusal and closes. Only the server thread touches
 * held_ until the destructor joins it, and accepted_ is atomic because tests read it from their
 * own thread.
 */
#include "tests/support/StubDisplay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

/// A listening socket bound to `address`, or -1 when the address is taken.
int Listen(int family, const sockaddr* address, socklen_t length) {
  // An address in use returns -1 so the callers try the next display number; any other failure
  // throws.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  if (::bind(fd, address, length) == 0 && ::listen(fd, 16) == 0) return fd;
  const int why = errno;
  ::close(fd);
  if (why == EADDRINUSE) return -1;
  throw std::runtime_error(std::string("cannot listen on a socket: ") + std::strerror(why));
}

/// A unix socket address at `path`; abstract (Linux's namespace apart from
/// the file system) when `abstract`.
socklen_t UnixAddress(sockaddr_un& address, const std::string& path, bool abstract) {
  // The zeroed address gives an abstract name its leading zero byte; an abstract length leaves out
  // the terminator, a file path's length counts it, so abstract "/tmp/.X11-unix/X900" (19
  // characters) takes offsetof(sun_path) + 20.
  address = {};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  // The test is >= so the terminator or the leading zero byte still fits.
  if (path.size() + offset >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
}

/// Answers the X connection setup on `fd` with a refusal, in the byte order
/// the client asked for.
void RefuseX(int fd) {
  pollfd watch{fd, POLLIN, 0};
  unsigned char order = 0;
  // Waits up to 5 s for the byte-order byte, 'l' for little-endian and anything else taken as
  // big-endian, and reads only that byte; with nothing sent it answers nothing.
  if (::poll(&watch, 1, 5000) <= 0 || ::read(fd, &order, 1) != 1) return;
  static const char reason[] = "No protocol specified\n";
  const size_t length = sizeof reason - 1;
  // The 22-byte reason pads to 24, so the length field holds 6 units of four bytes and 8 + 24 = 32
  // bytes are written, the padding being zeros from the cleared reply.
  const size_t padded = (length + 3) / 4 * 4;
  const bool little = order == 'l';
  // Writes a 16-bit value in the client's byte order.
  auto put16 = [little](unsigned char* at, unsigned value) {
    at[little ? 0 : 1] = static_cast<unsigned char>(value & 0xff);
    at[little ? 1 : 0] = static_cast<unsigned char>(value >> 8);
  };
  unsigned char reply[8 + 64] = {};
  reply[0] = 0;  // failed
  reply[1] = static_cast<unsigned char>(length);
  put16(reply + 2, 11);  // protocol 11.0
  put16(reply + 4, 0);
  put16(reply + 6, static_cast<unsigned>(padded / 4));
  std::memcpy(reply + 8, reason, length);
  const ssize_t written = ::write(fd, reply, 8 + padded);
  (void)written;  // a client that went already needs no answer
}

}  // namespace

std::unique_ptr<StubDisplay> StubDisplay::XOverTcp(Manner manner) {
  // Display numbers 100 to 999 map to loopback ports 6100 to 6999; the first that binds wins.
  for (int number = 100; number < 1000; ++number) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = Listen(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (fd >= 0)
      return std::unique_ptr<StubDisplay>(new StubDisplay(fd, "127.0.0.1:" + std::to_string(number), manner));
  }
  throw std::runtime_error("no free TCP port for a stub X display between 6100 and 6999");
}

std::unique_ptr<StubDisplay> StubDisplay::XLocal(Manner manner) {
  for (int number = 900; number < 2000; ++number) {
    const std::string n = std::to_string(number);
    // Numbers with a socket file or lock file are skipped; an abstract name another process holds
    // still fails to bind and moves on to the next number.
    if (std::filesystem::exists("/tmp/.X11-unix/X" + n) || std::filesystem::exists("/tmp/.X" + n + "-lock")) continue;
    sockaddr_un address;
    const socklen_t length = UnixAddress(address, "/tmp/.X11-unix/X" + n, true);
    const int fd = Listen(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
    if (fd >= 0) return std::unique_ptr<StubDisplay>(new StubDisplay(fd, ":" + n, manner));
  }
  throw std::runtime_error("no free local X display number for a stub between 900 and 1999");
}

std::unique_ptr<StubDisplay> StubDisplay::AtPath(const std::filesystem::path& path, Manner manner) {
  sockaddr_un address;
  // A file-system socket: any file already at the path makes bind fail with EADDRINUSE, reported
  // as taken.
  const socklen_t length = UnixAddress(address, path.string(), false);
  const int fd = Listen(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
  if (fd < 0) throw std::runtime_error("the socket " + path.string() + " is taken");
  return std::unique_ptr<StubDisplay>(new StubDisplay(fd, path.filename().string(), manner));
}

StubDisplay::StubDisplay(int listening, std::string name, Manner manner)
    : listening_(listening), name_(std::move(name)), manner_(manner) {
  // A throwing constructor runs no destructor, so the listening socket is closed here; the thread
  // starts last, once both descriptors it polls exist.
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ::close(listening_);
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  server_ = std::thread([this] { Serve(); });
}

// The byte wakes the poll in Serve, which returns; joining before closing means the thread never
// polls a closed descriptor or changes held_ while it is closed.
StubDisplay::~StubDisplay() {
  const char stop = 's';
  const ssize_t written = ::write(stop_[1], &stop, 1);
  (void)written;
  server_.join();
  for (const int fd : held_) ::close(fd);
  ::close(listening_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void StubDisplay::Serve() {
  for (;;) {
    pollfd watch[2] = {{stop_[0], POLLIN, 0}, {listening_, POLLIN, 0}};
    // No timeout: the thread waits only for the stop byte or a connection, retries after a signal,
    // and ends on any other poll error.
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked first, so connections waiting when the byte arrives are left unaccepted.
    if (watch[0].revents != 0) return;
    if ((watch[1].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    // A connection that cannot be accepted is not counted.
    if (connection < 0) continue;
    ++accepted_;
    if (manner_ == Manner::Silent) {
      held_.push_back(connection);
    } else {
      RefuseX(connection);
      ::close(connection);
    }
  }
}

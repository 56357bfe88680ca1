// A TCP relay that holds every chunk it receives for a fixed delay before it
// passes it on, in each direction: a stand-in for a server on another
// machine, where the kernel has no netem queueing discipline to add one.
//
//   twinsweep-delay-relay LISTEN_PORT TARGET_PORT DELAY_MS [SECONDS]
//
// Listens on 127.0.0.1:LISTEN_PORT and relays each connection to
// 127.0.0.1:TARGET_PORT. Only loopback is ever used. It ends by itself after
// SECONDS (default 3600), or on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

/// One direction of a relayed connection: what was read from `from` and
/// waits to be written to `to`, each chunk with the moment it may go.
struct Direction {
  int from = -1;
  int to = -1;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    size_t written = 0;
  };
  std::deque<Chunk> waiting;
  bool readEnded = false;  ///< `from` said it sends no more.
  bool shutDown = false;   ///< `to` was told so, after the last chunk.
};

struct Pair {
  Direction up;    ///< client to server
  Direction down;  ///< server to client
  bool broken = false;
};

int Loopback(int port, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  if (listening) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
      close(fd);
      return -1;
    }
  } else {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

/// Reads what `d.from` has, to be passed on `delay` from now.
void ReadSome(Direction& d, Clock::duration delay, bool& broken) {
  char buffer[65536];
  const ssize_t n = read(d.from, buffer, sizeof buffer);
  if (n > 0) {
    d.waiting.push_back({Clock::now() + delay, std::string(buffer, static_cast<size_t>(n)), 0});
  } else if (n == 0) {
    d.readEnded = true;
  } else if (errno != EAGAIN && errno != EINTR) {
    broken = true;
  }
}

/// Writes the chunks that are due.
void WriteDue(Direction& d, bool& broken) {
  const auto now = Clock::now();
  while (!d.waiting.empty() && d.waiting.front().due <= now) {
    Direction::Chunk& chunk = d.waiting.front();
    const ssize_t n = write(d.to, chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) broken = true;
      return;
    }
    chunk.written += static_cast<size_t>(n);
    if (chunk.written < chunk.bytes.size()) return;
    d.waiting.pop_front();
  }
  if (d.readEnded && d.waiting.empty() && !d.shutDown) {
    shutdown(d.to, SHUT_WR);
    d.shutDown = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT DELAY_MS [SECONDS]\n", argv[0]);
    return 2;
  }
  const int listenPort = std::atoi(argv[1]);
  const int targetPort = std::atoi(argv[2]);
  const auto delay = std::chrono::microseconds(static_cast<long>(std::atof(argv[3]) * 1000));
  const auto end = Clock::now() + std::chrono::seconds(argc == 5 ? std::atoi(argv[4]) : 3600);
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  std::signal(SIGPIPE, SIG_IGN);

  const int listener = Loopback(listenPort, true);
  if (listener < 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d: %s\n", argv[0], listenPort, std::strerror(errno));
    return 1;
  }
  std::list<Pair> pairs;
  while (!stopping && Clock::now() < end) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<Direction*> owners{nullptr};
    auto wake = Clock::now() + std::chrono::milliseconds(200);
    for (Pair& pair : pairs) {
      for (Direction* d : {&pair.up, &pair.down}) {
        if (!d->readEnded) {
          fds.push_back({d->from, POLLIN, 0});
          owners.push_back(d);
        }
        if (d->waiting.empty()) continue;
        if (d->waiting.front().due <= Clock::now()) {
          // Due, but the last write would have blocked: wait until it may go.
          fds.push_back({d->to, POLLOUT, 0});
          owners.push_back(nullptr);
        } else if (d->waiting.front().due < wake) {
          wake = d->waiting.front().due;
        }
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(wake - Clock::now()).count();
    // poll counts in milliseconds; a shorter wait spins with a timeout of 0.
    if (poll(fds.data(), fds.size(), wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000)) < 0 && errno != EINTR)
      break;
    if (fds[0].revents & POLLIN) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = Loopback(targetPort, false);
        if (server < 0) {
          close(client);
        } else {
          const int one = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          Pair& pair = pairs.emplace_back();
          pair.up.from = pair.down.to = client;
          pair.up.to = pair.down.from = server;
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (owners[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        bool broken = false;
        ReadSome(*owners[i], delay, broken);
        if (broken) owners[i]->readEnded = true;
      }
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      WriteDue(it->up, it->broken);
      WriteDue(it->down, it->broken);
      const bool done = it->up.shutDown && it->down.shutDown;
      if (it->broken || done) {
        close(it->up.from);
        close(it->up.to);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Pair& pair : pairs) {
    close(pair.up.from);
    close(pair.up.to);
  }
  close(listener);
  return 0;
}

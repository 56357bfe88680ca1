#pragma once
/// A stand-in for a display server: a listening socket that accepts every
/// connection, then either never says a word (as a stale forwarded display
/// or a stopped compositor does) or refuses the client as an X server
/// refuses one without the right cookie.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class StubDisplay {
 public:
  enum class Manner {
    Silent,   ///< accepts, reads nothing, writes nothing, keeps the connection open
    RefuseX,  ///< answers X's connection setup with a refusal, then closes
  };

  /// An X display over TCP on 127.0.0.1 (display N listens on port 6000+N),
  /// at the first free N from 100; Name() is "127.0.0.1:N".
  static std::unique_ptr<StubDisplay> XOverTcp(Manner manner);
  /// A local X display, on the abstract socket "/tmp/.X11-unix/XN" where
  /// libxcb looks first for ":N", at the first N from 900 that no server on
  /// this machine uses; Name() is ":N".
  static std::unique_ptr<StubDisplay> XLocal(Manner manner);
  /// A unix socket at `path` (a Wayland display's socket, say); Name() is
  /// the path's last part.
  static std::unique_ptr<StubDisplay> AtPath(const std::filesystem::path& path, Manner manner);

  /// Stops listening and closes every connection.
  ~StubDisplay();
  StubDisplay(const StubDisplay&) = delete;
  StubDisplay& operator=(const StubDisplay&) = delete;

  const std::string& Name() const { return name_; }
  /// How many connections it has accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  StubDisplay(int listening, std::string name, Manner manner);
  void Serve();

  int listening_;
  int stop_[2] = {-1, -1};
  std::string name_;
  Manner manner_;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread server_;
};

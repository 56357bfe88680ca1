#include "platform/DisplayCheck.h"

#include <poll.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

enum class Answer {
  Answered,
  Failed,  ///< no server there, access refused, connection closed: Qt will say why
  Silent,  ///< no answer by the deadline
};

/// Asks the X server `name` (a DISPLAY value) through libxcb exactly as Qt's
/// xcb platform will connect (the same parsing of the name, the same socket,
/// the same Xauthority cookie), then makes one round trip so that a server
/// that answers the setup but no request does not pass.
///
/// libxcb offers no bound: xcb_connect, and xcb_connect_to_fd too, wait for
/// the server's setup reply in poll() without a timeout and wait again when
/// a signal interrupts it, and a TCP connect to a host gone from the network
/// waits minutes in connect(). So this runs on a thread of its own, which the
/// start stops waiting for at the deadline and leaves behind (see Asking).
Answer AskX(const std::string& name) {
  xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
  Answer answer = Answer::Failed;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    if (reply) answer = Answer::Answered;
    std::free(reply);
  }
  xcb_disconnect(connection);
  return answer;
}

void Synced(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener = {Synced};

/// Asks the Wayland compositor `name` (a WAYLAND_DISPLAY value) through
/// libwayland-client: connects as Qt's wayland platform will, and waits for
/// the answer to a sync request until `deadline`, in poll() on the
/// connection's socket. Only the connect itself is not bounded here (a unix
/// socket whose listener never accepts and whose backlog is full).
Answer AskWayland(const std::string& name, Clock::time_point deadline) {
  wl_display* display = wl_display_connect(name.c_str());
  if (!display) return Answer::Failed;
  bool synced = false;
  wl_callback* callback = wl_display_sync(display);
  Answer answer = Answer::Failed;
  if (callback && wl_callback_add_listener(callback, &kSyncListener, &synced) == 0) {
    const int fd = wl_display_get_fd(display);
    for (;;) {
      if (wl_display_dispatch_pending(display) < 0) break;
      if (synced) {
        answer = Answer::Answered;
        break;
      }
      if (wl_display_prepare_read(display) != 0) continue;  // events came meanwhile: dispatch them first
      short events = POLLIN;
      if (wl_display_flush(display) < 0) {
        if (errno != EAGAIN) {
          wl_display_cancel_read(display);
          break;
        }
        events |= POLLOUT;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd watch{fd, events, 0};
      const int ready = left > 0 ? ::poll(&watch, 1, static_cast<int>(left)) : 0;
      if (ready == 0) {
        wl_display_cancel_read(display);
        answer = Answer::Silent;
        break;
      }
      if (ready < 0 || (watch.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        wl_display_cancel_read(display);
        if (ready < 0 && errno != EINTR) break;
        continue;  // interrupted, or room to write the request: go on
      }
      if (wl_display_read_events(display) < 0) break;  // closed, or a protocol error
    }
  }
  if (callback) wl_callback_destroy(callback);
  wl_display_disconnect(display);
  return answer;
}

/// One display asked on a thread of its own, so that the displays are asked
/// at once and no client library can hold the start past the deadline.
///
/// A thread still asking at the deadline is left behind (detached): it owns
/// all it touches (its copy of the display's name, and the state it shares
/// with this object through a shared pointer), never touches Qt or the rest
/// of the program, and ends by itself once its display answers or closes the
/// connection, or with the process. That costs one blocked thread and one
/// socket per silent display, once each time the program runs (its message box is chosen
/// once); a check made by hand over a socket of the program's own, which
/// could be cut at the deadline, would have to redo libxcb's reading of
/// DISPLAY and its Xauthority lookup, and could then disagree with Qt's.
class Asking {
 public:
  explicit Asking(std::function<Answer()> ask) : state_(std::make_shared<State>()) {
    try {
      thread_ = std::thread([state = state_, ask = std::move(ask)] {
        const Answer answer = ask();
        const std::lock_guard lock(state->mutex);
        state->answer = answer;
        state->done.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the display is left to Qt, as if it had refused.
      state_->answer = Answer::Failed;
    }
  }
  ~Asking() {
    if (thread_.joinable()) thread_.detach();
  }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;

  /// The answer, or Silent when none came by `deadline`.
  Answer Until(Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    const bool came = state_->done.wait_until(lock, deadline, [&] { return state_->answer.has_value(); });
    const Answer answer = came ? *state_->answer : Answer::Silent;
    lock.unlock();
    if (came && thread_.joinable()) thread_.join();
    return answer;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// The platform's name in an entry of Qt's list, without its options.
Text PlatformName(const Text& entry) { return entry.substr(0, entry.find(':')); }
bool ConnectsToX(const Text& entry) { return PlatformName(entry) == "xcb"; }
bool ConnectsToWayland(const Text& entry) { return StartsWith(PlatformName(entry), "wayland"); }

std::vector<Text> Entries(const Text& platforms) {
  std::vector<Text> entries;
  size_t start = 0;
  while (start <= platforms.size()) {
    size_t end = platforms.find(';', start);
    if (end == Text::npos) end = platforms.size();
    if (end > start) entries.push_back(platforms.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

}  // namespace

CheckedPlatforms CheckDisplays(const Text& platforms, const Text& display, const Text& waylandDisplay,
                               std::chrono::milliseconds bound) {
  const std::vector<Text> entries = Entries(platforms);
  const auto any = [&](bool (*connects)(const Text&)) {
    for (const Text& entry : entries)
      if (connects(entry)) return true;
    return false;
  };
  const Clock::time_point deadline = Clock::now() + bound;
  std::optional<Asking> x, wayland;
  if (!display.empty() && any(ConnectsToX)) x.emplace([name = display] { return AskX(name); });
  if (!waylandDisplay.empty() && any(ConnectsToWayland))
    wayland.emplace([name = waylandDisplay, deadline] { return AskWayland(name, deadline); });
  const bool xSilent = x && x->Until(deadline) == Answer::Silent;
  const bool waylandSilent = wayland && wayland->Until(deadline) == Answer::Silent;

  CheckedPlatforms checked;
  for (const Text& entry : entries) {
    if ((xSilent && ConnectsToX(entry)) || (waylandSilent && ConnectsToWayland(entry))) continue;
    checked.platforms += (checked.platforms.empty() ? "" : ";") + entry;
  }
  if (xSilent) checked.silent.push_back("display " + display);
  if (waylandSilent) checked.silent.push_back("Wayland display " + waylandDisplay);
  return checked;
}

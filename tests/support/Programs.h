#pragma once
/// Outside programs the tests drive (Xvfb, xdotool, tmux): where they are
/// installed, and waiting on what they show.
#include <chrono>
#include <string>
#include <thread>

/// The full path of `name` found on PATH, or empty when it is not installed.
std::string FindProgram(const std::string& name);

/// Checks `condition` every 20 ms until it holds or `bound` has passed;
/// returns whether it held.
template <typename Condition>
bool PollUntil(std::chrono::milliseconds bound, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

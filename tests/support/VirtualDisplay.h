#pragma once
/// An X server of the test's own (Xvfb) on a display number it picks itself,
/// and the xdotool commands that find and answer windows on it.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class VirtualDisplay {
 public:
  /// Starts Xvfb and waits, within a bound, until it serves. On failure
  /// Name() is empty and Problem() says why.
  VirtualDisplay();
  /// Ends the server.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  /// The DISPLAY value, such as ":3".
  const std::string& Name() const { return name_; }
  const std::string& Problem() const { return problem_; }

  /// The ids of the mapped windows whose title is exactly `title`.
  std::vector<std::string> VisibleWindows(const std::string& title) const;

  /// Waits up to `bound` for a mapped window titled `title` other than
  /// `previous`; returns its id, or empty when none came.
  std::string WaitForWindow(const std::string& title, const std::string& previous,
                            std::chrono::milliseconds bound) const;

  /// Gives `window` the keyboard focus and types `key` (an X key name such as
  /// Return or Escape). False when xdotool failed.
  bool PressKey(const std::string& window, const std::string& key) const;

 private:
  pid_t server_ = -1;
  std::string xdotool_;
  std::string name_;
  std::string problem_;
};

/// A test suite whose tests share one virtual display, started before the
/// first of them; each test skips, saying why, where it could not start.
class VirtualDisplaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!display_->Problem().empty()) GTEST_SKIP() << "no virtual display for the dialogs: " << display_->Problem();
  }
  static inline VirtualDisplay* display_ = nullptr;
};

#pragma once
/// A trial start of Qt on the desktop display, made before the program starts
/// Qt itself: Qt ends any process whose display it cannot reach, so the trial
/// runs in a short-lived child process.
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "shared/Text.h"

class DialogTrial {
 public:
  /// Starts Qt in a child and waits until it has started or failed; a child
  /// still starting after `bound` is killed and counts as failed.
  explicit DialogTrial(std::chrono::milliseconds bound = std::chrono::seconds(10));
  /// Lets the child go and reaps it. Until then a child that started keeps
  /// its connection, so that the display does not reset (as an X server does
  /// when its last client leaves) before the program has connected itself.
  ~DialogTrial();
  DialogTrial(const DialogTrial&) = delete;
  DialogTrial& operator=(const DialogTrial&) = delete;

  /// Nothing when Qt started; otherwise why not, in Qt's own words where it
  /// gave any.
  const std::optional<Text>& Problem() const { return problem_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;  ///< closing it tells the child to leave
  int errors_ = -1;   ///< the child's standard error
  std::optional<Text> problem_;
};

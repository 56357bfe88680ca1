#pragma once
/// Shows how far a long piece of work has come: on a terminal, one line on
/// standard error that rewrites itself; where the program shows dialogs, Qt's
/// progress dialog, whose Cancel stops the work at its next safe point.
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "shared/Text.h"

class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  /// What is being done ("Reading rPaper2Press") and how much of it:
  /// 0 to 1, or negative when that cannot be told.
  virtual void Show(const Text& label, double fraction) = 0;
};

/// The progress line on a terminal: "Reading rPaper2Press… 42%". Nothing is
/// written until about a second after the display was made, then at most ten
/// times a second (and whenever the label changes); the line is cleared when
/// the display goes.
class TerminalProgress : public ProgressDisplay {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TerminalProgress(std::ostream& out, Clock clock = std::chrono::steady_clock::now);
  ~TerminalProgress() override;

  void Show(const Text& label, double fraction) override;

  /// The line for `label` and `fraction`.
  static Text Line(const Text& label, double fraction);

 private:
  std::ostream& out_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_{};
  Text shown_;  ///< The line on the terminal now, or empty.
  Text label_;  ///< Its label.
};

/// The program's progress display: the dialog where it shows dialogs, the
/// terminal line when standard error is a terminal, otherwise none (null).
std::unique_ptr<ProgressDisplay> MakeProgressDisplay();

/*
 * Picks the program's progress display and implements the terminal one. TerminalProgress reads
 * time only from its injected clock and stays silent for the first second. After that it rewrites
 * one standard-error line, skipping an identical line and, for an unchanged label, redraws within
 * 100 ms. Its destructor erases the line if one was drawn.
 */
#include "platform/Progress.h"

#include <unistd.h>

#include <QApplication>
#include <cmath>
#include <iostream>

#include "platform/DialogProgress.h"
#include "platform/MessageBox.h"

namespace {

using namespace std::chrono_literals;

/// How long work goes before it shows its progress, and how often the line
/// is redrawn at most.
constexpr auto kQuietStart = 1s;
constexpr auto kRedrawEvery = 100ms;

/// Back to the line's start, and erase to its end.
constexpr const char* kClearLine = "\r\x1b[K";

}  // namespace

TerminalProgress::TerminalProgress(std::ostream& out, Clock clock)
    : out_(out), clock_(std::move(clock)), start_(clock_()) {}

TerminalProgress::~TerminalProgress() {
  if (!shown_.empty()) out_ << kClearLine << std::flush;
}

Text TerminalProgress::Line(const Text& label, double fraction) {
  Text line = label + "\u2026";
  if (fraction >= 0) {
    line += ' ';
    // Floored, so 0.999 shows 99% rather than 100%; a fraction above 1 shows 100%.
    line += std::to_string(static_cast<int>(std::floor(std::min(fraction, 1.0) * 100)));
    line += '%';
  }
  return line;
}

void TerminalProgress::Show(const Text& label, double fraction) {
  const auto now = clock_();
  if (now - start_ < kQuietStart) return;
  const Text line = Line(label, fraction);
  if (line == shown_) return;
  if (label == label_ && now - lastDrawn_ < kRedrawEvery) return;
  out_ << kClearLine << line << std::flush;
  shown_ = line;
  label_ = label;
  lastDrawn_ = now;
}

std::unique_ptr<ProgressDisplay> MakeProgressDisplay() {
  // The dialog needs both a dialog-showing message box and a live QApplication; otherwise a
  // terminal on standard error gets the line.
  if (MsgBoxShowsDialogs() && QApplication::instance()) return std::make_unique<DialogProgress>();
  if (::isatty(STDERR_FILENO)) return std::make_unique<TerminalProgress>(std::cerr);
  return nullptr;
}

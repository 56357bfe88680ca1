/*
 * Rescales a progress callback so one part's fractions report progress over every deletion being
 * applied.
 */
#include "engine/DeletionPass.h"

std::function<void(const CursorProgress&)> ProgressOfPart(const std::function<void(const CursorProgress&)>& progress,
                                                          size_t before, size_t size, size_t total) {
  if (!progress || (before == 0 && size == total)) return progress;
  // The deletions come a stretch at a time: progress counts them all.
  const auto b = static_cast<double>(before);
  const auto s = static_cast<double>(size);
  const auto t = static_cast<double>(total);
  return [progress, b, s, t](const CursorProgress& p) {
    // With before 100, size 50 and total 200, a fraction of 0.5 reports 0.625; a negative fraction
    // passes through unchanged.
    progress(CursorProgress{p.phase, p.fraction < 0 ? p.fraction : (b + p.fraction * s) / t});
  };
}

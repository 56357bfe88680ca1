#pragma once
/// Standard error kept aside for a while: what is written to descriptor 2
/// meanwhile, straight to it as the display libraries under Qt (libxcb,
/// libwayland) do, goes to a memory file instead.
#include "shared/Text.h"

class StderrCapture {
 public:
  StderrCapture();
  /// Puts standard error back, if Release has not.
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Puts standard error back and returns what was written to it meanwhile
  /// (its first 32 KiB). Later calls return the same text again.
  Text Release();

 private:
  void Restore();

  int memory_ = -1;
  int saved_ = -1;
};

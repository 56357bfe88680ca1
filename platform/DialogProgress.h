#pragma once
/// Progress where the program shows dialogs: Qt's QProgressDialog under the
/// application's title, shown once the work has lasted its minimum duration
/// (about a second). Its Cancel asks the program to stop at its next safe point,
/// as Ctrl-C does (see Interrupt.h); Escape and closing the window are
/// Cancel too. Needs a running QApplication.
#include <memory>

#include "platform/Progress.h"

class DialogProgress : public ProgressDisplay {
 public:
  DialogProgress();
  /// Closes the dialog.
  ~DialogProgress() override;

  /// Updates the dialog and handles what happened on it since the last call.
  void Show(const Text& label, double fraction) override;

 private:
  struct Dialog;
  std::unique_ptr<Dialog> dialog_;
};

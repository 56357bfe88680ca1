#pragma once
/// The modal message box: a text under a caption, with OK alone or OK and
/// Cancel (OK the default), no icon. It blocks until answered and returns the
/// answer.
#include "shared/Text.h"

enum class MsgBoxButtons { OK, OKCancel };

/// The answer. Closed means the box was closed without pressing a button;
/// it never counts as OK.
enum class MsgBoxResult { OK, Cancel, Closed };

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  /// Shows `text` (lines separated by CR LF or LF) and waits for the answer.
  /// Raises Failure when the box cannot be shown.
  virtual MsgBoxResult Show(const Text& caption, const Text& text, MsgBoxButtons buttons) = 0;
  /// Shows `text` with `informative` text that explains it (lines separated
  /// by CR LF or LF). A dialog shows it under `text`, which stays as it is; a
  /// prompt writes it just before the box. This base shows `text` alone.
  virtual MsgBoxResult ShowInformed(const Text& caption, const Text& text, const Text& informative,
                                    MsgBoxButtons buttons) {
    (void)informative;
    return Show(caption, text, buttons);
  }
  /// True for a box that shows desktop dialogs rather than text prompts.
  virtual bool IsDesktopDialog() const { return false; }
};

/// Shows a box with the application's title as caption through the installed
/// message box (by default, the one DefaultMessageBox.h chooses for the program).
MsgBoxResult MsgBox(const Text& text, MsgBoxButtons buttons);
/// The same with `informative` text that explains `text` (see ShowInformed).
MsgBoxResult MsgBox(const Text& text, MsgBoxButtons buttons, const Text& informative);

/// True when MsgBox shows desktop dialogs (choosing the program's box if none is
/// chosen yet).
bool MsgBoxShowsDialogs();

/// Installs the box that MsgBox uses and returns the one it replaces; null
/// restores the default. The caller keeps ownership.
MessageBox* SetMessageBox(MessageBox* box);

/// `text` with each CR LF as a single line feed, as a terminal or a dialog
/// shows it; everything else, trailing spaces included, as it comes.
Text WithPlainLineBreaks(const Text& text);

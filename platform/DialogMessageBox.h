#pragma once
/// A message box as a modal desktop dialog: Qt's own QMessageBox with the
/// caption as window title, the text as plain text with its line breaks, no
/// icon, and OK alone or OK and Cancel with OK the default button. Enter
/// answers OK. Escape or closing the window answers Cancel where Cancel is
/// offered, and OK on a box that offers OK alone.
#include <memory>
#include <optional>

#include "platform/MessageBox.h"

class DialogMessageBox : public MessageBox {
 public:
  DialogMessageBox();
  /// Ends the Qt application that this box started, if it started one.
  ~DialogMessageBox() override;

  /// Starts a QApplication unless one runs, and keeps it for the life of this
  /// box. Qt must be able to start a platform: Qt ends the process when it
  /// cannot. Show calls it when needed.
  void StartApplication();

  /// Starts the QApplication on the desktop display: on the first of Qt's
  /// platforms in `platforms` (names separated by ';', tried in order) that
  /// starts, with Qt's offscreen platform as the last resort, so that a
  /// display that cannot be reached never ends the process. When only the
  /// offscreen platform started, ends the application again and returns why
  /// the others did not start, in Qt's words: this box cannot be used then.
  /// Does nothing when an application runs.
  std::optional<Text> StartOnDisplay(const Text& platforms);

  /// Raises Failure when the running application cannot show widgets.
  MsgBoxResult Show(const Text& caption, const Text& text, MsgBoxButtons buttons) override;
  /// Shows `informative` as the box's informative text, under `text`.
  MsgBoxResult ShowInformed(const Text& caption, const Text& text, const Text& informative,
                            MsgBoxButtons buttons) override;
  bool IsDesktopDialog() const override { return true; }

 private:
  struct Application;
  std::unique_ptr<Application> application_;
};

#include "platform/DialogMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "shared/Failure.h"

/// The QApplication this box started, with the arguments Qt keeps referring to.
struct DialogMessageBox::Application {
  int argc = 1;
  char name[10] = "twinsweep";
  char* argv[2] = {name, nullptr};
  QApplication qt{argc, argv};

  Application() {
    QGuiApplication::setDesktopFileName("twinsweep");
    QGuiApplication::setQuitOnLastWindowClosed(false);  // the program has no window of its own to outlive
  }
};

namespace {

QString Q(const Text& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

DialogMessageBox::DialogMessageBox() = default;
DialogMessageBox::~DialogMessageBox() = default;

void DialogMessageBox::StartApplication() {
  if (!QCoreApplication::instance()) application_ = std::make_unique<Application>();
}

MsgBoxResult DialogMessageBox::Show(const Text& caption, const Text& text, MsgBoxButtons buttons) {
  return ShowInformed(caption, text, "", buttons);
}

MsgBoxResult DialogMessageBox::ShowInformed(const Text& caption, const Text& text, const Text& informative,
                                            MsgBoxButtons buttons) {
  StartApplication();
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    throw Failure(FailureNumber::MessageBoxFailed,
                  "Cannot show a message as a dialog: the running Qt application has no widgets. "
                  "Start the program from a terminal to answer its messages there.");
  }

  QMessageBox box;
  box.setWindowTitle(Q(caption));
  box.setIcon(QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);
  box.setText(Q(WithPlainLineBreaks(text)));
  if (!informative.empty()) box.setInformativeText(Q(WithPlainLineBreaks(informative)));
  QPushButton* ok = box.addButton(QMessageBox::Ok);
  QPushButton* cancel = buttons == MsgBoxButtons::OKCancel ? box.addButton(QMessageBox::Cancel) : nullptr;
  box.setDefaultButton(ok);
  box.setEscapeButton(cancel ? cancel : ok);
  box.exec();

  const QAbstractButton* pressed = box.clickedButton();
  if (pressed == ok) return MsgBoxResult::OK;
  if (cancel && pressed == cancel) return MsgBoxResult::Cancel;
  return MsgBoxResult::Closed;
}

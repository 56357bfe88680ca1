#include "platform/DialogMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <string>

#include "platform/StderrCapture.h"
#include "shared/Failure.h"

/// The QApplication this box started, with the arguments Qt keeps referring
/// to: the platforms to try, when given.
struct DialogMessageBox::Application {
  char name[10] = "twinsweep";
  char platformOption[10] = "-platform";
  std::string platforms;
  char* argv[4] = {name, platformOption, nullptr, nullptr};
  int argc = 1;
  QApplication qt;

  explicit Application(const Text& platformList = "") : platforms(platformList), argc(SetPlatforms()), qt(argc, argv) {
    QGuiApplication::setDesktopFileName("twinsweep");
    QGuiApplication::setQuitOnLastWindowClosed(false);  // the program has no window of its own to outlive
  }

 private:
  int SetPlatforms() {
    if (platforms.empty()) return 1;
    argv[2] = platforms.data();
    return 3;
  }
};

namespace {

QString Q(const Text& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

/// What Qt says through its message handler while a Said object lives.
Text qtSaid;

void Collect(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (qtSaid.size() < 16384) qtSaid += message.toStdString() + "\n";
}

/// Everything said while it lives: Qt's messages, and what the libraries
/// under Qt (libwayland, libxcb) write straight to standard error.
class Said {
 public:
  Said() : previous_(qInstallMessageHandler(Collect)) { qtSaid.clear(); }
  ~Said() { qInstallMessageHandler(previous_); }
  Said(const Said&) = delete;
  Said& operator=(const Said&) = delete;

  /// Qt's messages, then what was written to standard error.
  Text All() { return qtSaid + written_.Release(); }

 private:
  QtMessageHandler previous_;
  StderrCapture written_;
};

/// What Qt said of the platforms that did not start, on one line, without
/// the messages that only follow from the others.
Text Cause(const Text& output) {
  Text cause;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == Text::npos) end = output.size();
    Text line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || StartsWith(line, "QStandardPaths:") || line.find("even though it was found") != Text::npos)
      continue;
    if (cause.find(line) == Text::npos) cause += (cause.empty() ? "" : "; ") + line;
  }
  return cause;
}

constexpr const char* kOffscreen = "offscreen";

}  // namespace

DialogMessageBox::DialogMessageBox() = default;
DialogMessageBox::~DialogMessageBox() = default;

void DialogMessageBox::StartApplication() {
  if (!QCoreApplication::instance()) application_ = std::make_unique<Application>();
}

std::optional<Text> DialogMessageBox::StartOnDisplay(const Text& platforms) {
  if (QCoreApplication::instance()) return std::nullopt;
  const bool offscreenFirst = StartsWith(platforms, kOffscreen);
  Said said;
  application_ = std::make_unique<Application>(platforms + ";" + kOffscreen);
  if (offscreenFirst || QGuiApplication::platformName() != kOffscreen) return std::nullopt;
  application_.reset();
  const Text cause = Cause(said.All());
  return cause.empty() ? Text("Qt could start none of the platforms ") + platforms : cause;
}

MsgBoxResult DialogMessageBox::Show(const Text& caption, const Text& text, MsgBoxButtons buttons) {
  return ShowInformed(caption, text, "", buttons);
}

MsgBoxResult DialogMessageBox::ShowInformed(const Text& caption, const Text& text, const Text& informative,
                                            MsgBoxButtons buttons) {
  StartApplication();
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    throw Failure(FailureKind::MessageBoxFailed,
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

#include "platform/DialogProgress.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProgressDialog>

#include "platform/Interrupt.h"

namespace {

/// The bar's steps: tenths of a percent.
constexpr int kSteps = 1000;
/// How often, at most, the dialog handles its events (mouse, keys, painting).
constexpr qint64 kEventsEveryMs = 50;

}  // namespace

struct DialogProgress::Dialog {
  QProgressDialog box{QString(), QStringLiteral("Cancel"), 0, kSteps};
  QElapsedTimer sinceEvents;
  QString label;
  bool busy = false;
};

DialogProgress::DialogProgress() : dialog_(std::make_unique<Dialog>()) {
  QProgressDialog& box = dialog_->box;
  box.setWindowTitle(QString::fromUtf8(AppTitle));
  box.setWindowModality(Qt::ApplicationModal);
  box.setMinimumDuration(1000);
  box.setAutoClose(false);
  box.setAutoReset(false);
  box.setMinimumWidth(360);
  // Cancel asks the program to stop as Ctrl-C does; the pass stops at its next
  // safe point and says so.
  QObject::connect(&box, &QProgressDialog::canceled, [] { RequestStopByCancel(); });
  box.setValue(0);  // starts the clock of the minimum duration
  dialog_->sinceEvents.start();
}

DialogProgress::~DialogProgress() {
  dialog_->box.hide();
  QCoreApplication::processEvents();
}

void DialogProgress::Show(const Text& label, double fraction) {
  QProgressDialog& box = dialog_->box;
  const QString text = QString::fromStdString(label) + QStringLiteral("\u2026");
  if (text != dialog_->label) {
    box.setLabelText(text);
    dialog_->label = text;
  }
  const bool busy = fraction < 0;
  if (busy != dialog_->busy) {
    box.setRange(0, busy ? 0 : kSteps);  // no maximum: a bar that moves without telling how far
    dialog_->busy = busy;
  }
  if (!busy) {
    const int value = static_cast<int>(std::min(fraction, 1.0) * kSteps);
    if (value != box.value()) box.setValue(value);  // a modal dialog handles its events here
  }
  if (dialog_->sinceEvents.elapsed() >= kEventsEveryMs) {
    QCoreApplication::processEvents();
    dialog_->sinceEvents.restart();
  }
}

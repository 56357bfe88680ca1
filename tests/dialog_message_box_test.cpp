// The dialog box is a real QMessageBox, shown by DialogMessageBox and driven
// from a timer in this process the way a person would answer it: the test
// finds the active modal widget, reads what it shows and presses keys on it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/DialogMessageBox.h"

namespace {

using namespace std::chrono_literals;

/// Long enough for any machine; only reached when a box fails to appear or to go.
constexpr auto kBound = 10s;

std::unique_ptr<QApplication> application;

/// What a shown box held when the driver found it.
struct Seen {
  QString title;
  QString text;
  QString informative;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::Icon icon = QMessageBox::Information;
  bool iconPixmapEmpty = false;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  bool modal = false;
};

enum class Act { Return, KeypadEnter, Escape, CloseWindow };

const char* Name(Act act) {
  switch (act) {
    case Act::Return: return "Return";
    case Act::KeypadEnter: return "KeypadEnter";
    case Act::Escape: return "Escape";
    case Act::CloseWindow: return "CloseWindow";
  }
  return "?";
}

struct Outcome {
  MsgBoxResult result = MsgBoxResult::Closed;
  std::optional<Seen> seen;  ///< empty when no box appeared
  bool forced = false;       ///< the box did not go after the act and was hidden by the driver
};

/// Shows a box through DialogMessageBox; once it is up, records it and does
/// `act` to it as a person would (keys go to the widget that has the focus).
Outcome ShowAndAnswer(const Text& text, MsgBoxButtons buttons, Act act, const Text& informative = "") {
  Outcome outcome;
  QTimer driver;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> actedAt;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    const auto now = std::chrono::steady_clock::now();
    if (!actedAt) {
      if (!box) {
        if (now - start > kBound) driver.stop();  // Show never opened a box; nothing to answer
        return;
      }
      outcome.seen = Seen{box->windowTitle(),
                          box->text(),
                          box->informativeText(),
                          box->textFormat(),
                          box->icon(),
                          box->iconPixmap().isNull(),
                          box->standardButtons(),
                          box->standardButton(box->defaultButton()),
                          box->isModal()};
      actedAt = now;
      QWidget* target = box->focusWidget() ? box->focusWidget() : box;
      switch (act) {
        case Act::Return: QTest::keyClick(target, Qt::Key_Return); break;
        case Act::KeypadEnter: QTest::keyClick(target, Qt::Key_Enter, Qt::KeypadModifier); break;
        case Act::Escape: QTest::keyClick(target, Qt::Key_Escape); break;
        case Act::CloseWindow: box->close(); break;
      }
    } else if (box && now - *actedAt > kBound) {
      outcome.forced = true;
      box->hide();
    }
  });
  driver.start(10);
  DialogMessageBox dialog;
  outcome.result = informative.empty() ? dialog.Show("Twinsweep", text, buttons)
                                       : dialog.ShowInformed("Twinsweep", text, informative, buttons);
  driver.stop();
  return outcome;
}

class DialogMessageBoxTest : public testing::Test {};

// ---- What the box shows --------------------------------------------------

struct ShowCase {
  const char* name;
  Text text;
  MsgBoxButtons buttons;
  QString expectedText;
  QMessageBox::StandardButtons expectedButtons;
};

void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class DialogShows : public DialogMessageBoxTest, public testing::WithParamInterface<ShowCase> {};

TEST_P(DialogShows, CaptionTextAndButtonsWithoutIcon) {
  const ShowCase& c = GetParam();
  const Outcome outcome = ShowAndAnswer(c.text, c.buttons, Act::Return);
  ASSERT_TRUE(outcome.seen) << "no modal message box appeared";
  const Seen& seen = *outcome.seen;
  EXPECT_EQ(seen.title, "Twinsweep");
  EXPECT_EQ(seen.text, c.expectedText);
  EXPECT_EQ(seen.format, Qt::PlainText);
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
  EXPECT_TRUE(seen.iconPixmapEmpty);
  EXPECT_EQ(seen.buttons, c.expectedButtons);
  EXPECT_EQ(seen.defaultButton, QMessageBox::Ok);
  EXPECT_TRUE(seen.modal);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DialogShows,
    testing::Values(
        ShowCase{"OneLineOkAlone", "Update completed.", MsgBoxButtons::OK, "Update completed.", QMessageBox::Ok},
        ShowCase{"CrLfLinesWithTrailingSpaces",
                 "** Error opening the main database. **\r\nThe database cannot be in use by any \r\nlast line",
                 MsgBoxButtons::OKCancel,
                 "** Error opening the main database. **\nThe database cannot be in use by any \nlast line",
                 QMessageBox::Ok | QMessageBox::Cancel},
        ShowCase{"MarkupStaysLiteral", "<b>Paper</b> & <i>press</i><br>size", MsgBoxButtons::OKCancel,
                 "<b>Paper</b> & <i>press</i><br>size", QMessageBox::Ok | QMessageBox::Cancel},
        ShowCase{"NonAsciiText",
                 "Papier \xC3\xA0 gr\xC3\xA9"
                 "e",
                 MsgBoxButtons::OK, QString::fromUtf8("Papier à grée"), QMessageBox::Ok}),
    [](const testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

TEST_F(DialogMessageBoxTest, InformativeTextGoesUnderTheTextWhichStaysAsItIs) {
  const Outcome outcome = ShowAndAnswer("Update completed.", MsgBoxButtons::OK, Act::Return,
                                        "Rows read: 6\r\nRepeats deleted: 2\r\nRestore file: /tmp/<a>.sql");
  ASSERT_TRUE(outcome.seen) << "no modal message box appeared";
  EXPECT_EQ(outcome.seen->text, "Update completed.");
  EXPECT_EQ(outcome.seen->informative, "Rows read: 6\nRepeats deleted: 2\nRestore file: /tmp/<a>.sql");
  EXPECT_EQ(outcome.result, MsgBoxResult::OK);
}

// ---- How the box is answered ---------------------------------------------

struct AnswerCase {
  MsgBoxButtons buttons;
  Act act;
  MsgBoxResult expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << (c.buttons == MsgBoxButtons::OK ? "OK alone, " : "OK and Cancel, ") << Name(c.act);
}

class DialogAnswers : public DialogMessageBoxTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(DialogAnswers, AsThePressedButton) {
  const AnswerCase& c = GetParam();
  const Outcome outcome = ShowAndAnswer("Line one\r\nLine two", c.buttons, c.act);
  ASSERT_TRUE(outcome.seen) << "no modal message box appeared";
  EXPECT_FALSE(outcome.forced) << Name(c.act) << " did not close the box";
  EXPECT_EQ(outcome.result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, DialogAnswers,
                         testing::Values(AnswerCase{MsgBoxButtons::OKCancel, Act::Return, MsgBoxResult::OK},
                                         AnswerCase{MsgBoxButtons::OKCancel, Act::KeypadEnter, MsgBoxResult::OK},
                                         AnswerCase{MsgBoxButtons::OKCancel, Act::Escape, MsgBoxResult::Cancel},
                                         AnswerCase{MsgBoxButtons::OKCancel, Act::CloseWindow, MsgBoxResult::Cancel},
                                         AnswerCase{MsgBoxButtons::OK, Act::Return, MsgBoxResult::OK},
                                         AnswerCase{MsgBoxButtons::OK, Act::Escape, MsgBoxResult::OK},
                                         AnswerCase{MsgBoxButtons::OK, Act::CloseWindow, MsgBoxResult::OK}),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                           return std::string(info.param.buttons == MsgBoxButtons::OK ? "OkAlone" : "OkCancel") +
                                  Name(info.param.act);
                         });

TEST_F(DialogMessageBoxTest, BoxesFollowOneAnotherInOneApplication) {
  // The program shows its boxes one after another; each must come up anew.
  for (const Act act : {Act::Escape, Act::Return}) {
    const Outcome outcome = ShowAndAnswer("Again", MsgBoxButtons::OKCancel, act);
    ASSERT_TRUE(outcome.seen) << "no modal message box appeared";
    EXPECT_EQ(outcome.result, act == Act::Return ? MsgBoxResult::OK : MsgBoxResult::Cancel);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests, as the build does to register them, needs no Qt: it
  // would only say on standard error what it misses in the build's
  // environment (XDG_RUNTIME_DIR, say).
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Qt's offscreen platform needs no display; QT_QPA_PLATFORM=xcb shows the
  // boxes on a real one instead.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  application = std::make_unique<QApplication>(argc, argv);
  const int status = RUN_ALL_TESTS();
  application.reset();
  return status;
}

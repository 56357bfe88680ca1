// Which form the run's message boxes take, by what the process was started with.
#include <gtest/gtest.h>

#include "platform/DefaultMessageBox.h"

namespace {

// One way the process may have been started: whether its input is a terminal and the values of the
// two display variables, where nullptr stands for a variable that is not set.
struct FormCase {
  const char* name;
  bool inputIsTerminal;
  const char* display;
  const char* waylandDisplay;
  MessageBoxForm expected;
};

// Lets googletest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class MessageBoxFormRule : public testing::TestWithParam<FormCase> {};

// Terminal input always gives Terminal, whatever the displays say; otherwise either display being
// non-empty gives Dialog, and neither gives Plain. For example, "EmptyXStillWayland" has an empty
// X display, which counts as unset, but "wayland-0" still gives Dialog.
TEST_P(MessageBoxFormRule, ChoosesByTerminalThenDisplay) {
  const FormCase& c = GetParam();
  EXPECT_EQ(ChooseMessageBoxForm(c.inputIsTerminal, c.display, c.waylandDisplay), c.expected);
}

// Each instance takes its case's name as the test name, so every name must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Starts, MessageBoxFormRule,
    testing::Values(FormCase{"TerminalWithoutDisplay", true, nullptr, nullptr, MessageBoxForm::Terminal},
                    FormCase{"TerminalWinsOverX", true, ":0", nullptr, MessageBoxForm::Terminal},
                    FormCase{"TerminalWinsOverWayland", true, nullptr, "wayland-0", MessageBoxForm::Terminal},
                    FormCase{"DesktopX", false, ":0", nullptr, MessageBoxForm::Dialog},
                    FormCase{"DesktopWayland", false, nullptr, "wayland-0", MessageBoxForm::Dialog},
                    FormCase{"DesktopBoth", false, ":1", "wayland-1", MessageBoxForm::Dialog},
                    FormCase{"EmptyXStillWayland", false, "", "wayland-0", MessageBoxForm::Dialog},
                    FormCase{"EmptyWaylandStillX", false, ":0", "", MessageBoxForm::Dialog},
                    FormCase{"NoDisplayNamed", false, nullptr, nullptr, MessageBoxForm::Plain},
                    FormCase{"BothEmpty", false, "", "", MessageBoxForm::Plain}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

}  // namespace

#pragma once
/// Which message box the program uses when none is installed, chosen in one place.
#include "platform/MessageBox.h"

/// The forms of the default message box: a desktop dialog, a prompt for a
/// person at a terminal, or a plain prompt on standard input and output.
enum class MessageBoxForm { Dialog, Terminal, Plain };

/// The rule: standard input a terminal → Terminal; otherwise a display named
/// (DISPLAY or WAYLAND_DISPLAY set and not empty) → Dialog; otherwise Plain.
/// Null stands for an unset variable.
MessageBoxForm ChooseMessageBoxForm(bool inputIsTerminal, const char* display, const char* waylandDisplay);

/// The program's default box, made on first use in the form the rule gives for
/// this process. When the rule gives Dialog but no display named answers
/// within kDisplayAnswerBound (DisplayCheck.h), or Qt cannot reach the one
/// that did, the box is the Plain prompt, and one line on standard error
/// says why.
MessageBox& DefaultMessageBox();

/// Ends the default box, with the Qt application a dialog may have started;
/// the next DefaultMessageBox makes a new one. The program calls it before it
/// ends, while Qt can still be shut down in order.
void ReleaseDefaultMessageBox();

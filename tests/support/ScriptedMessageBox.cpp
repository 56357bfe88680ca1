/*
 * While it lives it is the message box in use: the constructor installs it with SetMessageBox,
 * keeping the one it replaced, and the destructor puts that one back.
 */
#include "tests/support/ScriptedMessageBox.h"

ScriptedMessageBox::ScriptedMessageBox(std::vector<MsgBoxResult> answers, Hook hook)
    : answers_(std::move(answers)), hook_(std::move(hook)), previous_(SetMessageBox(this)) {}

ScriptedMessageBox::~ScriptedMessageBox() { SetMessageBox(previous_); }

MsgBoxResult ScriptedMessageBox::Show(const std::string& caption, const std::string& text, MsgBoxButtons buttons) {
  return ShowInformed(caption, text, "", buttons);
}

MsgBoxResult ScriptedMessageBox::ShowInformed(const std::string& caption, const std::string& text,
                                              const std::string& informative, MsgBoxButtons buttons) {
  // The box is recorded before the hook runs, so the hook finds it in Boxes(); its number is its
  // index, and numbers past the script answer Closed.
  const size_t number = shown_.size();
  shown_.push_back({caption, text, buttons, informative});
  if (hook_) hook_(number);
  return number < answers_.size() ? answers_[number] : MsgBoxResult::Closed;
}

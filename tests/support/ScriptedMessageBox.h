#pragma once
/// A message box that records what it is shown and answers from a script,
/// installed for MsgBox while it lives.
#include <functional>
#include <string>
#include <vector>

#include "platform/MessageBox.h"

class ScriptedMessageBox : public MessageBox {
 public:
  struct Shown {
    std::string caption;
    std::string text;
    MsgBoxButtons buttons;
    std::string informative;  ///< empty when the box had none
  };
  /// Called before each answer, with the number of the box (from 0); may
  /// change the world (create a file, release a lock) before the answer.
  using Hook = std::function<void(size_t)>;

  /// Answers the boxes in order with `answers`; past its end, Closed.
  explicit ScriptedMessageBox(std::vector<MsgBoxResult> answers, Hook hook = nullptr);
  ~ScriptedMessageBox() override;

  MsgBoxResult Show(const std::string& caption, const std::string& text, MsgBoxButtons buttons) override;
  MsgBoxResult ShowInformed(const std::string& caption, const std::string& text, const std::string& informative,
                            MsgBoxButtons buttons) override;

  const std::vector<Shown>& Boxes() const { return shown_; }

 private:
  std::vector<MsgBoxResult> answers_;
  Hook hook_;
  std::vector<Shown> shown_;
  MessageBox* previous_;
};

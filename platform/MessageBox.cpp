#include "platform/MessageBox.h"

#include <unistd.h>

#include <iostream>

#include "platform/StdioMessageBox.h"

namespace {

MessageBox* installed = nullptr;

MessageBox& Current() {
  if (installed) return *installed;
  static StdioMessageBox standard(std::cin, std::cout, ::isatty(STDIN_FILENO) == 0);
  return standard;
}

}  // namespace

MsgBoxResult MsgBox(const Text& text, MsgBoxButtons buttons) { return Current().Show(AppTitle, text, buttons); }

MessageBox* SetMessageBox(MessageBox* box) {
  MessageBox* previous = installed;
  installed = box;
  return previous;
}

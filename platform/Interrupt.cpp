#include "platform/Interrupt.h"

#include <signal.h>

#include <cstring>

#include "shared/Failure.h"

namespace {

volatile sig_atomic_t requested = 0;
struct sigaction previousInt, previousTerm;

extern "C" void NoteRequest(int signal) { requested = signal; }

/// Sets what `signal` does; the previous setting goes to `previous` if given.
void Handle(int signal, void (*handler)(int), struct sigaction* previous = nullptr) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, previous);
}

}  // namespace

CatchInterrupts::CatchInterrupts() {
  Handle(SIGINT, NoteRequest, &previousInt);
  Handle(SIGTERM, NoteRequest, &previousTerm);
}

CatchInterrupts::~CatchInterrupts() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
}

int InterruptSignal() { return requested; }

void StopIfInterrupted() {
  const int signal = requested;
  if (signal == 0) return;
  const Text name = signal == SIGINT ? "SIGINT (Ctrl-C)" : signal == SIGTERM ? "SIGTERM" : "signal " + std::to_string(signal);
  throw Failure(FailureNumber::Interrupted,
                "Stopped by " + name + " before the end of the table. Every row deleted so far is committed and the "
                "rest of the table is untouched; run the program again to finish.");
}

void EndByInterruptSignal() {
  const int signal = requested;
  if (signal == 0) return;
  Handle(signal, SIG_DFL);
  raise(signal);
}

void IgnoreBrokenPipes() { Handle(SIGPIPE, SIG_IGN); }

#include "platform/Interrupt.h"

#include <signal.h>

#include <cstring>

#include "shared/Failure.h"

namespace {

volatile sig_atomic_t requested = 0;
struct sigaction previousInt, previousTerm;

extern "C" void NoteRequest(int signal) { requested = signal; }

}  // namespace

CatchInterrupts::CatchInterrupts() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = NoteRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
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
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

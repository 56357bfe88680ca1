#include "platform/Interrupt.h"

#include <signal.h>

#include <cstring>

#include "shared/Failure.h"
#include "shared/StopSignals.h"

namespace {

volatile sig_atomic_t requested = 0;
volatile sig_atomic_t suspendRequested = 0;
/// What each of kStopSignals did before, in that order, and kSuspendSignal.
struct sigaction previousStop[kStopSignals.size()], previousSuspend;
bool cancelled = false;

extern "C" void NoteRequest(int signal) { requested = signal; }
extern "C" void NoteSuspend(int) { suspendRequested = 1; }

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
  cancelled = false;
  for (size_t i = 0; i < kStopSignals.size(); ++i) Handle(kStopSignals[i], NoteRequest, &previousStop[i]);
  Handle(kSuspendSignal, NoteSuspend, &previousSuspend);
}

CatchInterrupts::~CatchInterrupts() {
  for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], &previousStop[i], nullptr);
  sigaction(kSuspendSignal, &previousSuspend, nullptr);
  // A suspension asked for at the very end still happens.
  if (suspendRequested) {
    suspendRequested = 0;
    raise(kSuspendSignal);
  }
}

int InterruptSignal() { return requested; }

void RequestStopByCancel() { cancelled = true; }

void StopIfInterrupted() {
  if (suspendRequested) {
    // Ctrl-Z: stop the process here, where it holds no lock, as the
    // terminal asked; it goes on when continued.
    suspendRequested = 0;
    struct sigaction caught;
    Handle(kSuspendSignal, SIG_DFL, &caught);
    raise(kSuspendSignal);
    sigaction(kSuspendSignal, &caught, nullptr);
  }
  const int signal = requested;
  if (signal == 0 && cancelled) {
    throw Failure(FailureKind::Cancelled,
                  "Stopped by Cancel before the end of the table. Every deletion applied so far is committed and the "
                  "rest of the table is untouched; run the program again to finish.");
  }
  if (signal == 0) return;
  const Text name = signal == SIGINT    ? "SIGINT (Ctrl-C)"
                    : signal == SIGTERM ? "SIGTERM"
                    : signal == SIGHUP  ? "SIGHUP (the terminal was closed)"
                                        : "signal " + std::to_string(signal);
  throw Failure(FailureKind::Interrupted,
                "Stopped by " + name +
                    " before the end of the table. Every deletion applied so far is committed and "
                    "the rest of the table is untouched; run the program again to finish.");
}

void EndByInterruptSignal() {
  const int signal = requested;
  if (signal == 0) return;
  Handle(signal, SIG_DFL);
  raise(signal);
}

void IgnoreBrokenPipes() { Handle(SIGPIPE, SIG_IGN); }

#pragma once
/// SIGINT (Ctrl-C), SIGTERM and SIGHUP as a request to stop, and SIGTSTP
/// (Ctrl-Z) as a request to suspend, at the next safe point (no lock held,
/// no transaction open), for the part of a run that writes.

/// While one of these lives, those signals only note the request; otherwise
/// they act as usual.
class CatchInterrupts {
 public:
  CatchInterrupts();
  ~CatchInterrupts();
  CatchInterrupts(const CatchInterrupts&) = delete;
  CatchInterrupts& operator=(const CatchInterrupts&) = delete;
};

/// The signal that asked the run to stop, or 0.
int InterruptSignal();

/// Suspends the process if Ctrl-Z asked for it (returning when it is
/// continued), and raises Failure (FailureNumber::Interrupted) once a signal
/// asked the run to stop.
void StopIfInterrupted();

/// Ends the process by the signal that asked it to stop, as the signal
/// itself would have, so that whoever started it sees why; returns when no
/// signal asked.
void EndByInterruptSignal();

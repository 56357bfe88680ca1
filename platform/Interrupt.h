#pragma once
/// SIGINT (Ctrl-C), SIGTERM and SIGHUP as a request to stop, and SIGTSTP
/// (Ctrl-Z) as a request to suspend, at the next safe point (no lock held,
/// no transaction open), for the part of a repair that writes.

/// While one of these lives, those signals only note the request; otherwise
/// they act as usual.
class CatchInterrupts {
 public:
  CatchInterrupts();
  ~CatchInterrupts();
  CatchInterrupts(const CatchInterrupts&) = delete;
  CatchInterrupts& operator=(const CatchInterrupts&) = delete;
};

/// The signal that asked the program to stop, or 0.
int InterruptSignal();

/// Asks the program to stop at the next safe point as a signal would, for a
/// person who pressed Cancel on its progress: StopIfInterrupted then
/// raises FailureKind::Cancelled, and the process ends as usual, not by a
/// signal. Making a CatchInterrupts withdraws the request.
void RequestStopByCancel();

/// Suspends the process if Ctrl-Z asked for it (returning when it is
/// continued), and raises Failure (FailureKind::Interrupted) once a signal
/// asked the program to stop, or FailureKind::Cancelled once a person did.
void StopIfInterrupted();

/// Ends the process by the signal that asked it to stop, as the signal
/// itself would have, so that whoever started it sees why; returns when no
/// signal asked.
void EndByInterruptSignal();

/// Makes a write to a pipe whose reader has gone fail with an error instead
/// of ending the process, so that the failure can be reported.
void IgnoreBrokenPipes();

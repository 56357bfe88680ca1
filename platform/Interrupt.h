#pragma once
/// SIGINT (Ctrl-C) and SIGTERM as a request to stop at the next safe point,
/// for the part of a run that writes.

/// While one of these lives, SIGINT and SIGTERM only note the request;
/// otherwise they end the process as usual.
class CatchInterrupts {
 public:
  CatchInterrupts();
  ~CatchInterrupts();
  CatchInterrupts(const CatchInterrupts&) = delete;
  CatchInterrupts& operator=(const CatchInterrupts&) = delete;
};

/// The signal that asked the run to stop, or 0.
int InterruptSignal();

/// Raises Failure (FailureNumber::Interrupted) once a signal asked the run
/// to stop.
void StopIfInterrupted();

/// Ends the process by the signal that asked it to stop, as the signal
/// itself would have, so that whoever started it sees why; returns when no
/// signal asked.
void EndByInterruptSignal();

/// Makes a write to a pipe whose reader has gone fail with an error instead
/// of ending the process, so that the failure can be reported.
void IgnoreBrokenPipes();

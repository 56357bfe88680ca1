#pragma once
/// An opt-in clock of where a run's time goes, for the benchmark: with the
/// environment variable TWINSWEEP_STEP_TIMES naming a file (or "-" for
/// standard error), each StepTimer adds its wall time to its step, and each
/// statement sent to a server counts as a round trip of the step around it;
/// when the program ends, the steps are written there, one a line, in the
/// order they were first met. Off (the variable unset or empty), a timer
/// and a round trip cost one test of a flag.
///
/// A step's time is its own: that of the steps timed inside it is theirs,
/// so that the steps add up to the run. Timers are for the run's thread;
/// the report is tab-separated: step, seconds, times entered, round trips,
/// then a line "(outside the steps)" and one "(whole run)".
#include <chrono>

class StepClock {
 public:
  using Clock = std::chrono::steady_clock;

  /// Whether the clock is on for this run.
  static bool On() noexcept { return on_; }
  /// Counts one statement sent to the server for the innermost step timed
  /// now (or for the time outside the steps).
  static void RoundTrip() noexcept {
    if (on_) CountRoundTrip();
  }
  /// Writes the report now, to `path` ("-": standard error), and starts the
  /// counts again (the program's end writes what came after); for a test.
  static void WriteReport(const char* path);

 private:
  friend class StepTimer;
  static void CountRoundTrip() noexcept;
  static const bool on_;
};

/// Times one step from its making to its end (or to End()). Steps are named
/// by literals, which must live as long as the program.
class StepTimer {
 public:
  explicit StepTimer(const char* step) noexcept {
    if (StepClock::On()) Begin(step);
  }
  ~StepTimer() { End(); }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

  /// Ends the step before the scope does; later calls do nothing.
  void End() noexcept {
    if (step_) Stop();
  }

 private:
  void Begin(const char* step) noexcept;
  void Stop() noexcept;

  const char* step_ = nullptr;
  StepTimer* outer_ = nullptr;
  StepClock::Clock::time_point start_{};
  /// The time of the steps timed inside this one.
  StepClock::Clock::duration inner_{};
  long roundTrips_ = 0;
  friend class StepClock;
};

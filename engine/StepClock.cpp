#include "engine/StepClock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* ReportPath() {
  const char* path = std::getenv("TWINSWEEP_STEP_TIMES");
  return path && *path ? path : nullptr;
}

/// What the steps came to, and where the report goes at the end.
class StepTotals {
 public:
  struct Step {
    const char* name;
    StepClock::Clock::duration time{};
    long entered = 0;
    long roundTrips = 0;
  };

  StepTotals() : path_(ReportPath() ? ReportPath() : ""), start_(StepClock::Clock::now()) {}
  ~StepTotals() {
    if (!path_.empty()) Write(path_.c_str());
  }

  /// Makes room for the step `name`, so that steps are written in the
  /// order they were first met.
  void Meet(const char* name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Find(name);
  }
  void Add(const char* name, StepClock::Clock::duration time, long roundTrips) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Step& step = Find(name);
    step.time += time;
    ++step.entered;
    step.roundTrips += roundTrips;
  }
  void CountOutside() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++outsideRoundTrips_;
  }

  void Write(const char* path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    FILE* out = std::strcmp(path, "-") == 0 ? stderr : std::fopen(path, "w");
    if (!out) {
      std::fprintf(stderr,
                   "twinsweep: cannot write the step times to %s (%s); name a file in a folder that exists and "
                   "may be written in TWINSWEEP_STEP_TIMES, or '-' for standard error.\n",
                   path, std::strerror(errno));
      return;
    }
    const auto seconds = [](StepClock::Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const StepClock::Clock::duration whole = StepClock::Clock::now() - start_;
    StepClock::Clock::duration timed{};
    std::fprintf(out, "step\tseconds\tentered\tround trips\n");
    for (const Step& step : steps_) {
      if (step.entered == 0) continue;  // still being timed
      std::fprintf(out, "%s\t%.6f\t%ld\t%ld\n", step.name, seconds(step.time), step.entered, step.roundTrips);
      timed += step.time;
    }
    std::fprintf(out, "(outside the steps)\t%.6f\t1\t%ld\n", seconds(whole - timed), outsideRoundTrips_);
    std::fprintf(out, "(whole run)\t%.6f\t1\t%ld\n", seconds(whole), outsideRoundTrips_ + RoundTrips());
    if (out != stderr) std::fclose(out);
    steps_.clear();
    outsideRoundTrips_ = 0;
    start_ = StepClock::Clock::now();
  }

 private:
  Step& Find(const char* name) {
    for (Step& step : steps_)
      if (step.name == name || std::strcmp(step.name, name) == 0) return step;
    return steps_.emplace_back(Step{name});
  }
  long RoundTrips() const {
    long sum = 0;
    for (const Step& step : steps_) sum += step.roundTrips;
    return sum;
  }

  std::mutex mutex_;
  std::string path_;
  StepClock::Clock::time_point start_;
  std::vector<Step> steps_;
  long outsideRoundTrips_ = 0;
};

StepTotals& Totals() {
  static StepTotals totals;
  return totals;
}

/// The innermost step being timed on this thread.
thread_local StepTimer* innermost = nullptr;

bool StartClock() {
  if (!ReportPath()) return false;
  // Made now, so that its time starts with the program and its report is
  // written after every other static object of the run is gone.
  Totals();
  return true;
}

}  // namespace

const bool StepClock::on_ = StartClock();

void StepClock::CountRoundTrip() noexcept {
  if (innermost)
    ++innermost->roundTrips_;
  else
    Totals().CountOutside();
}

void StepClock::WriteReport(const char* path) { Totals().Write(path); }

void StepTimer::Begin(const char* step) noexcept {
  try {
    Totals().Meet(step);
  } catch (...) {
    // Written where it ends instead.
  }
  step_ = step;
  outer_ = innermost;
  innermost = this;
  start_ = StepClock::Clock::now();
}

void StepTimer::Stop() noexcept {
  const StepClock::Clock::time_point now = StepClock::Clock::now();
  const StepClock::Clock::duration took = now - start_;
  // The time of a step inside this one that is still timed.
  StepClock::Clock::duration going{};
  if (innermost == this) {
    innermost = outer_;
  } else {
    // Ended before a step inside it (a member that outlived the scopes
    // inside it): that step goes on inside this one's outer step, and its
    // time so far is its own, not this one's.
    for (StepTimer* timer = innermost; timer; timer = timer->outer_) {
      if (timer->outer_ != this) continue;
      going = now - timer->start_;
      timer->outer_ = outer_;
      break;
    }
  }
  if (outer_) outer_->inner_ += took - going;
  try {
    Totals().Add(step_, std::max(took - inner_ - going, StepClock::Clock::duration{}), roundTrips_);
  } catch (...) {
    // A step's time is worth no failure of the run.
  }
  step_ = nullptr;
}

// The step clock the server benchmark reads (bench/server.sh --steps): each
// step's own time, how often it was entered and the round trips made in it,
// in the order the steps were first met. The suite runs with the clock on
// (TWINSWEEP_STEP_TIMES, set by tests/CMakeLists.txt); each test writes the
// report where it reads it, which starts the counts again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/StepClock.h"
#include "tests/support/TempDir.h"

namespace {

struct Line {
  std::string step;
  double seconds = -1;
  long entered = -1;
  long roundTrips = -1;
};

/// The report written now, line by line, its heading checked.
std::vector<Line> Report() {
  TempDir dir;
  const std::string path = dir / "steps.tsv";
  StepClock::WriteReport(path.c_str());
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "step\tseconds\tentered\tround trips");
  std::vector<Line> lines;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    Line line;
    std::getline(fields, line.step, '\t');
    fields >> line.seconds >> line.entered >> line.roundTrips;
    EXPECT_TRUE(fields.eof() || fields.good()) << text;
    lines.push_back(line);
  }
  return lines;
}

std::map<std::string, Line> ByStep(const std::vector<Line>& lines) {
  std::map<std::string, Line> steps;
  for (const Line& line : lines) steps[line.step] = line;
  return steps;
}

TEST(StepClock, IsOnForThisSuite) { ASSERT_TRUE(StepClock::On()) << "TWINSWEEP_STEP_TIMES is not set for the suite"; }

TEST(StepClock, CountsEachStepsEntriesAndRoundTripsToTheInnermostStepInTheOrderFirstMet) {
  Report();                // what came before this test
  StepClock::RoundTrip();  // outside every step
  for (int batch = 0; batch < 3; ++batch) {
    const StepTimer outer("outer");
    StepClock::RoundTrip();
    {
      const StepTimer inner("inner");
      StepClock::RoundTrip();
      StepClock::RoundTrip();
    }
    StepTimer ended("ended early");
    ended.End();
    StepClock::RoundTrip();  // after its end: the outer step's again
    ended.End();             // a second end does nothing
  }
  const std::vector<Line> lines = Report();
  ASSERT_EQ(lines.size(), 5u);
  // The steps as first met, then the time outside them and the whole.
  struct Expected {
    const char* step;
    long entered;
    long roundTrips;
  };
  const Expected expected[] = {
      {"outer", 3, 6}, {"inner", 3, 6}, {"ended early", 3, 0}, {"(outside the steps)", 1, 1}, {"(whole run)", 1, 13}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].step);
    EXPECT_EQ(lines[i].step, expected[i].step);
    EXPECT_EQ(lines[i].entered, expected[i].entered);
    EXPECT_EQ(lines[i].roundTrips, expected[i].roundTrips);
    EXPECT_GE(lines[i].seconds, 0.0);
  }
}

TEST(StepClock, AStepsOwnTimeLeavesOutTheStepsInsideItSoThatTheStepsAddUpToTheWhole) {
  Report();
  {
    const StepTimer outer("outer");
    const StepTimer inner("inner");
    // Some work, so that the inner step's time is more than the clock's grain.
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < 2000000; ++i) sum = sum + i;
  }
  const std::vector<Line> lines = Report();
  const std::map<std::string, Line> steps = ByStep(lines);
  ASSERT_EQ(steps.size(), 4u);
  const double outer = steps.at("outer").seconds, inner = steps.at("inner").seconds;
  const double outside = steps.at("(outside the steps)").seconds, whole = steps.at("(whole run)").seconds;
  EXPECT_GT(inner, 0.0);
  // The outer step's own time is what is left of it once the inner step's is
  // taken out: never less than nothing, and far less than the inner step's.
  EXPECT_GE(outer, 0.0);
  EXPECT_LT(outer, inner);
  // Each second is counted once: the steps and the time outside them make the whole.
  EXPECT_GE(outside, 0.0);
  EXPECT_NEAR(outer + inner + outside, whole, 1e-5);
}

TEST(StepClock, AStepEndedOutOfOrderLeavesTheStepsAroundItCountingTheirOwn) {
  Report();
  {
    const StepTimer outer("outer");
    auto member = std::make_unique<StepTimer>("held by an object");
    {
      const StepTimer inner("inner");
      member.reset();  // ends while "inner" is still timed
      StepClock::RoundTrip();
    }
    StepClock::RoundTrip();
  }
  const std::map<std::string, Line> steps = ByStep(Report());
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps.at("inner").roundTrips, 1);
  // Once "inner" ended, the step around it is the outer one.
  EXPECT_EQ(steps.at("outer").roundTrips, 1);
  EXPECT_EQ(steps.at("held by an object").roundTrips, 0);
  EXPECT_EQ(steps.at("(outside the steps)").roundTrips, 0);
  EXPECT_EQ(steps.at("(whole run)").roundTrips, 2);
  // Each second still counted once.
  double sum = 0;
  for (const auto& [name, line] : steps) {
    EXPECT_GE(line.seconds, 0.0) << name;
    if (name != "(whole run)") sum += line.seconds;
  }
  EXPECT_NEAR(sum, steps.at("(whole run)").seconds, 1e-5);
}

TEST(StepClock, AReportThatCannotBeWrittenSaysWhereAndWhatToNameInstead) {
  TempDir dir;
  const std::string path = dir / "missing folder/steps.tsv";
  testing::internal::CaptureStderr();
  StepClock::WriteReport(path.c_str());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot write the step times to " + path), std::string::npos) << said;
  EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
  EXPECT_NE(said.find("TWINSWEEP_STEP_TIMES"), std::string::npos) << said;
}

}  // namespace

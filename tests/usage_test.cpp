// The options and exit statuses that --help, the manual page and the README
// list: the same ones in all three, those of the table in app/Usage.h.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Usage.h"
#include "shared/StopSignals.h"
#include "tests/support/Process.h"

namespace {

using Names = std::set<std::string>;

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(TWINSWEEP_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << "cannot read " << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The lines after the line `heading`, up to the next line that starts with
/// `end`; fails the test when there is no such heading.
std::vector<std::string> Section(const std::string& text, const std::string& heading, const std::string& end) {
  const std::vector<std::string> lines = Lines(text);
  std::vector<std::string> section;
  bool in = false;
  bool found = false;
  for (const std::string& line : lines) {
    if (in && line.rfind(end, 0) == 0) break;
    if (in) section.push_back(line);
    if (line == heading) in = found = true;
  }
  EXPECT_TRUE(found) << "no section " << heading;
  return section;
}

std::string Trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

/// A status as the lists name it, without a remark in brackets at its end.
std::string StatusName(std::string cell) {
  cell = Trimmed(cell);
  if (!cell.empty() && cell.back() == ')') {
    if (const size_t open = cell.rfind(" ("); open != std::string::npos) cell.erase(open);
  }
  return cell;
}

/// The options named in `text`: each word that starts with one or two
/// hyphens and a letter.
Names OptionsIn(const std::string& text) {
  static const std::regex option("(^|[^-A-Za-z0-9])(--?[A-Za-z][-A-Za-z]*)");
  Names names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    names.insert((*it)[2]);
  return names;
}

/// A line of the manual page's source as text: no request, no font changes,
/// no quotes, \- as a hyphen.
std::string RoffText(std::string line) {
  if (!line.empty() && line[0] == '.') {
    const size_t space = line.find(' ');
    line = space == std::string::npos ? "" : line.substr(space + 1);
  }
  line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex("\""), "");
  return Trimmed(line);
}

/// The tags of the manual page's section `name`: the line after each .TP.
std::vector<std::string> ManTags(const std::string& name) {
  const std::vector<std::string> lines = Section(ReadSource("docs/twinsweep.1"), ".SH " + name, ".SH ");
  std::vector<std::string> tags;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] == ".TP") tags.push_back(RoffText(lines[i + 1]));
  return tags;
}

/// The first cells of the rows of the README's table under `heading`.
std::vector<std::string> ReadmeFirstCells(const std::string& heading) {
  std::vector<std::string> cells;
  bool header = true;
  for (const std::string& line : Section(ReadSource("README.md"), heading, "## ")) {
    if (line.rfind("|", 0) != 0) {
      if (!cells.empty()) break;  // the table ended
      continue;
    }
    if (header || line.rfind("|---", 0) == 0) {
      header = false;
      continue;
    }
    cells.push_back(line.substr(1, line.find('|', 1) - 1));
  }
  return cells;
}

Names TableOptions() {
  Names names;
  for (const usage::Option& option : usage::kOptions) names.merge(OptionsIn(std::string(option.names)));
  return names;
}

Names TableStatuses() {
  Names statuses;
  for (const usage::ExitStatus& status : usage::kExitStatuses) statuses.insert(std::string(status.status));
  return statuses;
}

std::string Help() {
  ProcessOptions options;
  options.argv = {TWINSWEEP_BINARY, "--help"};
  const ProcessResult result = RunProcess(options, "");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

TEST(Usage, TheTableNamesEachOptionAndStatusOnce) {
  size_t names = 0;
  for (const usage::Option& option : usage::kOptions) names += OptionsIn(std::string(option.names)).size();
  EXPECT_EQ(TableOptions().size(), names);
  EXPECT_EQ(TableStatuses().size(), usage::kExitStatuses.size());
  EXPECT_TRUE(TableStatuses().count(std::to_string(usage::kUsageStatus)));
}

// The three lists may agree and still leave out a signal that stops the
// pass: the table must name each signal the run catches to stop.
TEST(Usage, TheTableNamesEverySignalThatStopsThePass) {
  std::string killed;
  for (const usage::ExitStatus& status : usage::kExitStatuses)
    if (status.status.rfind("killed by ", 0) == 0) killed = std::string(status.status);
  ASSERT_FALSE(killed.empty()) << "no status for a pass stopped by a signal";
  for (int signal : kStopSignals) {
    const std::string name = std::string("SIG") + sigabbrev_np(signal);
    EXPECT_NE(killed.find(name), std::string::npos) << killed << " does not name " << name;
  }
}

TEST(Usage, HelpListsTheOptionsAndStatusesOfTheTable) {
  const std::string help = Help();
  Names options;
  for (const std::string& line : Section(help, "Options:", "Exit status:"))
    if (line.rfind("  -", 0) == 0) options.merge(OptionsIn(line.substr(0, line.find("  ", 2))));
  EXPECT_EQ(options, TableOptions()) << help;

  Names statuses;
  for (const std::string& line : Section(help, "Exit status:", "\x01")) {
    if (line.rfind("  ", 0) != 0) continue;
    const std::string rest = line.substr(2);
    const size_t end = std::isdigit(static_cast<unsigned char>(rest[0])) ? rest.find(' ') : rest.find(':');
    statuses.insert(rest.substr(0, end));
  }
  EXPECT_EQ(statuses, TableStatuses()) << help;
}

TEST(Usage, ManualPageListsTheOptionsAndStatusesOfTheTable) {
  Names options;
  for (const std::string& tag : ManTags("OPTIONS")) options.merge(OptionsIn(tag));
  EXPECT_EQ(options, TableOptions());
  EXPECT_EQ(ManTags("OPTIONS").size(), usage::kOptions.size()) << "one entry per option";

  Names statuses;
  for (const std::string& tag : ManTags("EXIT STATUS")) statuses.insert(StatusName(tag));
  EXPECT_EQ(statuses, TableStatuses());
  EXPECT_EQ(ManTags("EXIT STATUS").size(), usage::kExitStatuses.size()) << "one entry per status";
}

TEST(Usage, ReadmeListsTheOptionsAndStatusesOfTheTable) {
  const std::vector<std::string> optionRows = ReadmeFirstCells("## Options");
  Names options;
  for (const std::string& cell : optionRows) options.merge(OptionsIn(cell));
  EXPECT_EQ(options, TableOptions());
  EXPECT_EQ(optionRows.size(), usage::kOptions.size()) << "one row per option";

  const std::vector<std::string> statusRows = ReadmeFirstCells("## Exit status");
  Names statuses;
  for (const std::string& cell : statusRows) statuses.insert(StatusName(cell));
  EXPECT_EQ(statuses, TableStatuses());
  EXPECT_EQ(statusRows.size(), usage::kExitStatuses.size()) << "one row per status";
}

}  // namespace

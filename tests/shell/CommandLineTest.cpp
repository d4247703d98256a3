/*
 * Checks command-line parsing. For each row it builds argv with a program name first and parses it
 * against the options from MakeOptionsDescription into a variables_map, capturing all output in a
 * string stream. It then compares the return code, the printed text and which switches were
 * recorded. In the table, -1 means parsing went through silently, 0 means the usage was printed,
 * and 1 means the usage followed by the parser's message. A second test checks the column layout
 * of the printed options description.
 */
#include "shell/CommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

// The exact text printed for the description, which every row with a non-negative result must see
// first.
const char* const kUsage =
    "Orvane Technologies, Inc. RTSP Server 1.0.5.145884:\n"
    "  -h [ --help ]         Show usage\n"
    "  --install             Install Windows service\n"
    "  --remove              Remove Windows service\n";

struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  int result;
  std::string printed;  // after the usage; "" and result -1: nothing printed at all
  // Names of switches that must appear in the variables map; checked only for rows whose result is
  // negative.
  std::vector<std::string> given;
};

std::ostream& operator<<(std::ostream& out, const CommandLineCase& c) { return out << c.name; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ParsesOrPrintsUsageAndTheParserError) {
  const CommandLineCase& c = GetParam();
  // The first entry plays the part of a program name, so the parser sees the row's arguments after
  // it, as from a real main.
  std::vector<const char*> argv{"orvane-rtsp-server"};
  for (const auto& argument : c.arguments) argv.push_back(argument.c_str());
  boost::program_options::variables_map variables;
  std::ostringstream out;
  const auto options = MakeOptionsDescription();
  EXPECT_EQ(ParseCommandLine(options, static_cast<int>(argv.size()), argv.data(), variables, out),
            c.result);
  // A negative result must print nothing at all; otherwise the output is the usage and then the
  // row's text, e.g. "\nunrecognised option '-x'\n".
  EXPECT_EQ(out.str(), c.result < 0 ? std::string() : kUsage + c.printed);
  if (c.result < 0) {
    // Each of the three switches must be present exactly when the row lists it.
    for (const char* option : {"help", "install", "remove"}) {
      const bool expected = std::find(c.given.begin(), c.given.end(), option) != c.given.end();
      EXPECT_EQ(variables.count(option) == 1, expected) << option;
    }
  }
}

// Help wins over --install and --remove and returns 0. A stray word or a bad option returns 1 even
// alongside --help. "--inst" is taken as a prefix of --install.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoOption", {}, -1, "", {}},
        CommandLineCase{"ShortHelp", {"-h"}, 0, "", {}},
        CommandLineCase{"LongHelp", {"--help"}, 0, "", {}},
        CommandLineCase{"HelpBeatsInstall", {"--install", "--help"}, 0, "", {}},
        CommandLineCase{"HelpBeatsRemove", {"-h", "--remove"}, 0, "", {}},
        CommandLineCase{"Install", {"--install"}, -1, "", {"install"}},
        CommandLineCase{"Remove", {"--remove"}, -1, "", {"remove"}},
        CommandLineCase{
            "InstallAndRemove", {"--remove", "--install"}, -1, "", {"install", "remove"}},
        CommandLineCase{"PrefixOfALongOption", {"--inst"}, -1, "", {"install"}},
        CommandLineCase{"StrayWord",
                        {"start"},
                        1,
                        "\ntoo many positional options have been specified on the command line\n",
                        {}},
        CommandLineCase{"StrayWordWithHelp",
                        {"--help", "start"},
                        1,
                        "\ntoo many positional options have been specified on the command line\n",
                        {}},
        CommandLineCase{"ValueGivenToASwitch",
                        {"--install=yes"},
                        1,
                        "\noption '--install' does not take any arguments\n",
                        {}},
        CommandLineCase{"UnknownOption", {"--start"}, 1, "\nunrecognised option '--start'\n", {}},
        CommandLineCase{"UnknownShortOption", {"-x"}, 1, "\nunrecognised option '-x'\n", {}}),
    [](const auto& info) { return info.param.name; });

// The first line is the caption. Each later line is one option, at most 80 characters, whose
// description begins at column 40 or before.
TEST(OptionsDescriptionTest, DescriptionsStartNoFurtherRightThanColumn40) {
  std::ostringstream out;
  out << MakeOptionsDescription();
  std::istringstream lines(out.str());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Orvane Technologies, Inc. RTSP Server 1.0.5.145884:");
  int options = 0;
  while (std::getline(lines, line)) {
    ++options;
    EXPECT_LE(line.size(), 80u);
    // Searching from 2 skips the two-space indent, so the first double blank found is the gap
    // after the option names.
    const auto gap = line.find("  ", 2);
    ASSERT_NE(gap, std::string::npos) << line;
    EXPECT_LE(line.find_first_not_of(' ', gap), 40u) << line;
  }
  // One line each for help, install and remove.
  EXPECT_EQ(options, 3);
}

}  // namespace
}  // namespace orvane

#include "base/Log.h"
#include "support/LogCapture.h"

#include "ShellTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <iomanip>
#include <regex>
#include <sstream>

namespace orvane {
namespace {

TEST(SeverityTest, WritesItsTextAndInvalidOutsideTheRange) {
  const std::pair<unsigned, const char*> cases[] = {{0, "DEBUG"},   {1, "INFO"},  {2, "WARNING"},
                                                    {3, "ERROR"},   {4, "FATAL"}, {5, "INVALID"},
                                                    {99, "INVALID"}};
  for (const auto& [value, text] : cases) {
    std::ostringstream out;
    out << static_cast<Severity>(value);
    EXPECT_EQ(out.str(), text) << value;
  }
}

TEST(SeverityTest, WidthAndAdjustmentApplyToTheText) {
  std::ostringstream out;
  out << std::left << std::setw(8) << Severity::INFO << "|" << std::setw(8) << Severity::WARNING
      << "|";
  EXPECT_EQ(out.str(), "INFO    |WARNING |");
}

TEST(LogCaptureTest, CapturesEveryLevel) {
  test::LogCapture capture;
  LOG(DEBUG) << "debug " << 1;
  LOG(INFO) << "info " << 2;
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, Severity::DEBUG);
  EXPECT_EQ(records[0].message, "debug 1");
  EXPECT_EQ(records[1].message, "info 2");
}

// Counts how often it is written into a stream.
struct FormatCounter {
  static int count;
};
int FormatCounter::count = 0;
std::ostream& operator<<(std::ostream& out, const FormatCounter&) {
  ++FormatCounter::count;
  return out << "counted";
}

// The real file sink, in a child process of its own (the sink and its writer thread stay
// for the life of the process). Exits with the number of times a DEBUG record's pieces were
// formatted.
void WriteSampleLog(const std::string& folder, const std::string& tag) {
  if (::chdir(folder.c_str()) != 0) std::exit(100);
  SetUpLog();
  LOG(DEBUG) << "debug never written " << FormatCounter{};
  LOG(INFO) << tag << " info " << 42;
  LOG(WARNING) << "ignored bad server configuration entry";
  LOG(ERROR) << "bad listen address: "
             << "x";
  LOG(FATAL) << "unable to open configuration file "
             << "rtsp-server.conf";
  BOOST_LOG_SEV(ProcessLogger(), static_cast<Severity>(7)) << "out of range";
  FlushLog();
  LOG(INFO) << tag << " after the flush";
  std::exit(FormatCounter::count);
}

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogFileTest, WritesFormattedLinesInfoAndAboveAndContinuesTheDaysFile) {
  // The child runs this body again from the start: it finds the parent's folder in the
  // environment instead of making one of its own.
  const char* const kFolderVariable = "ORVANE_LOG_TEST_FOLDER";
  std::optional<test::TempFolder> own;
  std::string folder;
  if (const char* inherited = std::getenv(kFolderVariable)) {
    folder = inherited;
  } else {
    own.emplace();
    folder = own->Path().string();
    ::setenv(kFolderVariable, folder.c_str(), 1);
  }
  ASSERT_FALSE(folder.empty());
  // The logs folder does not exist yet: the first record creates it.
  EXPECT_EXIT(WriteSampleLog(folder, "first"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(WriteSampleLog(folder, "second"), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kFolderVariable);

  const std::string file = test::TheLogFile(folder);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(std::regex_match(std::filesystem::path(file).filename().string(),
                               std::regex(R"(20[0-9]{6}\.txt)")))
      << file;
  const std::regex line(R"(([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] (.*))");
  std::vector<std::string> bodies;
  for (const auto& text : test::Lines(test::ReadFile(file))) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    bodies.push_back(match[2]);
  }
  std::vector<std::string> expected;
  for (const std::string tag : {"first", "second"}) {
    expected.push_back("INFO    " + tag + " info 42");
    expected.push_back("WARNING ignored bad server configuration entry");
    expected.push_back("ERROR   bad listen address: x");
    expected.push_back("FATAL   unable to open configuration file rtsp-server.conf");
    expected.push_back("INVALID out of range");
    expected.push_back("INFO    " + tag + " after the flush");
  }
  EXPECT_EQ(bodies, expected);
}

}  // namespace
}  // namespace orvane

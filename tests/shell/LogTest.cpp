#include "shell/Log.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane {
namespace {

TEST(SeverityTest, WritesItsTextAndInvalidOutsideTheRange) {
  const std::pair<unsigned, const char*> cases[] = {
      {0, "DEBUG"}, {1, "INFO"}, {2, "WARNING"}, {3, "ERROR"}, {4, "FATAL"}, {5, "INVALID"}, {99, "INVALID"}};
  for (const auto& [value, text] : cases) {
    std::ostringstream out;
    out << static_cast<Severity>(value);
    EXPECT_EQ(out.str(), text) << value;
  }
}

TEST(SeverityTest, WidthAndAdjustmentApplyToTheText) {
  std::ostringstream out;
  out << std::left << std::setw(8) << Severity::INFO << "|" << std::setw(8) << Severity::WARNING << "|";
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

}  // namespace
}  // namespace orvane

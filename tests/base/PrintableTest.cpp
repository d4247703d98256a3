// Text from clients and the configuration reaches the log as one line of valid UTF-8.

#include "base/Printable.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orvane {
namespace {

// One input for Printable with a limit of 16 and the exact text it must return.
struct PrintableCase {
  std::string name;
  std::string input;
  std::string expected;
};
std::ostream& operator<<(std::ostream& out, const PrintableCase& c) { return out << c.name; }

class PrintableTest : public ::testing::TestWithParam<PrintableCase> {};

// The limit of 16 matters only to the Cut case, where 20 x's become the first 16 followed by
// "...(cut)".
TEST_P(PrintableTest, EscapesWhatCouldBreakALine) {
  EXPECT_EQ(Printable(GetParam().input, 16), GetParam().expected);
}

// A backslash is itself escaped as \x5C so escapes in the output cannot be mistaken for input
// text; valid multibyte UTF-8 passes through, while each byte of an invalid, truncated or overlong
// sequence is escaped on its own, as C3 before "(" shows.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableTest,
    ::testing::Values(
        PrintableCase{"Plain", "lobby/12?start=1", "lobby/12?start=1"},
        PrintableCase{"ControlsAndEscape", "a\r\nb\x1b[2Jc\x7f", "a\\x0D\\x0Ab\\x1B[2Jc\\x7F"},
        PrintableCase{"Backslash", "a\\x41", "a\\x5Cx41"},
        PrintableCase{"ValidUtf8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        PrintableCase{"InvalidUtf8", "a\xff\xc3(\xed\xa0\x80", "a\\xFF\\xC3(\\xED\\xA0\\x80"},
        PrintableCase{"Overlong", "\xc0\xaf", "\\xC0\\xAF"},
        PrintableCase{"Cut", std::string(20, 'x'), std::string(16, 'x') + "...(cut)"}),
    [](const ::testing::TestParamInfo<PrintableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane

// The stream-name grammar: splitting, the camera id read, the search window and the
// stream name of a SETUP path.
#include "rtsp/StreamName.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orvane {
namespace {

// One row of the grammar table. When error is not None, the test stops after comparing the error,
// so server, cameraId and query are read only for rows that parse.
struct NameCase {
  std::string name;
  StreamNameError error;
  std::string server;
  // Signed 32-bit: the table accepts -7 and the minimum -2147483648 and rejects 2147483648.
  std::int32_t cameraId;
  std::string query;
};

// Lets gtest print a case as its quoted name, so a failing row is identified by its input string.
std::ostream& operator<<(std::ostream& out, const NameCase& c) {
  return out << '"' << c.name << '"';
}

class ParseStreamNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ParseStreamNameTest, SplitsAndReadsTheCameraId) {
  const NameCase& c = GetParam();
  StreamName parsed;
  // ASSERT so that a wrong error code ends the case before any field of parsed is compared.
  ASSERT_EQ(ParseStreamName(c.name, parsed), c.error);
  if (c.error != StreamNameError::None) return;
  EXPECT_EQ(parsed.serverName, c.server);
  EXPECT_EQ(parsed.cameraId, c.cameraId);
  EXPECT_EQ(parsed.query, c.query);
}

// Short aliases keep each table row on one line.
constexpr auto kOk = StreamNameError::None;
constexpr auto kNoSlash = StreamNameError::ServerAndCameraRequired;
constexpr auto kBadId = StreamNameError::BadCameraId;

// Each row's error is what ParseStreamName must return. The rows show the rules: the name splits
// at its first "/", and a "?" before that "/" is ServerAndCameraRequired. The camera id is read
// from the text after that "/". Leading blanks are skipped, one sign and leading zeros are
// allowed, and reading stops at the first non-digit, so "12junk" gives 12. No digits, or a value
// outside 32 bits, is BadCameraId. The query is everything after the first "?", so "12?a?b" gives
// "a?b".
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseStreamNameTest,
    ::testing::Values(NameCase{"lobby/12", kOk, "lobby", 12, ""},
                      NameCase{"lobby/12?start=1&length=2", kOk, "lobby", 12, "start=1&length=2"},
                      NameCase{"lobby", kNoSlash, "", 0, ""},       // no "/"
                      NameCase{"lobby?x/12", kNoSlash, "", 0, ""},  // "?" before the first "/"
                      NameCase{"?/12", kNoSlash, "", 0, ""}, NameCase{"", kNoSlash, "", 0, ""},
                      NameCase{"lobby/", kBadId, "", 0, ""},  // no digits
                      NameCase{"lobby/abc", kBadId, "", 0, ""},
                      NameCase{"lobby/?start=1&length=2", kBadId, "", 0, ""},
                      NameCase{"lobby/-", kBadId, "", 0, ""},
                      NameCase{"lobby/+ 12", kBadId, "", 0, ""},       // sign then blank
                      NameCase{"lobby/12junk", kOk, "lobby", 12, ""},  // the rest is ignored
                      NameCase{"lobby/12/x", kOk, "lobby", 12, ""},
                      NameCase{"lobby/+12", kOk, "lobby", 12, ""},
                      NameCase{"lobby/012", kOk, "lobby", 12, ""},
                      NameCase{"lobby/ \t12", kOk, "lobby", 12, ""},  // leading blanks skipped
                      NameCase{"lobby/-7", kOk, "lobby", -7, ""},
                      NameCase{"lobby/2147483647", kOk, "lobby", 2147483647, ""},
                      NameCase{"lobby/-2147483648", kOk, "lobby",
                               std::numeric_limits<std::int32_t>::min(), ""},
                      NameCase{"lobby/2147483648", kBadId, "", 0, ""},  // out of 32-bit range
                      NameCase{"lobby/-2147483649", kBadId, "", 0, ""},
                      NameCase{"lobby/99999999999999999999999", kBadId, "", 0, ""},
                      NameCase{"lobby/12?", kOk, "lobby", 12, ""},  // "?" last: empty query
                      NameCase{"lobby/12?foo=bar", kOk, "lobby", 12, "foo=bar"},
                      NameCase{"/12", kOk, "", 12, ""},            // empty server name
                      NameCase{"Lobby/12", kOk, "Lobby", 12, ""},  // case kept for the exact lookup
                      NameCase{"a/b/12", kBadId, "", 0, ""},       // the first "/" splits
                      NameCase{"lobby/12?a?b", kOk, "lobby", 12, "a?b"}));  // the first "?" splits

// One row for ParseSearchParameters. When ok is false, start and end are not compared with the
// row; the test checks instead that the outputs were left alone.
struct WindowCase {
  std::string query;
  bool ok;
  std::int64_t start;
  // The end of the window is start plus length, so "start=100&length=50" gives 100 and 150.
  std::int64_t end;
};

std::ostream& operator<<(std::ostream& out, const WindowCase& c) {
  return out << '"' << c.query << '"';
}

class ParseSearchParametersTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ParseSearchParametersTest, ReadsTheWindow) {
  const WindowCase& c = GetParam();
  // Seeded with values no row produces, so a write on failure shows up as a changed 1234 or 5678.
  std::int64_t start = 1234;
  std::int64_t end = 5678;
  ASSERT_EQ(ParseSearchParameters(c.query, start, end), c.ok);
  if (c.ok) {
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  } else {
    EXPECT_EQ(start, 1234);  // untouched on failure
    EXPECT_EQ(end, 5678);
  }
}

// Int64 bounds for the rows that reach the edge of the range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The rows show that "start=" is found anywhere, even inside "xstart=". The start text runs up to
// the next "&length=", so "start=5&x=1&length=3" fails on "5&x=1". The length text runs to the
// next "&" or the end. Each text must be a whole decimal with an optional sign and no blanks, hex
// or trailing letters. The sum must fit 64 bits: max plus 1 fails, while -1 plus max gives max-1.
INSTANTIATE_TEST_SUITE_P(
    Windows, ParseSearchParametersTest,
    ::testing::Values(
        WindowCase{"start=100&length=50", true, 100, 150},
        WindowCase{"start=1&length=2", true, 1, 3},
        WindowCase{"xstart=5&length=3&foo=1", true, 5, 8},  // keys anywhere, length to "&"
        WindowCase{"start=-10&length=5", true, -10, -5},    // negative window
        WindowCase{"start=10&length=-20", true, 10, -10},   // negative length taken as is
        WindowCase{"start=+7&length=+3", true, 7, 10},
        WindowCase{"a=1&start=0&length=0&b=2", true, 0, 0}, WindowCase{"foo=bar", false, 0, 0},
        WindowCase{"start=5&x=1&length=3", false, 0, 0},  // start text is "5&x=1"
        WindowCase{"length=3&start=5", false, 0, 0},      // no "&length="
        WindowCase{"&length=3&start=5", false, 0, 0},     // "&length=" before "start="
        WindowCase{"start=5", false, 0, 0}, WindowCase{"start=&length=3", false, 0, 0},
        WindowCase{"start=5&length=", false, 0, 0}, WindowCase{"start=5&length=&x", false, 0, 0},
        WindowCase{"start= 5&length=3", false, 0, 0},  // no blanks
        WindowCase{"start=5&length=3x", false, 0, 0}, WindowCase{"start=-&length=3", false, 0, 0},
        WindowCase{"start=0x10&length=3", false, 0, 0},
        WindowCase{"start=9223372036854775807&length=0", true, kMax, kMax},
        WindowCase{"start=-9223372036854775808&length=0", true, kMin, kMin},
        WindowCase{"start=9223372036854775808&length=0", false, 0, 0},  // does not fit
        WindowCase{"start=-9223372036854775809&length=0", false, 0, 0},
        WindowCase{"start=9223372036854775807&length=1", false, 0, 0},  // end overflows
        WindowCase{"start=-9223372036854775808&length=-1", false, 0, 0},
        WindowCase{"start=-1&length=-9223372036854775808", false, 0, 0},
        WindowCase{"start=-1&length=9223372036854775807", true, -1, kMax - 1}));

// A SETUP path and the stream name it must reduce to.
struct SetupCase {
  std::string path;
  std::string name;
};

std::ostream& operator<<(std::ostream& out, const SetupCase& c) {
  return out << '"' << c.path << '"';
}

class StreamNameOfSetupPathTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(StreamNameOfSetupPathTest, DropsTheTrackControl) {
  EXPECT_EQ(StreamNameOfSetupPath(GetParam().path), GetParam().name);
}

// As the rows show, a final "/stream=" followed by digits is dropped, as in "lobby/stream=0"
// giving "lobby". A "/stream=" with no digits, or with a letter, stays. With a query, a trailing
// "/" is dropped, and "lobby/12?/stream=0" keeps its empty "?". Without a query, "lobby/12/" is
// returned as it is.
INSTANTIATE_TEST_SUITE_P(
    SetupPaths, StreamNameOfSetupPathTest,
    ::testing::Values(SetupCase{"lobby/12/stream=0", "lobby/12"},
                      SetupCase{"lobby/12?start=1&length=2/stream=0", "lobby/12?start=1&length=2"},
                      SetupCase{"lobby/12?start=1&length=2/", "lobby/12?start=1&length=2"},
                      SetupCase{"lobby/12?/stream=0", "lobby/12?"},
                      SetupCase{"lobby/12/stream=12", "lobby/12"},
                      SetupCase{"lobby/12", "lobby/12"},
                      SetupCase{"lobby/12?start=1&length=2", "lobby/12?start=1&length=2"},
                      SetupCase{"lobby/12/", "lobby/12/"},  // no query: the name as it is
                      SetupCase{"lobby/12/stream=", "lobby/12/stream="},  // not a track control
                      SetupCase{"lobby/12/stream=x", "lobby/12/stream=x"},
                      SetupCase{"lobby/stream=0", "lobby"}));

}  // namespace
}  // namespace orvane

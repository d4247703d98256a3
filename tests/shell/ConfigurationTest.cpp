/*
 * Tests the configuration loader. The first three tests cover the parsing helpers: integers read
 * the way scanf reads them, strict dotted-quad listen addresses, and the effective RTSP port. The
 * Load helper writes a file into a temporary folder and calls LoadConfigurationFile, collecting
 * the server callbacks, both output parameters and the INFO-and-above log. The parameterized
 * suites compare those results with a table of expected outcomes. The last tests cover User
 * entries and their digest, then LoadConfiguration. That function takes no path and reads
 * rtsp-server.conf from the working directory, so those tests switch the directory and restore it
 * afterwards.
 */
#include "link/VideoStreamer.h"
#include "rtsp/ViewerAuth.h"
#include "shell/Configuration.h"
#include "shell/StartUp.h"
#include "sim/Simulator.h"
#include "support/LogCapture.h"
#include "support/SimFixture.h"

#include "ShellTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace orvane {

// Compares all five fields through std::tie, so EXPECT_EQ can compare whole vectors of
// ServerConfig.
bool operator==(const ServerConfig& a, const ServerConfig& b) {
  return std::tie(a.address, a.username, a.password, a.path, a.port) ==
         std::tie(b.address, b.username, b.password, b.path, b.port);
}
// Lets gtest print a ServerConfig in failure messages instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const ServerConfig& c) {
  return out << "{" << c.address << ", " << c.username << ", " << c.password << ", " << c.path
             << ", " << c.port << "}";
}

namespace {

using test::LogCapture;
using test::TempFolder;

// The cases pin down scanf %d behaviour. Leading whitespace and one sign are accepted, and reading
// stops at the first non-digit: "12abc" gives 12 and "0x10" gives 0. A sign followed by a space
// fails. Values past the int32 range clamp to its maximum or minimum instead of failing.
TEST(ReadIntegerTest, ReadsLikeScanfPercentD) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"8554", 8554},
      {"  \t42", 42},
      {"+7", 7},
      {"-5", -5},
      {"12abc", 12},
      {"0x10", 0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"+ 3", std::nullopt},
      {"007", 7},
      {"2147483647", 2147483647},
      {"99999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999", -2147483647 - 1}};
  for (const auto& [text, expected] : cases) {
    // The -777 sentinel shows that a failed read leaves the output untouched; value_or(-777)
    // expects exactly that.
    std::int32_t value = -777;
    EXPECT_EQ(ReadInteger(text, value), expected.has_value()) << text;
    EXPECT_EQ(value, expected.value_or(-777)) << text;
  }
}

std::uint32_t NetworkOrder(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned char bytes[] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                 static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

TEST(ListenAddressTest, OnlyADottedQuadThatCanBeListenedOn) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"127.0.0.1", NetworkOrder(127, 0, 0, 1)},
      {"192.168.1.10", NetworkOrder(192, 168, 1, 10)},
      {"0.0.0.0", 0u},
      {"255.255.255.254", NetworkOrder(255, 255, 255, 254)},
      {"255.255.255.255", std::nullopt},
      {"localhost", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.1234", std::nullopt},
      {"::1", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    // 0xDEADBEEF marks the output as untouched, because every failing case must leave it alone.
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(ParseListenAddress(text, address), expected.has_value()) << text;
    EXPECT_EQ(address, expected.value_or(0xDEADBEEF)) << text;
  }
}

// Keeps the low 16 bits and turns a zero result into 8554. 70000 is 65536 + 4464, so it gives
// 4464. 65536 has zero low bits and falls back to 8554, and -1 keeps 0xFFFF, which is 65535.
TEST(EffectivePortTest, LowSixteenBitsAnd8554WhenNone) {
  const std::pair<std::int32_t, std::uint16_t> cases[] = {
      {0, 8554}, {8000, 8000}, {554, 554}, {70000, 4464}, {65536, 8554}, {-1, 65535}};
  for (const auto& [configured, effective] : cases)
    EXPECT_EQ(EffectiveRtspPort(configured), effective) << configured;
}

// Loads `text` (nullopt: no file) and returns what the loader did.
struct Loaded {
  // The loader's return value: false when the file cannot be opened or parsed, or when the listen
  // address is bad.
  bool result;
  std::int32_t port;
  std::uint32_t listenAddress;
  std::vector<ServerConfig> servers;
  std::vector<std::pair<Severity, std::string>> logged;  // INFO and above
};

// With nullopt no file is written, so the loader finds nothing at the path. The capture is created
// before the call, so every record the loader logs is collected.
Loaded Load(const std::optional<std::string>& text) {
  TempFolder folder;
  const std::string path = folder / "rtsp-server.conf";
  if (text) test::WriteFile(path, *text);
  LogCapture log;
  // The same sentinels as kNoPort and kNoAddress below. A case expecting them asserts that the
  // loader never wrote that output.
  Loaded loaded{false, -777, 0xDEADBEEF, {}, {}};
  loaded.result = LoadConfigurationFile(
      path, [&](const ServerConfig& config) { loaded.servers.push_back(config); }, loaded.port,
      loaded.listenAddress);
  // DEBUG records are dropped so that the expected log lists only need the user-visible lines.
  for (const auto& record : log.Records())
    if (record.severity >= Severity::INFO)
      loaded.logged.emplace_back(record.severity, record.message);
  return loaded;
}

// The messages name the file by its bare name, even though Load passes the full temporary path.
const std::pair<Severity, std::string> kUnableToOpen{
    Severity::FATAL, "unable to open configuration file rtsp-server.conf"};
const std::pair<Severity, std::string> kNoServers{
    Severity::WARNING, "no halvyn servers configured in rtsp-server.conf"};
const std::pair<Severity, std::string> kIgnored{Severity::WARNING,
                                                "ignored bad server configuration entry"};
// The INFO line each accepted server entry logs, keyed by its Path attribute.
std::pair<Severity, std::string> ServerLine(const std::string& path) {
  return {Severity::INFO, "Server: " + path};
}

struct RootCase {
  std::string name;
  std::optional<std::string> text;
  bool result;
  std::int32_t port;            // -777: untouched
  std::uint32_t listenAddress;  // 0xDEADBEEF: untouched
  std::vector<std::pair<Severity, std::string>> logged;
};

// Gives gtest a readable case name in failure output.
std::ostream& operator<<(std::ostream& out, const RootCase& c) { return out << c.name; }

class RootElementTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootElementTest, ReadsPortAndListenAddress) {
  const RootCase& c = GetParam();
  const Loaded loaded = Load(c.text);
  EXPECT_EQ(loaded.result, c.result);
  EXPECT_EQ(loaded.port, c.port);
  EXPECT_EQ(loaded.listenAddress, c.listenAddress);
  EXPECT_EQ(loaded.logged, c.logged);
  // None of the root cases has a valid Server element directly under the root, so the callback
  // must never run.
  EXPECT_TRUE(loaded.servers.empty());
}

// These must equal the values Load starts from, or the untouched cases would fail.
constexpr std::int32_t kNoPort = -777;
constexpr std::uint32_t kNoAddress = 0xDEADBEEF;

// A missing, empty or ill-formed file, or one without a root, fails with the same FATAL line. Any
// root name is accepted, and attribute and element names are case-sensitive. A Port that does not
// parse or an empty ListenAddress leaves its output alone and still succeeds. A bad listen address
// returns false after one ERROR and stops before servers are read, so no "no servers" warning
// follows. Only Server elements that are direct children of the root are read.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootElementTest,
    ::testing::Values(
        RootCase{"MissingFile", std::nullopt, false, kNoPort, kNoAddress, {kUnableToOpen}},
        RootCase{"EmptyFile", "", false, kNoPort, kNoAddress, {kUnableToOpen}},
        RootCase{
            "NotWellFormed", "<Config Port=\"9000\">", false, kNoPort, kNoAddress, {kUnableToOpen}},
        RootCase{"NoRootElement",
                 "<?xml version=\"1.0\"?>\n<!-- nothing -->\n",
                 false,
                 kNoPort,
                 kNoAddress,
                 {kUnableToOpen}},
        RootCase{"BareRoot", "<Config/>", true, kNoPort, kNoAddress, {kNoServers}},
        RootCase{"AnyRootName",
                 "<?xml version=\"1.0\"?><Whatever Port=\"9000\"/>",
                 true,
                 9000,
                 kNoAddress,
                 {kNoServers}},
        RootCase{"PortLikeScanf", "<C Port=\" +9001x\"/>", true, 9001, kNoAddress, {kNoServers}},
        RootCase{"PortNotANumber", "<C Port=\"rtsp\"/>", true, kNoPort, kNoAddress, {kNoServers}},
        RootCase{"PortZero", "<C Port=\"0\"/>", true, 0, kNoAddress, {kNoServers}},
        RootCase{"PortCaseMatters", "<C port=\"9000\"/>", true, kNoPort, kNoAddress, {kNoServers}},
        RootCase{"EmptyListenAddress",
                 "<C ListenAddress=\"\"/>",
                 true,
                 kNoPort,
                 kNoAddress,
                 {kNoServers}},
        RootCase{"ListenAddress",
                 "<C ListenAddress=\"127.0.0.1\"/>",
                 true,
                 kNoPort,
                 NetworkOrder(127, 0, 0, 1),
                 {kNoServers}},
        RootCase{"AllOnesListenAddress",
                 "<C ListenAddress=\"255.255.255.255\"/>",
                 false,
                 kNoPort,
                 kNoAddress,
                 {{Severity::ERROR, "bad listen address: 255.255.255.255"}}},
        RootCase{"BadListenAddressStopsBeforeServers",
                 "<C ListenAddress=\"my-host\"><Server Address=\"a\" Username=\"u\" Password=\"p\" "
                 "Path=\"x\"/></C>",
                 false,
                 kNoPort,
                 kNoAddress,
                 {{Severity::ERROR, "bad listen address: my-host"}}},
        RootCase{
            "NestedServersAreNotRead",
            "<C><Group><Server Address=\"a\" Username=\"u\" Password=\"p\" Path=\"x\"/></Group>"
            "</C>",
            true,
            kNoPort,
            kNoAddress,
            {kNoServers}},
        RootCase{"ServerNameCaseMatters",
                 "<C><server Address=\"a\" Username=\"u\" Password=\"p\" Path=\"x\"/></C>",
                 true,
                 kNoPort,
                 kNoAddress,
                 {kNoServers}}),
    [](const auto& info) { return info.param.name; });

struct ServerCase {
  std::string name;
  std::string servers;  // children of the root
  std::vector<ServerConfig> passed;
  std::vector<std::pair<Severity, std::string>> logged;
};

std::ostream& operator<<(std::ostream& out, const ServerCase& c) { return out << c.name; }

class ServerEntryTest : public ::testing::TestWithParam<ServerCase> {};

// The root always carries Port 8554, so every case also checks that server entries leave the root
// port alone.
TEST_P(ServerEntryTest, PassesValidEntriesOnInFileOrder) {
  const ServerCase& c = GetParam();
  const Loaded loaded = Load("<RtspServer Port=\"8554\">" + c.servers + "</RtspServer>");
  EXPECT_TRUE(loaded.result);
  EXPECT_EQ(loaded.port, 8554);
  EXPECT_EQ(loaded.servers, c.passed);
  EXPECT_EQ(loaded.logged, c.logged);
}

// 22609 is the port an entry gets when its Port attribute is absent or not a number, as the
// DefaultPort and PortNotANumber cases show.
ServerConfig Entry(std::string address, std::string username, std::string password,
                   std::string path, std::uint16_t port = 22609) {
  ServerConfig config;
  config.address = std::move(address);
  config.username = std::move(username);
  config.password = std::move(password);
  config.path = std::move(path);
  config.port = port;
  return config;
}

// Address, Username, Password and Path are required, but an empty Password counts as present. Port
// keeps its low 16 bits, so 70000 becomes 4464. A zero result, as from 0 or 65536, and a negative
// value each reject the entry. XML entities are decoded before the values are passed on. Rejected
// entries, non-Server siblings and text content do not stop later entries. A duplicate Path is
// passed on twice, in file order.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerEntryTest,
    ::testing::Values(
        ServerCase{
            "Complete",
            R"(<Server Address="10.1.1.5" Port="22610" Username="admin" Password="pw" Path="lobby"/>)",
            {Entry("10.1.1.5", "admin", "pw", "lobby", 22610)},
            {ServerLine("lobby")}},
        ServerCase{"DefaultPort",
                   R"(<Server Address="hv" Username="u" Password="p" Path="x"/>)",
                   {Entry("hv", "u", "p", "x")},
                   {ServerLine("x")}},
        ServerCase{"PortNotANumber",
                   R"(<Server Address="hv" Port="http" Username="u" Password="p" Path="x"/>)",
                   {Entry("hv", "u", "p", "x")},
                   {ServerLine("x")}},
        ServerCase{"EmptyPasswordIsValid",
                   R"(<Server Address="hv" Username="u" Password="" Path="x"/>)",
                   {Entry("hv", "u", "", "x")},
                   {ServerLine("x")}},
        ServerCase{"NoPassword", R"(<Server Address="hv" Username="u" Path="x"/>)", {}, {kIgnored}},
        ServerCase{"NoAddress", R"(<Server Username="u" Password="p" Path="x"/>)", {}, {kIgnored}},
        ServerCase{"NoUsername", R"(<Server Address="hv" Password="p" Path="x"/>)", {}, {kIgnored}},
        ServerCase{"NoPath", R"(<Server Address="hv" Username="u" Password="p"/>)", {}, {kIgnored}},
        ServerCase{"AttributeCaseMatters",
                   R"(<Server address="hv" Username="u" Password="p" Path="x"/>)",
                   {},
                   {kIgnored}},
        ServerCase{"NegativePort",
                   R"(<Server Address="hv" Port="-5" Username="u" Password="p" Path="x"/>)",
                   {},
                   {kIgnored}},
        ServerCase{"PortZero",
                   R"(<Server Address="hv" Port="0" Username="u" Password="p" Path="x"/>)",
                   {},
                   {kIgnored}},
        ServerCase{"PortAboveSixteenBits",
                   R"(<Server Address="hv" Port="70000" Username="u" Password="p" Path="x"/>)",
                   {Entry("hv", "u", "p", "x", 4464)},
                   {ServerLine("x")}},
        ServerCase{"PortWhoseLowBitsAreZero",
                   R"(<Server Address="hv" Port="65536" Username="u" Password="p" Path="x"/>)",
                   {},
                   {kIgnored}},
        ServerCase{
            "EntitiesAreDecoded",
            R"(<Server Address="hv" Username="o&apos;brien" Password="a&amp;b&lt;c&quot;" Path="x"/>)",
            {Entry("hv", "o'brien", "a&b<c\"", "x")},
            {ServerLine("x")}},
        ServerCase{
            "BadEntryDoesNotStopTheOthers",
            R"(<Server Address="hv1" Username="u" Path="a"/>)"
            R"(<Other/><Server Address="hv2" Username="u" Password="p" Path="b">text</Server>)",
            {Entry("hv2", "u", "p", "b")},
            {kIgnored, ServerLine("b")}},
        ServerCase{"SamePathTwiceIsPassedTwice",
                   R"(<Server Address="hv1" Username="u" Password="p" Path="lobby"/>)"
                   R"(<Server Address="hv2" Username="u" Password="p" Path="lobby"/>)",
                   {Entry("hv1", "u", "p", "lobby"), Entry("hv2", "u", "p", "lobby")},
                   {ServerLine("lobby"), ServerLine("lobby")}},
        ServerCase{"NestedEntryIsNotRead",
                   R"(<Server Address="hv1" Username="u" Password="p" Path="a"/>)"
                   R"(<Group><Server Address="hv2" Username="u" Password="p" Path="b"/></Group>)",
                   {Entry("hv1", "u", "p", "a")},
                   {ServerLine("a")}}),
    [](const auto& info) { return info.param.name; });

// The loader as start-up calls it: rtsp-server.conf in the working directory, with the
// real VideoStreamer.
TEST(UserEntriesTest, GoodEntriesAreKeptInOrderAndBadOnesSkippedWithTheirWarning) {
  // The first three User entries are valid; each entry after them fails one check, and the
  // expected log below gives each reason. bob uses child elements: the callback's checks show his
  // PasswordHash trimmed and lower-cased, and his Paths split on commas with blanks and empty
  // pieces dropped. kim sits inside Nested and is neither read nor reported.
  const std::string text =
      "<Config>"
      "<User Name=\"alice\" Password=\"secret\"/>"
      "<User><Name>bob</Name><PasswordHash> 18388D1FA2765F459EE58EE7AEB455FD </PasswordHash>"
      "<Paths> lobby , garage ,</Paths></User>"
      "<User Name=\"carol\" Password=\"\" AllowBasic=\"true\"/>"
      "<User Password=\"x\"/>"
      "<User Name=\"a:b\" Password=\"x\"/>"
      "<User Name=\"alice\" Password=\"other\"/>"
      "<User Name=\"eve\"/>"
      "<User Name=\"frank\" Password=\"x\" PasswordHash=\"1860da6ebf9cffd3b8d523b5bd189d7c\"/>"
      "<User Name=\"gina\" PasswordHash=\"1836a81b8617dcac804482763a72161\"/>"
      "<User Name=\"hank\" Password=\"x\" Paths=\" , \"/>"
      "<User Name=\"ivan\" PasswordHash=\"1860da6ebf9cffd3b8d523b5bd189d7c\" AllowBasic=\"1\"/>"
      "<User Name=\"jill\" Password=\"x\" AllowBasic=\"maybe\"/>"
      "<Nested><User Name=\"kim\" Password=\"x\"/></Nested>"
      "</Config>";
  TempFolder folder;
  const std::string path = folder / "rtsp-server.conf";
  test::WriteFile(path, text);
  LogCapture log;
  std::int32_t port = 0;
  std::uint32_t listenAddress = 0;
  std::vector<ViewerAccount> viewers;
  // The viewer list is passed as a trailing pointer; the server callback does nothing because this
  // test checks only users.
  ASSERT_TRUE(LoadConfigurationFile(
      path, [](const ServerConfig&) {}, port, listenAddress, &viewers));

  // Only alice, bob and carol survive; the second alice is refused because the name is already
  // taken.
  ASSERT_EQ(viewers.size(), 3u);
  EXPECT_EQ(viewers[0].name, "alice");
  EXPECT_EQ(viewers[0].password, "secret");
  // A User without Paths may watch every path.
  EXPECT_TRUE(viewers[0].allPaths);
  EXPECT_FALSE(viewers[0].allowBasic);
  EXPECT_EQ(viewers[1].name, "bob");
  EXPECT_EQ(viewers[1].password, "");
  EXPECT_EQ(viewers[1].passwordHash, "1860da6ebf9cffd3b8d523b5bd189d7c");
  EXPECT_FALSE(viewers[1].allPaths);
  EXPECT_EQ(viewers[1].paths, (std::vector<std::string>{"lobby", "garage"}));
  EXPECT_TRUE(viewers[1].MayWatch("garage"));
  // Path matching is case-sensitive, so "Lobby" does not match "lobby".
  EXPECT_FALSE(viewers[1].MayWatch("Lobby"));
  EXPECT_EQ(viewers[2].name, "carol");
  EXPECT_TRUE(viewers[2].allowBasic);

  std::vector<std::string> logged;
  for (const auto& record : log.Records())
    if (record.severity >= Severity::INFO) logged.push_back(record.message);
  const std::string bad = "ignored bad user entry";
  // Acceptance and rejection lines come in file order, and each rejection names its entry where it
  // has one. The "no servers" warning comes last, after all User lines.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "User: alice",
                        "User: bob",
                        "User: carol",
                        bad + ": no Name",
                        bad + " \"a:b\": a Name may not contain ':'",
                        bad + " \"alice\": the Name is taken by an earlier User",
                        bad + " \"eve\": no Password or PasswordHash",
                        bad + " \"frank\": both Password and PasswordHash",
                        bad + " \"gina\": PasswordHash is not 32 hexadecimal digits (md5 of "
                              "name:realm:password)",
                        bad + " \"hank\": Paths lists no server path",
                        bad + " \"ivan\": AllowBasic needs a Password: Basic cannot use a "
                              "PasswordHash",
                        bad + " \"jill\": AllowBasic is neither true nor false",
                        "no halvyn servers configured in rtsp-server.conf",
                    }));
}

TEST(UserEntriesTest, APasswordHashIsMd5OfNameRealmAndPassword) {
  // As `printf '%s' 'bob:Orvane RTSP Server:hunter2' | md5sum` prints it.
  EXPECT_EQ(ViewerPasswordHash("bob", "hunter2"), "1860da6ebf9cffd3b8d523b5bd189d7c");
}

TEST(LoadConfigurationTest, ReadsTheFileInTheWorkingDirectory) {
  TempFolder folder;
  test::WriteFile(folder / "rtsp-server.conf",
                  "<Config Port=\"9100\" ListenAddress=\"127.0.0.1\"/>");
  // LoadConfiguration takes no path, so the test moves into the temporary folder and moves back
  // afterwards.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  LogCapture log;
  std::int32_t port = 0;
  std::uint32_t listenAddress = 0;
  // Declared outside the block so the VideoStreamer is destroyed before the working directory is
  // restored.
  bool result;
  {
    VideoStreamer streamer;
    result = LoadConfiguration(streamer, port, listenAddress);
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(result);
  EXPECT_EQ(port, 9100);
  EXPECT_EQ(listenAddress, NetworkOrder(127, 0, 0, 1));
  EXPECT_TRUE(log.Contains("no halvyn servers configured in rtsp-server.conf"));
}

// Every valid entry reaches the VideoStreamer's ConnectServer: the one that logs in at the
// simulated server ends up in its server table, the one refused does not.
TEST(LoadConfigurationTest, HandsTheEntriesToTheVideoStreamer) {
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  ASSERT_TRUE(sim.Start());
  TempFolder folder;
  // Each entry points at the running simulator's port, so one entry can log in with valid
  // credentials and the other is refused.
  const std::string port = std::to_string(sim.Port());
  test::WriteFile(folder / "rtsp-server.conf",
                  "<Config>"
                  "<Server Address=\"127.0.0.1\" Port=\"" +
                      port +
                      "\" Username=\"admin\" Password=\"admin\" Path=\"lobby\"/>"
                      "<Server Address=\"127.0.0.1\" Port=\"" +
                      port +
                      "\" Username=\"admin\" Password=\"wrong\" Path=\"yard\"/>"
                      "</Config>");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  LogCapture log;
  VideoStreamer streamer;
  std::int32_t rtspPort = 0;
  std::uint32_t listenAddress = 0;
  // Both entries log their "Server:" line when read, so the refused "yard" is logged too. Only
  // "lobby" ends up in the streamer's server table.
  const bool result = LoadConfiguration(streamer, rtspPort, listenAddress);
  // Restored before the checks, so a failing expectation cannot leave the process in the temporary
  // folder.
  std::filesystem::current_path(previous);
  EXPECT_TRUE(result);
  EXPECT_NE(streamer.FindServer("lobby"), nullptr);
  EXPECT_EQ(streamer.FindServer("yard"), nullptr);
  EXPECT_TRUE(log.Contains("Server: lobby"));
  EXPECT_TRUE(log.Contains("Server: yard"));
  EXPECT_TRUE(log.Contains("server login failed"));
}

}  // namespace
}  // namespace orvane

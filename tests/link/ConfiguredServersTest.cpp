// The "Server" entries of rtsp-server.conf, from the file through the configuration loader
// to the login at a simulated server and the server table.

#include "link/VideoStreamer.h"
#include "shell/Configuration.h"
#include "sim/Simulator.h"
#include "support/LogCapture.h"
#include "support/SimFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::LogCapture;

// One loader case: the XML entries to write, the server paths expected in the table and those
// expected absent, and the expected log lines.
struct ConfigCase {
  std::string name;
  // The servers; "@PORT@" is the simulator's port, "@CLOSED@" a port nobody listens on.
  std::string servers;
  std::vector<std::string> found;
  std::vector<std::string> missing;
  // INFO and above without the catalogue lines; "@" is the simulator's address.
  std::vector<std::string> messages;
};

// Lets the test framework print a case by its name.
std::ostream& operator<<(std::ostream& out, const ConfigCase& c) { return out << c.name; }

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ConfiguredServersTest : public ::testing::TestWithParam<ConfigCase> {};

// Each entry goes from the file through the loader to ConnectServer, and the test then checks both
// the server table and the log.
TEST_P(ConfiguredServersTest, LoadsValidEntriesAndLogsInWithTheDecodedValues) {
  const ConfigCase& c = GetParam();
  halvyn::SimConfig simConfig = halvyn::SampleSimConfig();
  // Extra users: guest with an empty password, and ops with a password of XML special characters
  // for the entity-decoding case.
  simConfig.users.push_back({"guest", ""});
  simConfig.users.push_back({"ops", "a&b<c\"d'e"});
  halvyn::Simulator sim(simConfig);
  ASSERT_TRUE(sim.Start());
  // Port 0 lets the system choose a port; the simulator is stopped right away, so nothing listens
  // on the port it had.
  halvyn::SimConfig closedConfig;
  closedConfig.port = 0;
  halvyn::Simulator closed(closedConfig);
  ASSERT_TRUE(closed.Start());
  const std::string closedPort = std::to_string(closed.Port());
  closed.Stop();

  // The case name and the process id keep files of different cases and parallel runs apart.
  const std::string path =
      ::testing::TempDir() + "link-" + c.name + "-" + std::to_string(getpid()) + ".conf";
  {
    std::ofstream file(path);
    // The entries are wrapped in the RtspServer root element, after the placeholders are replaced.
    file << "<?xml version=\"1.0\"?>\n<RtspServer Port=\"8554\">\n"
         << ReplaceAll(ReplaceAll(c.servers, "@PORT@", std::to_string(sim.Port())), "@CLOSED@",
                       closedPort)
         << "</RtspServer>\n";
  }

  LogCapture log;
  VideoStreamer streamer;
  std::int32_t port = 0;
  std::uint32_t listenAddress = 0;
  // The loader calls the lambda once per entry it accepts; it returns true here even when entries
  // are ignored, and port and listenAddress are not checked.
  EXPECT_TRUE(LoadConfigurationFile(
      path, [&](const ServerConfig& config) { streamer.ConnectServer(config); }, port,
      listenAddress));
  // The file is removed right after loading, before any check can stop the test.
  std::remove(path.c_str());

  for (const auto& name : c.found) EXPECT_NE(streamer.FindServer(name), nullptr) << name;
  for (const auto& name : c.missing) EXPECT_EQ(streamer.FindServer(name), nullptr) << name;
  std::vector<std::string> messages;
  // Catalogue lines start with "ID=" and depend on the simulator's cameras, so they are left out.
  for (const auto& m : log.Messages(Severity::INFO)) {
    if (m.rfind("ID=", 0) != 0) messages.push_back(m);
  }
  std::vector<std::string> expected;
  for (const auto& m : c.messages) {
    expected.push_back(ReplaceAll(m, "@", "127.0.0.1:" + std::to_string(sim.Port())));
  }
  EXPECT_EQ(messages, expected);
}

// The warning logged for each entry the loader rejects.
const std::string kIgnored = "ignored bad server configuration entry";

// Ports are read like scanf: leading spaces, a plus sign and trailing junk are accepted. Only
// Server elements directly under the root are read. Two entries with one path both log in but
// leave a single table entry. Messages follow the file order.
INSTANTIATE_TEST_SUITE_P(
    Entries, ConfiguredServersTest,
    ::testing::Values(
        ConfigCase{
            "Valid",
            R"(<Server Address="127.0.0.1" Port="@PORT@" Username="admin" Password="admin" Path="lobby"/>)",
            {"lobby"},
            {},
            {"Server: lobby", "successful login to @"}},
        ConfigCase{"MissingPasswordIsSkipped",
                   R"(<Server Address="127.0.0.1" Port="@PORT@" Username="admin" Path="lobby"/>)",
                   {},
                   {"lobby"},
                   {kIgnored}},
        ConfigCase{"MissingAddressIsSkipped",
                   R"(<Server Port="@PORT@" Username="admin" Password="admin" Path="lobby"/>)",
                   {},
                   {"lobby"},
                   {kIgnored}},
        ConfigCase{
            "AttributeNamesHaveExactCase",
            R"(<Server address="127.0.0.1" Port="@PORT@" Username="admin" Password="admin" Path="lobby"/>)",
            {},
            {"lobby"},
            {kIgnored}},
        ConfigCase{
            "EmptyPasswordIsValid",
            R"(<Server Address="127.0.0.1" Port="@PORT@" Username="guest" Password="" Path="guest"/>)",
            {"guest"},
            {},
            {"Server: guest", "successful login to @"}},
        ConfigCase{
            "NegativePortIsSkipped",
            R"(<Server Address="127.0.0.1" Port="-5" Username="admin" Password="admin" Path="lobby"/>)",
            {},
            {"lobby"},
            {kIgnored}},
        ConfigCase{
            "PortReadLikeScanf",
            R"(<Server Address="127.0.0.1" Port="  +@PORT@junk" Username="admin" Password="admin" Path="lobby"/>)",
            {"lobby"},
            {},
            {"Server: lobby", "successful login to @"}},
        ConfigCase{
            "EntityDecodedPasswordReachesTheLogin",
            R"(<Server Address="127.0.0.1" Port="@PORT@" Username="ops" Password="a&amp;b&lt;c&quot;d&apos;e" Path="ops"/>)",
            {"ops"},
            {},
            {"Server: ops", "successful login to @"}},
        ConfigCase{
            "NestedServerIsNotRead",
            R"(<Group><Server Address="127.0.0.1" Port="@PORT@" Username="admin" Password="admin" Path="lobby"/></Group>)",
            {},
            {"lobby"},
            {"no halvyn servers configured in rtsp-server.conf"}},
        ConfigCase{
            "TwoEntriesWithOnePath",
            R"(<Server Address="127.0.0.1" Port="@PORT@" Username="admin" Password="admin" Path="lobby"/>
                      <Server Address="127.0.0.1" Port="@PORT@" Username="admin" Password="admin" Path="lobby"/>)",
            {"lobby"},
            {},
            {"Server: lobby", "successful login to @", "Server: lobby", "successful login to @"}},
        ConfigCase{
            "UnreachableAmongSeveral",
            R"(<Server Address="127.0.0.1" Port="@PORT@" Username="admin" Password="admin" Path="a"/>
                      <Server Address="127.0.0.1" Port="@CLOSED@" Username="admin" Password="admin" Path="b"/>
                      <Server Address="127.0.0.1" Port="@PORT@" Username="admin" Password="wrong" Path="c"/>
                      <Server Address="127.0.0.1" Port="@PORT@" Username="admin" Password="admin" Path="d"/>)",
            {"a", "d"},
            {"b", "c"},
            {"Server: a", "successful login to @", "Server: b", "server connect failed",
             "Server: c", "server login failed", "Server: d", "successful login to @"}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// Without "Port" the entry goes to 22609. Checked on what reaches ConnectServer, so that no
// connection is made to whatever may listen on that port here.
TEST(ConfiguredServers, PortDefaultsTo22609) {
  // The lambda only collects entries, so no connection is tried to the unresolved host.
  const std::string path =
      ::testing::TempDir() + "link-default-port-" + std::to_string(getpid()) + ".conf";
  {
    std::ofstream file(path);
    // The root here is named R and there is no XML declaration, yet the entry is read.
    file << R"(<R><Server Address="hv.example" Username="u" Password="p" Path="x"/></R>)";
  }
  std::vector<ServerConfig> entries;
  std::int32_t port = 0;
  std::uint32_t listenAddress = 0;
  EXPECT_TRUE(LoadConfigurationFile(
      path, [&](const ServerConfig& config) { entries.push_back(config); }, port, listenAddress));
  std::remove(path.c_str());
  ASSERT_EQ(entries.size(), 1u);
  // With no Port attribute, the entry gets 22609.
  EXPECT_EQ(entries[0].port, 22609);
  EXPECT_EQ(entries[0].address, "hv.example");
  EXPECT_EQ(entries[0].path, "x");
}

}  // namespace
}  // namespace orvane

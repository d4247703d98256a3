// The real executable, copied into a temporary folder with its rtsp-server.conf, run as
// systemd or a terminal would run it, and stopped by signals.

#include "ShellTestSupport.h"
#include "sim/Simulator.h"
#include "support/RawRtspClient.h"
#include "support/SimFixture.h"
#include "support/StopUnderLoad.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::kProgramLimit;
using test::RawRtspClient;
using test::TempFolder;

// First log line of every run, compared after test::LogLinesWithoutTime has removed the time. The
// severity is padded to eight characters, as in every expected line below: "INFO" plus four
// spaces, "WARNING" plus one, "FATAL" plus three.
const std::string kBannerLine =
    "INFO    Orvane Technologies, Inc. RTSP Server 1.0.5.145884 started.";

// The lines of `log` contain `expected` in this order (other lines may come between).
::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& log,
                                           const std::vector<std::string>& expected) {
  // Matching is greedy. `next` indexes the first expected line not yet seen, and each log line can
  // satisfy only that one. For expected {A, B} and log {B, A, B}, the first B is skipped, A moves
  // next to 1 and the last B moves it to 2.
  std::size_t next = 0;
  for (const auto& line : log)
    if (next < expected.size() && line == expected[next]) ++next;
  // An empty expected list always succeeds. On failure, next < expected.size(), so expected[next]
  // below is in range.
  if (next == expected.size()) return ::testing::AssertionSuccess();
  // Only the first missing line is named, since no later expected line is checked once one is
  // missing. The whole log follows it.
  auto failure = ::testing::AssertionFailure()
                 << "missing, in order: \"" << expected[next] << "\"\nlog:\n";
  for (const auto& line : log) failure << line << "\n";
  return failure;
}

// Re-reads the log file on each call, so polling through test::WaitFor sees lines the server has
// just written. Gives 0 while the server has not yet created its log file.
std::size_t LogCount(const TempFolder& folder, const std::string& text) {
  const std::string file = test::TheLogFile(folder.Path());
  if (file.empty()) return 0;
  const std::string log = test::ReadFile(file);
  std::size_t count = 0;
  // The search restarts at at + 1, so overlapping matches are counted too.
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// True once `text` appears at least once in the log.
bool LogHas(const TempFolder& folder, const std::string& text) {
  return LogCount(folder, text) > 0;
}

// A datagram socket that plays systemd's notify socket.
class NotifySocket {
 public:
  // Binds a Unix datagram socket at `path` to receive the server's notify messages. A failed bind
  // is recorded rather than thrown, so the test asserts Bound() itself. snprintf cuts short a path
  // longer than sun_path.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Only closes the descriptor; the bound socket file stays where it was made.
  ~NotifySocket() { ::close(fd_); }
  bool Bound() const { return bound_; }
  // Drains the datagrams already queued without blocking: a zero time-out makes poll return 0 as
  // soon as the queue is empty. Each datagram becomes one string, cut at 256 bytes.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      char buffer[256];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// NOTIFY_SOCKET is set as systemd would set it. The server is then driven through an idle
// connection, a request, two service controls and SIGTERM, and afterwards the whole log and the
// notify messages are checked.
TEST(ProgramTest, ServesUntilSigtermAndLogsTheWholeRun) {
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  const std::uint16_t port = test::FreeTcpPort();
  ASSERT_NE(port, 0);
  test::WriteFile(folder / "rtsp-server.conf",
                  "<?xml version=\"1.0\"?>\n<RtspServer Port=\"" + std::to_string(port) + "\"/>\n");
  NotifySocket notify(folder / "notify.sock");
  ASSERT_TRUE(notify.Bound());

  ChildProcess server({program}, test::ProgramOptions(folder.Path().string(),
                                                      {{"NOTIFY_SOCKET", folder / "notify.sock"}}));
  // Waits for the connect URL line, which marks the end of start-up, or for an early exit. A
  // server that fails to start is then reported at once with its log, not after kProgramLimit.
  ASSERT_TRUE(test::WaitFor([&] { return LogHas(folder, "connect URL is") || !server.Running(); },
                            kProgramLimit));
  ASSERT_TRUE(server.Running()) << test::ReadFile(test::TheLogFile(folder.Path()));

  // A connection that never sends a request.
  RawRtspClient silent(port);
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(
      test::WaitFor([&] { return LogHas(folder, "client 127.0.0.1: connected"); }, kProgramLimit));
  // Closing before the next client connects fixes the log order: the first "connection closed"
  // must come before the second "connected" for ContainsInOrder below.
  silent.Close();
  EXPECT_TRUE(test::WaitFor([&] { return LogHas(folder, "client 127.0.0.1: connection closed"); },
                            kProgramLimit));

  // No stream exists without a video server.
  RawRtspClient client(port, 10s);
  ASSERT_TRUE(client.Connected());
  // No video server is configured, so the camera path cannot resolve and DESCRIBE is answered 404.
  const auto response =
      client.Request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(port) + "/anything/1",
                     {"Accept: application/sdp"});
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.reason, "Not Found");
  client.Close();
  // Waiting for both closes before any signal keeps both "connection closed" lines ahead of the
  // status lines in the log.
  EXPECT_TRUE(
      test::WaitFor([&] { return LogCount(folder, "connection closed") == 2; }, kProgramLimit));

  // INTERROGATE and an unexpected control, then STOP.
  server.Signal(SIGHUP);
  EXPECT_TRUE(
      test::WaitFor([&] { return LogHas(folder, "setting service status to 4"); }, kProgramLimit));
  // SIGUSR1 reaches the handler as opcode 128. The expected log shows it logged as a warning and
  // followed by another status-4 report.
  server.Signal(SIGUSR1);
  EXPECT_TRUE(test::WaitFor(
      [&] { return LogHas(folder, "unexpected service control opcode: 128"); }, kProgramLimit));
  // SIGTERM is the stop. Exit status must be 0 and standard output empty, since all logging goes
  // to the log file.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(kProgramLimit), 0);
  EXPECT_EQ(server.Stdout(), "");

  const auto log = test::LogLinesWithoutTime(test::TheLogFile(folder.Path()));
  // The status-1 line is expected twice: once when the stop control is handled and again after
  // "Program complete.". log.back() below pins the second one as the last line.
  EXPECT_TRUE(ContainsInOrder(
      log, {kBannerLine, "WARNING no halvyn servers configured in rtsp-server.conf",
            "WARNING no User entries in rtsp-server.conf: any client that reaches the RTSP port "
            "may watch every camera",
            "INFO    client 127.0.0.1: connected", "INFO    client 127.0.0.1: connection closed",
            "INFO    client 127.0.0.1: connected", "INFO    client 127.0.0.1: connection closed",
            "INFO    setting service status to 4", "WARNING unexpected service control opcode: 128",
            "INFO    setting service status to 4", "INFO    setting service status to 1",
            "INFO    Program complete.", "INFO    setting service status to 1"}));
  // At least three lines, so that log[0] and log.back() below index a real log.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], kBannerLine);
  // The address is left open with [0-9.]+, while the port and the path placeholders must match
  // exactly. count_if demands the line exactly once.
  const std::regex connectUrl("INFO    connect URL is rtsp://[0-9.]+:" + std::to_string(port) +
                              "/<server>/<camera id>");
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [&](const std::string& line) { return std::regex_match(line, connectUrl); }),
      1);
  EXPECT_EQ(log.back(), "INFO    setting service status to 1");
  // Exactly two datagrams must have arrived, readiness and then stopping, in that order.
  EXPECT_EQ(notify.Messages(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// With one User entry in the file, OPTIONS passes without credentials. DESCRIBE on the same
// connection is refused with 401 and a challenge header. The log names the user and lacks the
// warning about missing users.
TEST(ProgramTest, UserEntriesOfTheFileGuardEveryRequestButOptions) {
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  const std::uint16_t port = test::FreeTcpPort();
  ASSERT_NE(port, 0);
  test::WriteFile(folder / "rtsp-server.conf",
                  "<?xml version=\"1.0\"?>\n<RtspServer Port=\"" + std::to_string(port) +
                      "\">\n  <User Name=\"guard\" Password=\"gate-7\"/>\n</RtspServer>\n");
  ChildProcess server({program}, test::ProgramOptions(folder.Path().string()));
  ASSERT_TRUE(test::WaitFor([&] { return LogHas(folder, "connect URL is") || !server.Running(); },
                            kProgramLimit));
  ASSERT_TRUE(server.Running()) << test::ReadFile(test::TheLogFile(folder.Path()));

  RawRtspClient client(port, 10s);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/lobby/1";
  EXPECT_EQ(client.Request("OPTIONS", url).status, 200);
  const auto refused = client.Request("DESCRIBE", url, {"Accept: application/sdp"});
  EXPECT_EQ(refused.status, 401);
  // Header names are looked up in lower case.
  EXPECT_NE(refused.headers.count("www-authenticate"), 0u);
  client.Close();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(kProgramLimit), 0);
  // Only the user name is searched for in the log.
  EXPECT_TRUE(LogHas(folder, "INFO    User: guard"));
  EXPECT_FALSE(LogHas(folder, "no User entries"));
}

// Under the usual soft limit of 1024 descriptors, more idle connections than that: the
// connections beyond the cap are refused, the process keeps running, a player that was
// already playing plays on, and one that comes once the idle ones have gone plays too.
TEST(ProgramTest, MoreIdleConnectionsThanDescriptorsLeaveThePlayersPlaying) {
  // A simulated video server on loopback gives the camera lobby/1 real frames to send.
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  ASSERT_TRUE(sim.Start(nullptr));
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  const std::uint16_t port = test::FreeTcpPort();
  ASSERT_NE(port, 0);
  test::WriteFile(folder / "rtsp-server.conf",
                  "<RtspServer Port=\"" + std::to_string(port) +
                      "\"><Server Address=\"127.0.0.1\" Port=\"" + std::to_string(sim.Port()) +
                      "\" Username=\"admin\" Password=\"admin\" Path=\"lobby\"/></RtspServer>");
  // prlimit sets both the soft and the hard descriptor limit to 1024 before the program starts, so
  // 1200 idle connections cannot all be held.
  ChildProcess server({"prlimit", "--nofile=1024:1024", program},
                      test::ProgramOptions(folder.Path().string()));
  ASSERT_TRUE(test::WaitFor([&] { return LogHas(folder, "connect URL is") || !server.Running(); },
                            kProgramLimit));
  ASSERT_TRUE(server.Running()) << test::ReadFile(test::TheLogFile(folder.Path()));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/lobby/1";

  // 250 frames: about 10 s of video, through the whole flood.
  ChildProcess player({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                       "-frames:v", "250", "-f", "null", "-"},
                      test::ProgramOptions(folder.Path().string()));
  // The flood starts only after the server has logged the player's URL lookup. The player is
  // therefore already being served when the limit is hit.
  ASSERT_TRUE(test::WaitFor([&] { return LogHas(folder, "URL lookup: lobby/1"); }, kProgramLimit))
      << test::ReadFile(test::TheLogFile(folder.Path()))
      << test::ReadFile(folder / "child-stderr.txt");
  {
    // All idle clients are destroyed at the end of this block, which frees the server's
    // descriptors before the late player connects.
    std::vector<std::unique_ptr<RawRtspClient>> idle;
    // 1200 is above the 1024 limit, so some connections must meet the cap and cause the warning
    // awaited next.
    for (int i = 0; i < 1200; ++i) idle.push_back(std::make_unique<RawRtspClient>(port, 1s));
    EXPECT_TRUE(test::WaitFor([&] { return LogHas(folder, "WARNING connection limit reached"); },
                              kProgramLimit));
    EXPECT_TRUE(server.Running());
  }
  // 60 s covers the roughly 10 s of video plus the flood. A nonzero exit means the player lost its
  // stream.
  EXPECT_EQ(player.Wait(60s), 0) << test::ReadFile(folder / "child-stderr.txt");

  // The idle connections are gone: a new player gets in and plays.
  const auto late = test::Run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                               url, "-frames:v", "25", "-f", "null", "-"},
                              30s);
  // The late player must get 25 frames within 30 s.
  EXPECT_EQ(late.exitCode, 0) << late.err;
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(kProgramLimit), 0);
}

// SIGINT (Ctrl+C) is a stop like SIGTERM; SIGPWR is the shutdown control.
TEST(ProgramTest, SigintAndSigpwrStopItToo) {
  // Each signal gets its own folder, program copy and port, so the two runs share no log.
  for (const int signal : {SIGINT, SIGPWR}) {
    TempFolder folder;
    const std::string program = test::InstallProgramCopy(folder.Path());
    test::WriteFile(folder / "rtsp-server.conf",
                    "<RtspServer Port=\"" + std::to_string(test::FreeTcpPort()) + "\"/>");
    ChildProcess server({program}, test::ProgramOptions(folder.Path().string()));
    ASSERT_TRUE(test::WaitFor([&] { return LogHas(folder, "connect URL is") || !server.Running(); },
                              kProgramLimit));
    server.Signal(signal);
    EXPECT_EQ(server.Wait(kProgramLimit), 0) << signal;
    const auto log = test::LogLinesWithoutTime(test::TheLogFile(folder.Path()));
    // Here the stopped status comes before "Program complete.", being logged when the control is
    // handled.
    EXPECT_TRUE(ContainsInOrder(
        log, {kBannerLine, "INFO    setting service status to 1", "INFO    Program complete."}))
        << signal;
  }
}

// SIGTERM while clients play and others wait between DESCRIBE and PLAY of a camera
// nothing else plays: the RTSP side ends before the link, so the run ends in order: exit
// status 0, "Program complete." then the final status line, and in the sanitizer build no
// report. bench_stop_bench repeats this stop with more clients.
TEST(ProgramTest, SigtermWhileClientsPlayAndWaitEndsTheRunInOrder) {
  // Eight clients play and four halt between DESCRIBE and PLAY. StopUnderLoad sends the stop and
  // gathers the exit code, the log, standard error and any sanitizer report.
  test::StopLoad load;
  load.playing = 8;
  load.waiting = 4;
  load.limit = kProgramLimit;
  const test::StopOutcome outcome = test::StopUnderLoad(load);
  // An empty setUpFailure means the load was in place before the stop. Otherwise the checks below
  // would judge a run that never had its clients.
  ASSERT_EQ(outcome.setUpFailure, "") << outcome.log << outcome.stderrText;
  EXPECT_EQ(outcome.exitCode, 0) << outcome.log << outcome.stderrText;
  EXPECT_TRUE(outcome.endedWithProgramComplete) << outcome.log;
  EXPECT_EQ(outcome.sanitizerReport, "");
}

// A stop with clients connected leaves their connections in TIME_WAIT on the server's
// side; the next run gets its port back at once all the same.
TEST(ProgramTest, ARestartAfterAStopWithAClientConnectedListensAtOnce) {
  // One folder and one port serve both runs, so the log counts below grow across runs.
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  const std::uint16_t port = test::FreeTcpPort();
  test::WriteFile(folder / "rtsp-server.conf",
                  "<RtspServer Port=\"" + std::to_string(port) + "\"/>");
  for (int run = 1; run <= 2; ++run) {
    ChildProcess server({program}, test::ProgramOptions(folder.Path().string()));
    ASSERT_TRUE(test::WaitFor(
        [&] {
          // The log keeps the first run's lines, so run 2 waits for the second connect URL line,
          // not the first.
          return LogCount(folder, "connect URL is") == static_cast<std::size_t>(run) ||
                 !server.Running();
        },
        kProgramLimit));
    ASSERT_TRUE(server.Running()) << "run " << run << ": "
                                  << test::ReadFile(test::TheLogFile(folder.Path()));
    // The client stays connected through the stop, so the server's side of the connection is
    // closed first.
    RawRtspClient client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(test::WaitFor(
        [&] {
          return LogCount(folder, "client 127.0.0.1: connected") == static_cast<std::size_t>(run);
        },
        kProgramLimit));
    server.Signal(SIGTERM);  // the server closes first: its side waits in TIME_WAIT
    EXPECT_EQ(server.Wait(kProgramLimit), 0) << "run " << run;
  }
  // Neither run may log a listen failure, which is how a port still held from the first run would
  // show.
  EXPECT_EQ(LogCount(folder, "failed to listen"), 0u);
}

// A stop while the servers are being logged in to ends the start-up after the login under
// way (bounded by the SDK's 5 s time-out), not after all of them.
TEST(ProgramTest, AStopDuringStartUpEndsItAfterTheLoginUnderWay) {
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  // A Halvyn server that never answers: each login waits out the SDK's time-out.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Loopback with port 0 lets bind pick a free port, which getsockname then reads back into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket listens but is never accepted or read. Connections complete into the backlog of 16,
  // enough for six servers, yet nothing is ever answered.
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string servers;
  // Six entries named s0 to s5 share the silent port. Waiting out every login would take about 30
  // s.
  for (int i = 0; i < 6; ++i) {
    servers += "<Server Address=\"127.0.0.1\" Port=\"" + std::to_string(ntohs(address.sin_port)) +
               "\" Username=\"a\" Password=\"b\" Path=\"s" + std::to_string(i) + "\"/>";
  }
  test::WriteFile(folder / "rtsp-server.conf", "<RtspServer Port=\"" +
                                                   std::to_string(test::FreeTcpPort()) + "\">" +
                                                   servers + "</RtspServer>");
  ChildProcess server({program}, test::ProgramOptions(folder.Path().string()));
  // "Server: s0" marks the first login under way; the stop is sent at that point.
  ASSERT_TRUE(test::WaitFor([&] { return LogHas(folder, "Server: s0") || !server.Running(); },
                            kProgramLimit));
  const auto stopped = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(kProgramLimit), 0);
  // 8 s leaves room for the one 5 s login in progress, but not for a second.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s) << "all six logins were waited for";
  ::close(silent);
  const auto log = test::LogLinesWithoutTime(test::TheLogFile(folder.Path()));
  EXPECT_TRUE(ContainsInOrder(
      log, {kBannerLine, "INFO    Program complete.", "INFO    setting service status to 1"}));
  // Start-up never finished, so no connect URL was logged.
  EXPECT_EQ(LogCount(folder, "connect URL is"), 0u);
}

TEST(ProgramTest, BusyPortEndsTheRunWithFailedToListen) {
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  // Held on all interfaces, as the server would bind it.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address means any interface and port 0. The kernel picks the port, which stays held
  // until the program has ended.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  test::WriteFile(folder / "rtsp-server.conf", "<C Port=\"" + std::to_string(port) + "\"/>");

  // Runs the program to its exit with no arguments. The blocker is closed only afterwards, so the
  // port is busy throughout.
  const auto outcome = test::RunToEnd(program, {}, folder.Path().string());
  ::close(blocker);
  // A run that never served is a failure: systemd's Restart=on-failure tries again.
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.out, "");
  // The whole log must equal these five lines. It has no User warning and no connect URL when
  // listening fails.
  EXPECT_EQ(test::LogLinesWithoutTime(test::TheLogFile(folder.Path())),
            (std::vector<std::string>{
                kBannerLine, "WARNING no halvyn servers configured in rtsp-server.conf",
                "FATAL   failed to listen on port " + std::to_string(port),
                "INFO    Program complete.", "INFO    setting service status to 1"}));
}

TEST(ProgramTest, UnreadableConfigurationEndsTheRunAtOnce) {
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  // The root element lacks its closing "/>", so the file is not well-formed XML.
  test::WriteFile(folder / "rtsp-server.conf", "<RtspServer Port=\"8554\"");
  const auto outcome = test::RunToEnd(program, {}, folder.Path().string());
  EXPECT_EQ(outcome.exitCode, 1);
  // The run ends right after the banner, before any warning about servers or users.
  EXPECT_EQ(test::LogLinesWithoutTime(test::TheLogFile(folder.Path())),
            (std::vector<std::string>{
                kBannerLine, "FATAL   unable to open configuration file rtsp-server.conf",
                "INFO    Program complete.", "INFO    setting service status to 1"}));
}

// One command-line run: its arguments, the exit status expected and the last line it prints on
// standard output.
struct CommandCase {
  std::vector<std::string> arguments;
  int exitCode;
  std::string lastLine;  // of standard output
};

TEST(ProgramTest, CommandLinePrintsOnStandardOutputOnlyAndStartsNothing) {
  // Help is printed for --help, and also when -h comes with --install. A stray positional word, or
  // an argument given to --remove, ends with status 1 and the parser's message as the last line.
  const CommandCase cases[] = {
      {{"--help"}, 0, "  --remove              Remove Windows service"},
      {{"-h", "--install"}, 0, "  --remove              Remove Windows service"},
      {{"start"}, 1, "too many positional options have been specified on the command line"},
      {{"--remove=now"}, 1, "option '--remove' does not take any arguments"}};
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string program = test::InstallProgramCopy(folder.Path());
    // ORVANE_SYSTEMD_UNIT_DIR points at a folder inside the temporary one for every case.
    const auto outcome = test::RunToEnd(program, c.arguments, folder.Path().string(),
                                        {{"ORVANE_SYSTEMD_UNIT_DIR", folder / "units"}});
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.arguments[0];
    // Messages go to standard output even for the failing cases, so standard error must stay
    // empty.
    EXPECT_EQ(outcome.err, "") << c.arguments[0];
    const auto lines = test::Lines(outcome.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Orvane Technologies, Inc. RTSP Server 1.0.5.145884:");
    EXPECT_EQ(lines.back(), c.lastLine);
    // No logs folder must exist afterwards, which shows that no run was started.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "logs")) << c.arguments[0];
  }
}

}  // namespace
}  // namespace orvane

// bench_rtsp_fuzz: a bounded fuzzer of the real orvane-rtsp-server.
//
// The simulated Halvyn server runs in this process; the server executable of this build
// (an ASan+UBSan one in a sanitizer build folder) runs from a temporary folder against it
// (ServerProcess). For --minutes, a poll loop drives --clients connections at once, each
// following a script drawn at random (FuzzScript: players, chaos, session thieves, tunnel
// halves). Every few seconds the server must be alive, must have written no sanitizer or
// GLib report (ServerWatch) and must answer a fresh OPTIONS; when not, the recent inputs of
// every connection (FuzzRecord) go to a case folder with the server's output and log, and
// a fresh server takes over. --replay sends a saved case again, in order, to a fresh
// server. The summary counts what was sent and what came back; the exit status is 0 when
// the server never failed, 1 otherwise.

#include "FuzzConnection.h"
#include "FuzzRecord.h"
#include "FuzzScript.h"
#include "ServerProcess.h"
#include "ServerWatch.h"
#include "sim/Simulator.h"
#include "support/Ports.h"
#include "support/SimFixture.h"
#include "support/TempFolder.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvane::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Upper bound for --minutes; main clamps the option into 0.05 up to this.
constexpr double kMaxMinutes = 600;
// Upper bound for --clients, which is also the number of slots and of poll entries per pass.
constexpr int kMaxClients = 64;
// UDP port pairs held for the whole run; the RTP port of each goes to every script, and a replay
// routes every client_port to the first pair only.
constexpr int kUdpPairs = 4;
// Bounds for a sanitizer build on a loaded machine, not expectations of speed.
constexpr auto kReplyWait = 8s;
// How long Check and Replay let ServerWatch wait for an answer to a fresh OPTIONS before the
// server counts as hung.
constexpr auto kAnswerLimit = 10s;
// Given to ServerStreams at each start and restart of the server.
constexpr auto kStartLimit = 60s;
// Progress lines come on a fixed grid of this period, counted from the run's start.
constexpr auto kProgressEvery = 30s;
// After a failed connect the slot stays empty this long before Open tries again.
constexpr auto kReconnectPause = 250ms;
// A connection whose writes the server has stopped taking is reset past this.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;
// At most this many GLib warnings are printed as they come, and this many reports in the summary;
// all of them are still counted.
constexpr std::size_t kReportsShown = 10;

// Set by SIGINT or SIGTERM, and by Check when a restart fails; the fuzz loop, the replay's event
// loop and its pump all stop on it.
volatile sig_atomic_t gStop = 0;
void OnStopSignal(int) { gStop = 1; }

// Command-line settings, clamped by main; FuzzRun keeps only a reference, so this object must
// outlive the run.
struct Options {
  double minutes = 1;
  std::uint64_t seed = 0;
  int clients = 12;
  std::string cases = "fuzz-cases";
  // Events kept per connection for a saved case.
  std::size_t keep = 50;
  // Seconds between checks of the server, counted from the end of the previous check.
  int checkSeconds = 3;
  // When not empty, main runs Replay on this case folder instead of Fuzz.
  std::string replay;
};

// splitmix64: one well-spread seed per connection from the run's seed.
std::uint64_t Mix(std::uint64_t seed, std::uint64_t serial) {
  // Each serial offsets the seed by its own multiple of the constant before the two
  // xor-shift-multiply rounds mix it, so the same --seed gives each serial the same script seed
  // again.
  std::uint64_t z = seed + serial * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A local-time stamp from the year down to the second; with the case number it names a case
// folder.
std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position and never end, and from == to would change
  // nothing, so both return at once.
  if (from.empty() || from == to) return;
  // The search resumes past the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" in "a-a" gives "aa-aa".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Every non-zero client_port number becomes one of ours (the RTP port for an even number,
// the RTCP one for an odd), so that a replay sends no media to ports we do not hold.
std::string OwnClientPorts(std::string text, std::uint16_t rtp) {
  // Every occurrence is handled; the next search starts one past the previous match, before any
  // number replaced in it.
  for (std::size_t p = text.find("client_port="); p != std::string::npos;
       p = text.find("client_port=", p + 1)) {
    // 12 is the length of "client_port=", so i points at the first digit of the first number.
    std::size_t i = p + 12;
    // At most two numbers: the RTP and RTCP ports of a range such as "5000-5001".
    for (int numbers = 0; numbers < 2; ++numbers) {
      std::size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // An empty run of digits, or a number of zeros only such as "0" or "00", is left as it
      // stands.
      if (j > i && text.compare(i, j - i, std::string(j - i, '0')) != 0) {
        // The parity of the recorded number's last digit picks our port: with rtp 40000,
        // "client_port=5000-5001" becomes "client_port=40000-40001", and a lone "5001" becomes
        // "40001".
        const bool odd = (text[j - 1] - '0') % 2 == 1;
        const std::string own = std::to_string(odd ? rtp + 1 : rtp);
        text.replace(i, j - i, own);
        // j moves to the end of the inserted number, so the '-' test below reads the text after
        // it.
        j = i + own.size();
      }
      // Without a '-' right after the first number there is no second one.
      if (j >= text.size() || text[j] != '-') break;
      i = j + 1;
    }
  }
  return text;
}

// Counters of one run, filled by the fuzz loop or the replay and printed by PrintProgress,
// PrintSummary and the replay's own summary.
struct Totals {
  std::uint64_t connections = 0;
  // Indexed by the script's kind cast to int; PrintSummary reads them as player, chaos, thief,
  // tunnel GET and tunnel POST.
  std::uint64_t kinds[5] = {};
  std::uint64_t connectFailures = 0;
  std::uint64_t closedByServer = 0;
  std::uint64_t resets = 0;
  std::uint64_t requests = 0;
  std::uint64_t writes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t replies[7] = {};  // [0]: a status line without a number; [6]: 600 and up
  std::uint64_t httpReplies = 0;
  // Awaited replies that did not come within kReplyWait, counted in Act.
  std::uint64_t unanswered = 0;
  std::map<std::string, std::uint64_t> unansweredBy;  // request method (tunnel GET: "GET")
  // Bytes a connection still held unparsed when it went, summed in Lost.
  std::uint64_t unparsedBytes = 0;
  int restarts = 0;
  // Failures found by Check: died when the process had ended, hung when it ran but did not answer;
  // either one makes Failed true.
  int died = 0;
  int hung = 0;
  // How the server ended at the close of the run, or why it could not be stopped there.
  std::string shutdown;
  // Set when the final stop was not "exit status 0" or wrote a report.
  bool shutdownFailed = false;
  std::vector<ServerReport> reports;
  std::vector<std::string> warnings;
  std::vector<std::string> cases;
};

// Drives one fuzz run or one replay against a server it starts and, after a failure, replaces; it
// owns the server and its watch, the UDP ports, one slot per concurrent connection and the record
// of recent events a case is made of.
class FuzzRun {
 public:
  FuzzRun(const Options& options, halvyn::Simulator& sim)
      : options_(options), sim_(sim), record_(options.keep, 20s) {}
  int Fuzz();
  int Replay();

 private:
  // One concurrent connection of the fuzz loop; with no connection the slot waits for reopenAt,
  // then Open fills it again.
  struct Slot {
    std::unique_ptr<FuzzConnection> connection;
    std::unique_ptr<FuzzScript> script;
    std::uint64_t serial = 0;
    // While set, Act takes no step until a reply arrives in TakeReplies or awaitUntil passes.
    bool awaiting = false;
    Clock::time_point awaitUntil;
    Clock::time_point nextAt;
    // The step's pause, started again from the moment an awaited reply arrives or times out.
    std::chrono::milliseconds delay{0};
    // The last session id seen, so the record gets a "session" event only when the id changes.
    std::string lastSession;
    std::string awaitedMethod;   // of the request whose reply is awaited
    Clock::time_point reopenAt;  // after a failed connect: the server may be down
  };

  bool StartServer();
  bool MakeUdpPairs();
  void Open(Slot& slot);
  void End(Slot& slot, FuzzStep::End how);
  void Lost(Slot& slot);
  void Act(Slot& slot);
  void TakeReplies(Slot& slot);
  void Count(const FuzzReply& reply);
  void DrainUdp();
  // Whether the server is well; when not, saves the case and starts a fresh server.
  bool Check();
  void StopServer(std::vector<ServerReport>& reports);
  void SaveCase(const std::string& what, const std::vector<ServerReport>& reports);
  void Note(const std::vector<ServerReport>& reports, const std::vector<std::string>& warnings);
  void PrintProgress(Clock::time_point start);
  void PrintSummary(double minutes);
  bool Failed() const;

  const Options& options_;
  halvyn::Simulator& sim_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ServerWatch> watch_;
  // Held for the whole run so that the ports in udpPorts_, in the same order, stay ours.
  std::vector<std::unique_ptr<orvane::test::UdpPortPair>> udp_;
  std::vector<std::uint16_t> udpPorts_;
  std::vector<Slot> slots_;
  // Given by reference to every script; TakeReplies adds each session id the server gives, and
  // Check clears it when the server is replaced.
  FuzzShared shared_;
  // Recent events per connection; SaveCase writes them, and Check clears them so a later case
  // holds only input sent to the new server.
  FuzzRecord record_;
  // The last serial given; Open takes the next, so no serial repeats within a run.
  std::uint64_t serials_ = 0;
  // Part of each case folder's name, so two cases in the same second get different folders.
  int caseNumber_ = 0;
  Totals totals_;
};

bool FuzzRun::StartServer() {
  // The watch is dropped before the ServerProcess it was made for is replaced, and made again for
  // the new process.
  watch_.reset();
  server_ = std::make_unique<ServerProcess>(sim_.Port());
  // A PID of zero or less means the executable did not start.
  if (server_->Pid() <= 0) {
    std::fprintf(stderr, "could not start %s\n", ORVANE_SERVER_BINARY);
    return false;
  }
  watch_ = std::make_unique<ServerWatch>(*server_);
  std::string why;
  // The server counts as started only once ServerStreams succeeds within kStartLimit; otherwise
  // its output and log go to stderr.
  if (!ServerStreams(*server_, kStartLimit, why)) {
    std::fprintf(stderr, "the server does not stream %s: %s\n--- output\n%s--- log\n%s",
                 server_->Url().c_str(), why.c_str(), server_->Output().c_str(),
                 server_->Log().c_str());
    return false;
  }
  return true;
}

bool FuzzRun::MakeUdpPairs() {
  for (int i = 0; i < kUdpPairs; ++i) {
    auto pair = std::make_unique<orvane::test::UdpPortPair>();
    // A pair whose RTP port is 0 was not bound; Fuzz and Replay then end with exit status 2.
    if (pair->RtpPort() == 0) return false;
    udpPorts_.push_back(pair->RtpPort());
    udp_.push_back(std::move(pair));
  }
  return true;
}

void FuzzRun::Open(Slot& slot) {
  // Resetting the whole slot also clears the wait, pacing and reopen times and the last session id
  // of the connection it held before.
  slot = Slot{};
  slot.serial = ++serials_;
  // The script's seed comes from the run's seed and this serial, so with the same --seed the n-th
  // connection draws the same script.
  slot.script = std::make_unique<FuzzScript>(Mix(options_.seed, slot.serial), server_->Port(),
                                             udpPorts_, shared_);
  slot.connection = std::make_unique<FuzzConnection>(server_->Port());
  slot.nextAt = Clock::now();
  // Replay makes a fresh connection on this "open" event.
  record_.Add(slot.serial, "open", KindName(slot.script->Kind()));
  ++totals_.connections;
  ++totals_.kinds[static_cast<int>(slot.script->Kind())];
  // A connect that fails at once counts as a connect failure and empties the slot for
  // kReconnectPause.
  if (!slot.connection->Open()) Lost(slot);
}

void FuzzRun::End(Slot& slot, FuzzStep::End how) {
  // Only resets we chose are counted here; the slot is emptied either way and reopened on the next
  // pass of the loop.
  if (how == FuzzStep::End::Reset) {
    slot.connection->Reset();
    ++totals_.resets;
    record_.Add(slot.serial, "reset");
  } else {
    slot.connection->Close();
    record_.Add(slot.serial, "close");
  }
  record_.Ended(slot.serial);
  slot.connection.reset();
  slot.script.reset();
}

// The server ended the connection, or it never connected.
void FuzzRun::Lost(Slot& slot) {
  // Not yet connected means the connect itself failed and the server may be down, so the slot
  // waits kReconnectPause before Open.
  if (slot.connection->Connected()) {
    ++totals_.closedByServer;
  } else {
    ++totals_.connectFailures;
    slot.reopenAt = Clock::now() + kReconnectPause;
  }
  // Unparsed bytes are summed only here, when the connection goes.
  totals_.unparsedBytes += slot.connection->UnparsedBytes();
  record_.Add(slot.serial, "closed");
  record_.Ended(slot.serial);
  slot.connection.reset();
  slot.script.reset();
}

void FuzzRun::Count(const FuzzReply& reply) {
  const int type = reply.status / 100;
  // The class digit picks the bucket: 200 gives 2 and 404 gives 4; status 0 goes to 0, and any
  // other status outside 100 to 599, such as 99 or 650, goes to 6.
  ++totals_.replies[type >= 1 && type <= 5 ? type : (reply.status == 0 ? 0 : 6)];
  if (reply.http) ++totals_.httpReplies;
}

void FuzzRun::TakeReplies(Slot& slot) {
  for (const FuzzReply& reply : slot.connection->TakeReplies()) {
    Count(reply);
    if (!reply.session.empty()) {
      // Each session id the server gives goes into the state all scripts share, whichever
      // connection it came on.
      shared_.AddSession(reply.session);
      // One "session" event per change of id; Replay waits for one new id from its own server per
      // such event and maps the recorded id to it.
      if (reply.session != slot.lastSession) record_.Add(slot.serial, "session", reply.session);
      slot.lastSession = reply.session;
    }
    slot.script->OnReply(reply);
    // The first reply after an awaited request ends the wait and starts the step's delay from now.
    if (slot.awaiting) {
      slot.awaiting = false;
      slot.nextAt = Clock::now() + slot.delay;
    }
  }
}

void FuzzRun::Act(Slot& slot) {
  const auto now = Clock::now();
  // An awaited reply that has not come by awaitUntil counts as unanswered under the request's
  // method, and pacing goes on from now.
  if (slot.awaiting) {
    if (now < slot.awaitUntil) return;
    slot.awaiting = false;
    ++totals_.unanswered;
    ++totals_.unansweredBy[slot.awaitedMethod];
    slot.nextAt = now + slot.delay;
  }
  if (now < slot.nextAt) return;
  // A connection with more than kMaxQueued bytes still unsent is reset instead of taking a new
  // step.
  if (slot.connection->Queued() > kMaxQueued) return End(slot, FuzzStep::End::Reset);
  const FuzzStep step = slot.script->Next();
  // Each step sets the reading pause anew, so a pause lasts until a later step lifts it.
  slot.connection->PauseReading(step.pauseReading);
  if (!step.bytes.empty()) {
    // Bytes are recorded before they are sent, so a saved case holds the input even when the
    // server fails on it.
    record_.Add(slot.serial, "send", step.bytes);
    slot.connection->Send(step.bytes);
    ++totals_.writes;
    totals_.requests += static_cast<std::uint64_t>(step.requests);
    totals_.bytes += step.bytes.size();
  }
  // A step that ends the connection does so after its bytes are sent, and sets no wait.
  if (step.end != FuzzStep::End::No) return End(slot, step.end);
  // The send may find the connection gone; it then counts as lost.
  if (!slot.connection->Open()) return Lost(slot);
  slot.awaiting = step.awaitReply;
  slot.awaitedMethod = step.bytes.substr(0, step.bytes.find(' '));
  slot.awaitUntil = now + kReplyWait;
  slot.delay = step.delay;
  slot.nextAt = now + step.delay;
}

void FuzzRun::DrainUdp() {
  char buffer[2048];
  // Drops the media the server sends to our UDP ports without blocking, at most 64 datagrams per
  // socket per call, stopping at the first recv that fails because nothing is left.
  for (const auto& pair : udp_)
    for (int fd : {pair->RtpFd(), pair->RtcpFd()})
      for (int i = 0; i < 64 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0; ++i) {
      }
}

void FuzzRun::Note(const std::vector<ServerReport>& reports,
                   const std::vector<std::string>& warnings) {
  // Every report is printed in full and kept; warnings are all kept, but only the first
  // kReportsShown of the run are printed.
  for (const auto& report : reports) {
    std::printf("!! server report:\n%s", report.excerpt.c_str());
    totals_.reports.push_back(report);
  }
  for (const auto& warning : warnings) {
    if (totals_.warnings.size() < kReportsShown)
      std::printf("   GLib warning: %s\n", warning.c_str());
    totals_.warnings.push_back(warning);
  }
  std::fflush(stdout);
}

// Stops the server (SIGTERM, SIGKILL after 10 s) and collects what it wrote on the way.
void FuzzRun::StopServer(std::vector<ServerReport>& reports) {
  // Stop comes before Scan, so what the server writes while it shuts down is included.
  server_->Stop();
  std::vector<std::string> warnings;
  watch_->Scan(reports, warnings);
  // Warnings are noted here; reports go back to the caller, which notes them itself.
  Note({}, warnings);
}

bool FuzzRun::Check() {
  std::vector<ServerReport> reports;
  std::vector<std::string> warnings;
  const bool running = server_->Running();
  watch_->Scan(reports, warnings);
  std::string why;
  // Answers is asked only of a running server.
  const bool answers = running && watch_->Answers(kAnswerLimit, why);
  // A dead server's exit description replaces any reason from Answers.
  if (!running) why = "the server died: " + server_->ExitDescription();
  // The well case: running, answering and no report; warnings alone do not fail it.
  if (running && answers && reports.empty()) {
    Note(reports, warnings);
    return true;
  }
  // A report may still be being written: give it a moment to end.
  std::this_thread::sleep_for(500ms);
  watch_->Scan(reports, warnings);
  Note(reports, warnings);
  std::string what;
  if (!running) {
    what = why;
    ++totals_.died;
  } else if (!answers) {
    what = "the server does not answer: " + why;
    ++totals_.hung;
  } else {
    what = "the server wrote a sanitizer or GLib report";
  }
  std::printf("!! %s\n", what.c_str());
  // Our connections are closed first and End records each close, so the saved case ends with them.
  for (auto& slot : slots_)
    if (slot.connection) End(slot, FuzzStep::End::Close);
  std::vector<ServerReport> late;
  // Reports written during the stop join the case and the totals.
  StopServer(late);
  Note(late, {});
  reports.insert(reports.end(), late.begin(), late.end());
  if (running) what += " (stopped: " + server_->ExitDescription() + ")";
  // The case is saved before the restart, since it reads the old server's port, output and log.
  SaveCase(what, reports);
  // The record and the shared sessions are cleared so that the next case and new scripts start
  // from the new server only.
  record_.Clear();
  shared_.Clear();
  ++totals_.restarts;
  std::printf("   restarting the server\n");
  std::fflush(stdout);
  // If no fresh server starts, server_ is left empty and gStop ends the loop; Fuzz then skips its
  // final check.
  if (!StartServer()) {
    std::fprintf(stderr, "the server did not come back; ending the run\n");
    watch_.reset();
    server_.reset();
    totals_.shutdown = "it did not come back after a restart";
    gStop = 1;
  }
  // False after every failure, even when the restart worked; Fuzz tells the two apart by whether
  // server_ is set.
  return false;
}

void FuzzRun::SaveCase(const std::string& what, const std::vector<ServerReport>& reports) {
  const fs::path folder =
      fs::path(options_.cases) / (Timestamp() + "-" + std::to_string(++caseNumber_));
  std::vector<FuzzEvent> events = record_.Recent();
  FuzzEvent port;
  port.what = "port";
  port.bytes = std::to_string(server_->Port());
  events.insert(events.begin(), port);
  // If the inputs cannot be written, nothing else is written and the case is not listed.
  if (!WriteCaseInputs(folder, events, "ms 0 = " + record_.StartedAt())) {
    std::printf("   could not write the case into %s\n", folder.string().c_str());
    return;
  }
  // The reason, the seed to repeat the run with and the server executable, then each report's
  // excerpt.
  std::string text =
      what + "\nseed " + std::to_string(options_.seed) + "\nserver " + ORVANE_SERVER_BINARY + "\n";
  for (const auto& report : reports) text += "\n" + report.excerpt;
  orvane::test::WriteFile((folder / "what.txt").string(), text);
  orvane::test::WriteFile((folder / "server-output.txt").string(), server_->Output());
  orvane::test::WriteFile((folder / "server-log.txt").string(), server_->Log());
  totals_.cases.push_back(folder.string());
  std::printf("   case saved in %s (%zu events)\n", folder.string().c_str(), events.size());
}

void FuzzRun::PrintProgress(Clock::time_point start) {
  // Whole seconds since the start, printed as minutes and seconds: 125 s shows as "2:05".
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  std::printf(
      "  %3lld:%02lld  requests %llu  connections %llu  2xx %llu  4xx %llu  5xx %llu  "
      "restarts %d  reports %zu\n",
      static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60),
      static_cast<unsigned long long>(totals_.requests),
      static_cast<unsigned long long>(totals_.connections),
      static_cast<unsigned long long>(totals_.replies[2]),
      static_cast<unsigned long long>(totals_.replies[4]),
      static_cast<unsigned long long>(totals_.replies[5]), totals_.restarts,
      totals_.reports.size());
  std::fflush(stdout);
}

bool FuzzRun::Failed() const {
  // A death, a hang, any sanitizer or GLib report or an unclean final stop fails the run; GLib
  // warnings alone do not.
  return totals_.died > 0 || totals_.hung > 0 || !totals_.reports.empty() || totals_.shutdownFailed;
}

void FuzzRun::PrintSummary(double minutes) {
  const auto& t = totals_;
  auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("\nbench_rtsp_fuzz: %.1f minutes, seed %llu, %d clients\n", minutes, n(options_.seed),
              options_.clients);
  std::printf(
      "  connections  %llu opened (player %llu, chaos %llu, thief %llu, tunnel GET %llu, "
      "tunnel POST %llu)\n",
      n(t.connections), n(t.kinds[0]), n(t.kinds[1]), n(t.kinds[2]), n(t.kinds[3]), n(t.kinds[4]));
  std::printf(
      "               %llu failed to connect, %llu closed by the server, %llu reset by us\n",
      n(t.connectFailures), n(t.closedByServer), n(t.resets));
  std::printf("  requests     %llu in %llu writes (%.1f MB)\n", n(t.requests), n(t.writes),
              static_cast<double>(t.bytes) / 1e6);
  std::printf(
      "  replies      1xx %llu  2xx %llu  3xx %llu  4xx %llu  5xx %llu  other %llu  "
      "no status %llu  (HTTP %llu)\n",
      n(t.replies[1]), n(t.replies[2]), n(t.replies[3]), n(t.replies[4]), n(t.replies[5]),
      n(t.replies[6]), n(t.replies[0]), n(t.httpReplies));
  std::printf("               %llu awaited replies never came within %lld s", n(t.unanswered),
              static_cast<long long>(kReplyWait.count()));
  // Methods of unanswered requests follow in parentheses, as " (DESCRIBE 3, GET 1)", or nothing
  // when there were none.
  const char* separator = " (";
  for (const auto& [method, count] : t.unansweredBy) {
    std::printf("%s%s %llu", separator, method.c_str(), n(count));
    separator = ", ";
  }
  std::printf("%s\n", t.unansweredBy.empty() ? "" : ")");
  std::printf("  server       restarts %d, died %d, stopped answering %d; at the end: %s\n",
              t.restarts, t.died, t.hung, t.shutdown.c_str());
  std::printf("  reports      %zu sanitizer/GLib reports, %zu GLib warnings\n", t.reports.size(),
              t.warnings.size());
  for (std::size_t i = 0; i < t.reports.size() && i < kReportsShown; ++i)
    std::printf("--- report %zu\n%s", i + 1, t.reports[i].excerpt.c_str());
  std::printf("  cases        %s\n", t.cases.empty() ? "none" : "");
  for (const auto& folder : t.cases) std::printf("    %s\n", folder.c_str());
  std::printf("%s\n", Failed() ? "FAILED" : "OK");
}

int FuzzRun::Fuzz() {
  std::printf("bench_rtsp_fuzz: seed %llu, %d clients, %.1f minutes\n  server %s\n  cases  %s\n",
              static_cast<unsigned long long>(options_.seed), options_.clients, options_.minutes,
              ORVANE_SERVER_BINARY, options_.cases.c_str());
  std::fflush(stdout);
  // The UDP ports exist before the server starts, since every script is given them.
  if (!MakeUdpPairs()) {
    std::fprintf(stderr, "no UDP port pairs on 127.0.0.1\n");
    return 2;
  }
  if (!StartServer()) return 2;
  // Each slot starts empty with reopenAt at the clock's epoch, so the first pass opens all of
  // them.
  slots_.resize(static_cast<std::size_t>(options_.clients));
  const auto start = Clock::now();
  // Fractions of a minute are kept: 0.05 minutes gives a 3 s run.
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options_.minutes * 60));
  const auto checkEvery = std::chrono::seconds(options_.checkSeconds);
  auto nextCheck = start + checkEvery;
  auto nextProgress = start + kProgressEvery;
  std::vector<pollfd> fds;
  while (Clock::now() < end && !gStop) {
    // Slots emptied by End, Lost or Check are reopened here.
    for (auto& slot : slots_)
      if (!slot.connection && Clock::now() >= slot.reopenAt) Open(slot);
    fds.clear();
    // Exactly one pollfd per slot keeps fds[i] aligned with slots_[i]; an empty slot gets fd -1,
    // which poll ignores.
    for (auto& slot : slots_)
      fds.push_back({slot.connection ? slot.connection->Fd() : -1,
                     slot.connection ? slot.connection->Events() : short{0}, 0});
    // The 10 ms timeout keeps the loop turning, so Act's timers and the checks run even with no
    // socket events.
    poll(fds.data(), fds.size(), 10);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.connection || fds[i].revents == 0) continue;
      // Replies read before a close are taken and counted before the slot counts as lost.
      const bool open = slot.connection->Service(fds[i].revents);
      TakeReplies(slot);
      if (!open) Lost(slot);
    }
    DrainUdp();
    for (auto& slot : slots_)
      if (slot.connection) Act(slot);
    if (Clock::now() >= nextCheck) {
      // The result is not needed here: on failure Check has already saved the case and replaced or
      // dropped the server.
      Check();
      // Counted from the end of this check, so a slow one, up to kAnswerLimit plus its pauses, is
      // not followed by another at once.
      nextCheck = Clock::now() + checkEvery;
    }
    if (Clock::now() >= nextProgress) {
      PrintProgress(start);
      // Adding the period keeps progress lines on a 30 s grid from the start.
      nextProgress += kProgressEvery;
    }
  }
  // Elapsed time, shorter than --minutes when a signal or a failed restart ended the loop.
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  if (server_) {
    for (auto& slot : slots_)
      if (slot.connection) End(slot, FuzzStep::End::Close);
    // A second for the server to take our closes before the final check.
    std::this_thread::sleep_for(1s);
    if (Check()) {
      // The server's own stop ends the run: it too must be clean.
      std::vector<ServerReport> reports;
      StopServer(reports);
      Note(reports, {});
      totals_.shutdown = server_->ExitDescription();
      // Only "exit status 0" with no report written during the stop counts as a clean end.
      totals_.shutdownFailed = totals_.shutdown != "exit status 0" || !reports.empty();
      if (totals_.shutdownFailed) SaveCase("at the server's stop: " + totals_.shutdown, reports);
    } else if (server_) {
      totals_.shutdown = "restarted by the final check";
    }
    server_.reset();
  }
  PrintSummary(minutes);
  return Failed() ? 1 : 0;
}

int FuzzRun::Replay() {
  std::string error;
  const std::vector<FuzzEvent> events = ReadCaseInputs(options_.replay, error);
  // An empty result ends the replay with exit status 2, printing the reader's error.
  if (events.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("bench_rtsp_fuzz: replaying %zu events of %s\n  server %s\n", events.size(),
              options_.replay.c_str(), ORVANE_SERVER_BINARY);
  std::fflush(stdout);
  if (!MakeUdpPairs() || !StartServer()) return 2;
  const std::string port = std::to_string(server_->Port());
  std::string oldPort;
  std::map<std::uint64_t, std::unique_ptr<FuzzConnection>> connections;
  // Per connection, the ids this server gave in order; each "session" event takes the oldest.
  std::map<std::uint64_t, std::deque<std::string>> sessions;  // ids given, not yet matched
  std::map<std::string, std::string> sessionMap;              // recorded id -> this run's

  // Reads every connection for `duration`, keeping the session ids the server gives.
  auto pump = [&](Clock::duration duration) {
    const auto until = Clock::now() + duration;
    // The do-while gives at least one poll round even for a zero duration.
    do {
      std::vector<pollfd> fds;
      std::vector<std::uint64_t> ids;
      // Only open connections are polled; ids keeps each pollfd's connection id in the same order.
      for (auto& [id, connection] : connections)
        if (connection && connection->Open()) {
          fds.push_back({connection->Fd(), connection->Events(), 0});
          ids.push_back(id);
        }
      poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        FuzzConnection& connection = *connections[ids[i]];
        if (fds[i].revents != 0) connection.Service(fds[i].revents);
        for (const FuzzReply& reply : connection.TakeReplies()) {
          Count(reply);
          auto& given = sessions[ids[i]];
          // A repeated id is kept once, as the fuzz run records a "session" event only when the id
          // changes.
          if (!reply.session.empty() && (given.empty() || given.back() != reply.session))
            given.push_back(reply.session);
        }
      }
      DrainUdp();
    } while (Clock::now() < until && !gStop);
  };

  for (std::size_t i = 0; i < events.size() && !gStop; ++i) {
    const FuzzEvent& event = events[i];
    // The lookup creates an empty entry for a connection seen first; a send on a connection whose
    // open is not in the case opens one.
    auto& connection = connections[event.connection];
    if (event.what == "port") {
      oldPort = event.bytes;
    } else if (event.what == "open" || (event.what == "send" && !connection)) {
      connection = std::make_unique<FuzzConnection>(server_->Port());
      ++totals_.connections;
    }
    if (event.what == "send" && connection) {
      std::string bytes = event.bytes;
      for (const auto& [recorded, now] : sessionMap) ReplaceAll(bytes, recorded, now);
      if (!oldPort.empty()) ReplaceAll(bytes, "127.0.0.1:" + oldPort, "127.0.0.1:" + port);
      // Every client port goes to the first UDP pair.
      bytes = OwnClientPorts(bytes, udpPorts_.front());
      connection->Send(bytes);
      ++totals_.writes;
      totals_.bytes += bytes.size();
    } else if (event.what == "session") {
      // Wait for the id this run's server gives the connection in its place.
      const auto until = Clock::now() + 3s;
      while (sessions[event.connection].empty() && Clock::now() < until && !gStop) pump(50ms);
      // When no id came within 3 s, the recorded id stays unmapped and later sends carry it as
      // recorded.
      if (!sessions[event.connection].empty()) {
        sessionMap[event.bytes] = sessions[event.connection].front();
        sessions[event.connection].pop_front();
      }
    } else if (event.what == "close" && connection) {
      connection->Close();
    } else if (event.what == "reset" && connection) {
      connection->Reset();
      ++totals_.resets;
    }
    // After an open, up to 1 s for the connect, pumped in 5 ms steps, so the next send finds the
    // connection connected.
    if (event.what == "open") {
      const auto until = Clock::now() + 1s;
      while (connection->Open() && !connection->Connected() && Clock::now() < until) pump(5ms);
    } else if (event.what == "send" || event.what == "close" || event.what == "reset") {
      // Keep the original pacing where it mattered (media flowing before a reset), bounded.
      const double gap = i + 1 < events.size() ? events[i + 1].ms - event.ms : 0;
      // The gap to the next recorded event is clamped to 5 to 1000 ms: 2500 ms gives 1000 and 0
      // gives 5; the last event has a gap of 0, so 5.
      pump(std::chrono::milliseconds(static_cast<int>(std::clamp(gap, 5.0, 1000.0))));
    }
  }
  // Two seconds for late replies and for the server to act on the last input.
  pump(2s);
  connections.clear();
  std::vector<ServerReport> reports;
  std::vector<std::string> warnings;
  // Half a second before the check, as in Check, for a report still being written.
  std::this_thread::sleep_for(500ms);
  const bool running = server_->Running();
  watch_->Scan(reports, warnings);
  std::string why;
  const bool answers = running && watch_->Answers(kAnswerLimit, why);
  if (!running) why = "the server died: " + server_->ExitDescription();
  Note(reports, warnings);
  std::vector<ServerReport> late;
  StopServer(late);
  Note(late, {});
  totals_.shutdown = server_->ExitDescription();
  // Death, a hang, any report or a stop other than "exit status 0" counts as reproduced; GLib
  // warnings alone do not.
  const bool reproduced =
      !running || !answers || !totals_.reports.empty() || totals_.shutdown != "exit status 0";
  std::printf("\nreplay: %llu writes on %llu connections; replies 2xx %llu 4xx %llu 5xx %llu\n",
              static_cast<unsigned long long>(totals_.writes),
              static_cast<unsigned long long>(totals_.connections),
              static_cast<unsigned long long>(totals_.replies[2]),
              static_cast<unsigned long long>(totals_.replies[4]),
              static_cast<unsigned long long>(totals_.replies[5]));
  if (!answers) std::printf("  %s\n", why.c_str());
  std::printf("  reports %zu; the server's stop: %s\n%s\n", totals_.reports.size(),
              totals_.shutdown.c_str(), reproduced ? "REPRODUCED" : "did not reproduce");
  // The server's folder is kept only when the case reproduced.
  if (reproduced) server_->KeepFolder();
  if (reproduced) std::printf("  the server's folder is kept: %s\n", server_->Folder().c_str());
  return reproduced ? 1 : 0;
}

void Usage(const char* program) {
  std::printf(
      "usage: %s [--minutes N] [--seed S] [--clients N] [--cases DIR] [--keep K] [--check S]\n"
      "       %s --replay CASE_DIR\n"
      "  --minutes N   how long to fuzz (default 1, at most %.0f; fractions allowed)\n"
      "  --seed S      the seed of every random choice (default: from the clock, printed)\n"
      "  --clients N   connections at once (default 12, at most %d)\n"
      "  --cases DIR   where crash cases go, one folder each (default ./fuzz-cases)\n"
      "  --keep K      events kept per connection for a case (default 50)\n"
      "  --check S     seconds between checks of the server (default 3)\n"
      "  --replay DIR  send a saved case again to a fresh server; exit 1 when it reproduces\n",
      program, program, kMaxMinutes, kMaxClients);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGPIPE is ignored so that a write to a connection the server closed fails with an error
  // instead of ending the fuzzer.
  signal(SIGPIPE, SIG_IGN);
  // A signal ends the loop, and the run still does its final check, stop and summary.
  signal(SIGINT, OnStopSignal);
  signal(SIGTERM, OnStopSignal);
  Options options;
  // The default seed is the current second; Fuzz prints it so the run can be repeated with --seed.
  options.seed = static_cast<std::uint64_t>(std::time(nullptr));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given without its value falls through to the usage.
    const bool hasValue = i + 1 < argc;
    if (arg == "--minutes" && hasValue) {
      // Values are clamped, not rejected: --minutes 0 or text gives 0.05, and --clients 100 gives
      // 64.
      options.minutes = std::clamp(std::atof(argv[++i]), 0.05, kMaxMinutes);
    } else if (arg == "--seed" && hasValue) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--clients" && hasValue) {
      options.clients = std::clamp(std::atoi(argv[++i]), 1, kMaxClients);
    } else if (arg == "--cases" && hasValue) {
      options.cases = argv[++i];
    } else if (arg == "--keep" && hasValue) {
      options.keep = static_cast<std::size_t>(std::clamp(std::atoi(argv[++i]), 1, 10000));
    } else if (arg == "--check" && hasValue) {
      options.checkSeconds = std::clamp(std::atoi(argv[++i]), 1, 60);
    } else if (arg == "--replay" && hasValue) {
      options.replay = argv[++i];
    } else {
      Usage(argv[0]);
      // Anything unknown prints the usage: exit 0 for --help or -h, 2 otherwise.
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  // What a sanitizer build of the server needs to run under GStreamer, unless the caller
  // chose otherwise: no leak report of GLib's intentional globals, UBSan stops at its first
  // report with a stack, and no forked registry scan.
  // A replay also takes full stacks at every allocation (slow, but a report then names the
  // allocating code inside GLib and GStreamer, which keep no frame pointers).
  setenv("ASAN_OPTIONS",
         options.replay.empty() ? "detect_leaks=0:abort_on_error=0"
                                : "detect_leaks=0:abort_on_error=0:fast_unwind_on_malloc=0",
         0);
  // The last argument 0 makes setenv keep any value the caller already set.
  setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1", 0);
  setenv("GST_REGISTRY_FORK", "no", 0);

  // The simulator starts first, since every ServerProcess is given its port, and lives for the
  // whole run.
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::string simError;
  if (!sim.Start(&simError)) {
    std::fprintf(stderr, "simulator: %s\n", simError.c_str());
    return 2;
  }
  // A fault of the fuzzer itself must still stop the server it started: caught here, the
  // exception unwinds through the run, whose ServerProcess stops its child.
  try {
    FuzzRun run(options, sim);
    return options.replay.empty() ? run.Fuzz() : run.Replay();
  } catch (const std::exception& error) {
    // A fault of the fuzzer exits 2 like a failed setup, apart from 1 for a failure of the server.
    std::fprintf(stderr, "bench_rtsp_fuzz: %s\n", error.what());
    return 2;
  }
}

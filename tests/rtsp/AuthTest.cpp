// Viewer accounts through the real server: Digest challenges and answers on the wire
// (a plain RTSP client), real players with credentials in the URL, the server-path list
// of an account, and the log of refused logins.

#include "RtspTestSupport.h"
#include "rtsp/FailedLoginLog.h"
#include "rtsp/ViewerAuth.h"
#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/RtspsrcPlayer.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <gst/rtsp/gstrtspdefs.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::RawRtspClient;
using test::RtspResponse;

// Builds an account with a plain password; an empty path list means every server path is allowed,
// so allPaths is read from the list before the list is moved into the account.
ViewerAccount Account(const std::string& name, const std::string& password,
                      std::vector<std::string> paths = {}) {
  ViewerAccount account;
  account.name = name;
  account.password = password;
  account.allPaths = paths.empty();
  account.paths = std::move(paths);
  return account;
}

// The value of `param` in a challenge: nonce="..." -> ...
std::string ChallengeParam(const std::string& challenge, const std::string& param) {
  // For param "nonce" the key is `nonce="`, and the value runs from just past the key to the next
  // quote; a missing key gives an empty string, and with no closing quote substr clamps to the
  // rest of the challenge.
  const std::string key = param + "=\"";
  const auto start = challenge.find(key);
  if (start == std::string::npos) return {};
  const auto end = challenge.find('"', start + key.size());
  return challenge.substr(start + key.size(), end - start - key.size());
}

std::string DigestHeader(const std::string& user, const std::string& password,
                         const std::string& method, const std::string& uri,
                         const std::string& nonce) {
  // The Digest response is computed from the method, the realm, the user, the password, the URI
  // and the nonce, with no algorithm named.
  GCharPtr response(gst_rtsp_generate_digest_auth_response(nullptr, method.c_str(), kViewerRealm,
                                                           user.c_str(), password.c_str(),
                                                           uri.c_str(), nonce.c_str()));
  // The header repeats the same user, realm, nonce and URI that went into the response, so the
  // server can compute the same value and compare.
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + kViewerRealm +
         "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" + response.get() + "\"";
}

class AuthTest : public test::SimServerTest {
 protected:
  // Three accounts: a plain one that may watch every path, a hashed one limited to two paths
  // including "lobby", and one limited to "elsewhere", so that lobby/1 is outside its list.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start(halvyn::SampleSimConfig()));
    // Only the hash of the password is stored; allPaths is cleared by hand because Account set it
    // true for the empty list.
    ViewerAccount hashed = Account("bob", "");
    hashed.passwordHash = ViewerPasswordHash("bob", "hunter2");
    hashed.allPaths = false;
    hashed.paths = {"elsewhere", "lobby"};
    harness_->Server().RequireViewers(
        {Account("alice", "secret"), hashed, Account("dave", "pw", {"elsewhere"})});
  }

  // A DESCRIBE of lobby/1 answered with a challenge, then one with these credentials, on
  // one connection; the second response.
  RtspResponse DescribeAs(RawRtspClient& client, const std::string& user,
                          const std::string& password) {
    // Both DESCRIBEs go over the one connection, since a nonce belongs to the connection that
    // first answers it.
    const std::string url = Url("lobby/1");
    RtspResponse challenge = client.Request("DESCRIBE", url, {"Accept: application/sdp"});
    EXPECT_EQ(challenge.status, 401);
    // The first request carries no credentials, so it must be answered 401, and its challenge
    // supplies the nonce for the second.
    const std::string nonce = ChallengeParam(challenge.headers["www-authenticate"], "nonce");
    return client.Request(
        "DESCRIBE", url,
        {"Accept: application/sdp", DigestHeader(user, password, "DESCRIBE", url, nonce)});
  }
};

// OPTIONS needs no login; each of the other methods must get a 401 with a Digest challenge.
TEST_F(AuthTest, OptionsIsOpenAndEveryOtherRequestIsChallengedWithDigest) {
  RawRtspClient client(Port());
  EXPECT_EQ(client.Request("OPTIONS", Url("lobby/1")).status, 200);
  for (const std::string method : {"DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER", "TEARDOWN"}) {
    const RtspResponse response = client.Request(method, Url("lobby/1"));
    EXPECT_EQ(response.status, 401) << method;
    // Reading through count() first turns a missing header into an empty challenge and a failed
    // check rather than an exception from at().
    const std::string challenge = response.headers.count("www-authenticate")
                                      ? response.headers.at("www-authenticate")
                                      : std::string();
    // rfind at position 0 tests for a prefix: the challenge must start with this realm and then a
    // nonce.
    EXPECT_EQ(challenge.rfind("Digest realm=\"Orvane RTSP Server\", nonce=\"", 0), 0u)
        << method << ": " << challenge;
  }
  // Nothing was looked up or built for a client that never logged in.
  EXPECT_FALSE(log_.Contains("URL lookup: lobby/1"));
}

// 401 means wrong or unknown credentials; 403 means right credentials for a server path outside
// the account's list.
TEST_F(AuthTest, CredentialsDecideTheAnswer) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    int status;
  } const cases[] = {
      {"right password", "alice", "secret", 200},
      {"wrong password", "alice", "Secret", 401},
      {"unknown user", "mallory", "secret", 401},
      {"hashed account", "bob", "hunter2", 200},
      {"hashed account, wrong password", "bob", "hunter3", 401},
      {"server path outside the account's list", "dave", "pw", 403},
  };
  for (const Case& c : cases) {
    // A new connection for each case, so no nonce or login carries from one case to the next.
    RawRtspClient client(Port());
    EXPECT_EQ(DescribeAs(client, c.user, c.password).status, c.status) << c.name;
  }
}

TEST_F(AuthTest, ANonceOfAnEarlierConnectionIsAnsweredStale) {
  const std::string url = Url("lobby/1");
  std::string nonce;
  {
    // A nonce belongs to the connection that first answers it, and goes with it.
    RawRtspClient first(Port());
    nonce = ChallengeParam(first.Request("DESCRIBE", url).headers["www-authenticate"], "nonce");
    ASSERT_FALSE(nonce.empty());
    ASSERT_EQ(
        first.Request("DESCRIBE", url, {DigestHeader("alice", "secret", "DESCRIBE", url, nonce)})
            .status,
        200);
  }
  // Waiting for the first connection's close line makes sure its nonce has gone before the second
  // connection sends it.
  ASSERT_TRUE(
      test::WaitFor([&] { return log_.Count("client 127.0.0.1: connection closed") == 1; }, 5s));
  RawRtspClient second(Port());
  // The right password with the old nonce: stale, so the player retries with no new
  // password asked; a wrong one with the old nonce is just refused.
  RtspResponse stale =
      second.Request("DESCRIBE", url, {DigestHeader("alice", "secret", "DESCRIBE", url, nonce)});
  // Right password with an old nonce: 401 with stale=true in the new challenge.
  EXPECT_EQ(stale.status, 401);
  EXPECT_NE(stale.headers["www-authenticate"].find(", stale=true"), std::string::npos)
      << stale.headers["www-authenticate"];
  RtspResponse wrong =
      second.Request("DESCRIBE", url, {DigestHeader("alice", "wrong", "DESCRIBE", url, nonce)});
  // A wrong password with the old nonce gets a plain 401 with no stale flag.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.headers["www-authenticate"].find("stale"), std::string::npos);
}

TEST_F(AuthTest, RefusedLoginsAreLoggedOncePerClientAndMinuteWithoutThePassword) {
  for (int i = 0; i < 5; ++i) {
    RawRtspClient client(Port());
    EXPECT_EQ(DescribeAs(client, "alice", "guess" + std::to_string(i)).status, 401);
  }
  RawRtspClient client(Port());
  EXPECT_EQ(DescribeAs(client, "dave", "pw").status, 403);
  std::size_t lines = 0;
  for (const std::string& message : log_.Messages(Severity::INFO)) {
    // No logged line may contain any of the guessed passwords.
    EXPECT_EQ(message.find("guess"), std::string::npos) << message;
    if (message.rfind("client 127.0.0.1: ", 0) == 0 && message.find("user") != std::string::npos)
      ++lines;
  }
  EXPECT_TRUE(log_.Contains("client 127.0.0.1: authentication failed for user \"alice\""));
  EXPECT_EQ(lines, 1u);
}

// Basic credentials succeed only for an account with allowBasic set; the second account is refused
// even with its right password.
TEST_F(AuthTest, BasicOnlyForAnAccountThatAllowsIt) {
  ViewerAccount carol = Account("carol", "open");
  carol.allowBasic = true;
  harness_->Server().RequireViewers({Account("alice", "secret"), carol});
  const struct {
    const char* user;
    const char* password;
    int status;
  } cases[] = {{"carol", "open", 200}, {"alice", "secret", 401}, {"carol", "shut", 401}};
  for (const auto& c : cases) {
    RawRtspClient client(Port());
    // The Basic token is built from user and password by the GStreamer helper.
    GCharPtr basic(gst_rtsp_auth_make_basic(c.user, c.password));
    EXPECT_EQ(client
                  .Request("DESCRIBE", Url("lobby/1"),
                           {"Accept: application/sdp",
                            std::string("Authorization: Basic ") + basic.get()})
                  .status,
              c.status)
        << c.user << ":" << c.password;
  }
}

std::string WithCredentials(const std::string& url, const std::string& credentials) {
  return "rtsp://" + credentials + "@" + url.substr(std::string("rtsp://").size());
}

TEST_F(AuthTest, PlayersPlayWithCredentialsInTheUrlAndAreRefusedWithout) {
  // Over both UDP and TCP, ffmpeg must decode 30 frames, exit 0 and print no error at the error
  // log level.
  for (const std::string transport : {"udp", "tcp"}) {
    const auto played = test::Run(
        {"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i",
         WithCredentials(Url("lobby/1"), "alice:secret"), "-frames:v", "30", "-f", "null", "-"},
        30s);
    ASSERT_FALSE(played.timedOut) << transport;
    EXPECT_EQ(played.exitCode, 0) << transport << ": " << played.err;
    EXPECT_EQ(played.err, "") << transport;
  }
  // Without credentials in the URL the player must fail, and its error output must mention 401.
  const auto refused = test::Run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                  "-i", Url("lobby/1"), "-frames:v", "30", "-f", "null", "-"},
                                 30s);
  ASSERT_FALSE(refused.timedOut);
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;

  // The hashed account is used through rtspsrc, so a login that checks against a stored hash is
  // exercised by a real player.
  const auto gstreamer =
      test::PlayWithRtspsrc(WithCredentials(Url("lobby/1"), "bob:hunter2"), "tcp", 30, 30s);
  ASSERT_FALSE(gstreamer.process.timedOut);
  EXPECT_TRUE(gstreamer.decoded) << gstreamer.process.out << gstreamer.process.err;
  const auto gstreamerRefused =
      test::Run({"gst-launch-1.0", "rtspsrc", "location=" + Url("lobby/1"), "protocols=tcp", "!",
                 "decodebin", "!", "fakesink"},
                30s);
  ASSERT_FALSE(gstreamerRefused.timedOut);
  EXPECT_NE(gstreamerRefused.exitCode, 0);
}

// Note returns true when it writes a line: the first failure of an address within a minute is
// logged, later ones only counted.
TEST(FailedLoginLogTest, OneLinePerClientAndMinuteThenTheCountOfTheRest) {
  test::LogCapture log;
  FailedLoginLog failures;
  const auto t0 = FailedLoginLog::Clock::now();
  EXPECT_TRUE(failures.Note("10.0.0.1", "authentication failed for user \"a\"", t0));
  for (int i = 1; i <= 3; ++i)
    EXPECT_FALSE(failures.Note("10.0.0.1", "authentication failed for user \"a\"", t0 + i * 10s));
  // A different address has its own minute, so its first failure is logged.
  EXPECT_TRUE(failures.Note("10.0.0.2", "authentication failed for user \"a\"", t0 + 30s));
  // At 61 s the first address's minute has passed; its line carries the count of the 3 suppressed
  // failures.
  EXPECT_TRUE(failures.Note("10.0.0.1", "authentication failed for user \"b\"", t0 + 61s));
  // Exactly three lines, each prefixed with the client address, the last with the count appended.
  EXPECT_EQ(log.Messages(Severity::INFO),
            (std::vector<std::string>{
                "client 10.0.0.1: authentication failed for user \"a\"",
                "client 10.0.0.2: authentication failed for user \"a\"",
                "client 10.0.0.1: authentication failed for user \"b\" (3 more from this client "
                "in the last minute)"}));
  // Many addresses at once: each still gets its first line, and the table stays bounded.
  for (std::size_t i = 0; i < 2 * FailedLoginLog::kMaxClients; ++i)
    EXPECT_TRUE(failures.Note("10.1." + std::to_string(i), "x", t0 + 62s));
}

// With an empty account list, DESCRIBE is answered 200 without any challenge.
TEST(AuthDefaultTest, WithoutAccountsAnyoneMayWatch) {
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  ASSERT_TRUE(sim.Start(nullptr));
  // The harness's streamer is connected to the simulator so that lobby/1 exists.
  test::ServerHarness harness(
      [&](VideoStreamer& streamer) { streamer.ConnectServer(test::SimServer(sim.Port())); });
  harness.Server().RequireViewers({});
  RawRtspClient client(harness.Port());
  EXPECT_EQ(client.Request("DESCRIBE", harness.Url("lobby/1"), {"Accept: application/sdp"}).status,
            200);
}

}  // namespace
}  // namespace orvane

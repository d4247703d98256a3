// The Linux backend: the systemd unit written by --install and deleted by --remove (in a
// temporary unit folder), and the foreground dispatcher that turns signals into controls.

#include "link/VideoStreamer.h"
#include "shell/Service.h"
#include "shell/ServiceControlManager.h"

#include "ShellTestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <string>

namespace orvane {
namespace {

using test::TempFolder;

struct Step {
  std::vector<std::string> arguments;
  int exitCode;
  std::string printed;
  bool unitExists;
};

TEST(SystemdUnitTest, InstallWritesTheUnitAndRemoveDeletesIt) {
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  const std::string units = folder / "units";
  std::filesystem::create_directory(units);
  const std::string unit = units + "/orvaneRTSPServer.service";
  const Step steps[] = {
      {{"--remove"}, 1, "Remove: open service failed (1060).\n", false},
      {{"--install"}, 0, "", true},
      {{"--install"}, 1, "Install: create service failed (1073).\n", true},
      {{"--rem"}, 0, "", false},
      {{"--remove"}, 1, "Remove: open service failed (1060).\n", false},
      {{"--remove", "--install"}, 0, "", true},  // --install wins
  };
  for (const auto& step : steps) {
    const auto outcome = test::RunToEnd(program, step.arguments, folder.Path().string(),
                                        {{"ORVANE_SYSTEMD_UNIT_DIR", units}});
    EXPECT_EQ(outcome.exitCode, step.exitCode) << step.arguments[0];
    EXPECT_EQ(outcome.out, step.printed) << step.arguments[0];
    EXPECT_EQ(std::filesystem::exists(unit), step.unitExists) << step.arguments[0];
  }
  EXPECT_EQ(test::ReadFile(unit),
            "[Unit]\n"
            "Description=RTSP server for halvyn streams\n"
            "After=halvynServer.service\n"
            "Wants=halvynServer.service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"" +
                program +
                "\"\n"
                "WorkingDirectory=" +
                folder.Path().string() +
                "\n"
                "Restart=on-failure\n"
                "LimitNOFILE=65536\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "logs"));
}

TEST(SystemdUnitTest, MissingUnitFolderIsReportedWhenOpeningTheManager) {
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  const std::string units = folder / "no-such-folder";
  EXPECT_EQ(test::RunToEnd(program, {"--install"}, folder.Path().string(),
                           {{"ORVANE_SYSTEMD_UNIT_DIR", units}})
                .out,
            "Install: open Service Control Manager failed (1065).\n");
  EXPECT_EQ(test::RunToEnd(program, {"--remove"}, folder.Path().string(),
                           {{"ORVANE_SYSTEMD_UNIT_DIR", units}})
                .out,
            "Remove: open Service Control Manager failed (1065).\n");
}

TEST(SystemdUnitTest, FolderWithoutWriteAccessIsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempFolder folder;
  const std::string program = test::InstallProgramCopy(folder.Path());
  const std::string units = folder / "units";
  std::filesystem::create_directory(units);
  std::filesystem::permissions(
      units, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_EQ(test::RunToEnd(program, {"--install"}, folder.Path().string(),
                           {{"ORVANE_SYSTEMD_UNIT_DIR", units}})
                .out,
            "Install: open Service Control Manager failed (5).\n");
  std::filesystem::permissions(units, std::filesystem::perms::owner_all);
}

// --- the dispatcher, in a child process of its own (it blocks signals and may end the
// process itself).

pthread_t dispatcherThread;

// A service that is stopped before it has a VideoStreamer and then never ends by itself
// (bounded): the dispatcher must not wait for it.
void ServiceStoppedBeforeItsStreamer(std::uint32_t, char**) {
  if (!BeginService()) return;
  pthread_kill(dispatcherThread, SIGTERM);
  for (int second = 1; second <= 30; ++second) {
    ::sleep(1);
    std::fprintf(stderr, "service still running after %d s\n", second);
  }
}

// A service with a VideoStreamer: the stop sets its flag, and the dispatcher waits for the
// service thread to finish.
void ServiceWithStreamer(std::uint32_t, char**) {
  if (!BeginService()) return;
  {
    VideoStreamer streamer;
    pthread_kill(dispatcherThread, SIGHUP);  // interrogate: nothing changes
    pthread_kill(dispatcherThread, SIGPWR);  // shutdown
    for (int i = 0; i < 2000 && !streamer.StopRequested(); ++i) ::usleep(5000);
    ::usleep(200000);  // teardown that takes a while
  }
  std::fprintf(stderr, "service thread finished\n");
}

// A service that ends by itself: the dispatcher returns once it has reported STOPPED.
void ServiceEndingByItself(std::uint32_t, char**) {
  if (!BeginService()) return;
  EndService();
  std::fprintf(stderr, "service thread finished\n");
}

int RunDispatcherWith(ServiceMainFunction serviceMain) {
  dispatcherThread = pthread_self();
  const bool started =
      PlatformServiceControlManager().RunDispatcher("orvaneRTSPServer", serviceMain);
  std::fprintf(stderr, "dispatcher returned\n");
  std::fflush(stderr);
  return started ? 3 : 4;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DispatcherTest, WaitsForTheServiceThreadAfterAStopThatSetTheFlag) {
  EXPECT_EXIT(std::exit(RunDispatcherWith(ServiceWithStreamer)), ::testing::ExitedWithCode(3),
              "service thread finished\ndispatcher returned");
}

TEST_F(DispatcherTest, ReturnsWhenTheServiceReportsStoppedByItself) {
  EXPECT_EXIT(std::exit(RunDispatcherWith(ServiceEndingByItself)), ::testing::ExitedWithCode(3),
              "service thread finished\ndispatcher returned");
}

TEST_F(DispatcherTest, DoesNotWaitWhenTheStopCameBeforeTheVideoStreamer) {
  // The process ends with 0 at once: no "returned" (the thread is not joined), and the
  // service thread does not get to report for long.
  EXPECT_EXIT(std::exit(RunDispatcherWith(ServiceStoppedBeforeItsStreamer)),
              ::testing::ExitedWithCode(0), "^(service still running after [1-3] s\n)*$");
}

}  // namespace
}  // namespace orvane

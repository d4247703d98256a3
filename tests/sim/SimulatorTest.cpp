// The simulator's configuration, start-up and the halvyn-sim executable.
#include "hvapi.h"
#include "sim/Simulator.h"
#include "support/SimFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A scratch folder removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/halvyn-sim-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << content;
    return file;
  }

 private:
  std::string path_;
};

TEST(LoadSimConfig, SampleFileDescribesTheFourCameras) {
  halvyn::SimConfig config;
  std::string error;
  const std::string path = std::string(ORVANE_SOURCE_DIR) + "/sim/halvyn-sim.xml";
  ASSERT_TRUE(halvyn::LoadSimConfig(path, config, error)) << error;
  EXPECT_EQ(config.listenAddress, "127.0.0.1");
  EXPECT_EQ(config.port, 22609);
  ASSERT_EQ(config.users.size(), 1u);
  EXPECT_EQ(config.users[0].name, "admin");
  EXPECT_EQ(config.users[0].password, "admin");
  const halvyn::SimConfig sample = halvyn::SampleSimConfig();
  ASSERT_EQ(config.cameras.size(), sample.cameras.size());
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const halvyn::SimCamera& a = config.cameras[i];
    const halvyn::SimCamera& b = sample.cameras[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.frameRate, b.frameRate);
    EXPECT_TRUE(a.enabled);
    // Relative media paths are taken from the file's folder.
    EXPECT_EQ(a.mediaFile.rfind(std::string(ORVANE_SOURCE_DIR) + "/sim/media/", 0), 0u)
        << a.mediaFile;
  }
}

TEST(LoadSimConfig, DefaultsAndAbsoluteMediaPaths) {
  TempDir dir;
  const std::string path = dir.Write("sim.xml",
                                     "<HalvynSim><Camera id='9' mediaFile='/abs/clip.264'/>"
                                     "<Camera id='10' name='Empty'/></HalvynSim>");
  halvyn::SimConfig config;
  std::string error;
  ASSERT_TRUE(halvyn::LoadSimConfig(path, config, error)) << error;
  EXPECT_EQ(config.port, 22609);
  ASSERT_EQ(config.cameras.size(), 2u);
  EXPECT_EQ(config.cameras[0].mediaFile, "/abs/clip.264");
  EXPECT_EQ(config.cameras[0].format, 5);
  EXPECT_TRUE(config.cameras[1].mediaFile.empty());
}

struct BadConfig {
  const char* name;
  const char* xml;
};

class LoadSimConfigRejects : public ::testing::TestWithParam<BadConfig> {};

TEST_P(LoadSimConfigRejects, WithAMessage) {
  TempDir dir;
  const std::string path = dir.Write("sim.xml", GetParam().xml);
  halvyn::SimConfig config;
  std::string error;
  EXPECT_FALSE(halvyn::LoadSimConfig(path, config, error));
  EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSimConfigRejects,
    ::testing::Values(
        BadConfig{"NotXml", "<HalvynSim"}, BadConfig{"WrongRoot", "<Server/>"},
        BadConfig{"PortTooLarge", "<HalvynSim><Listen port='70000'/></HalvynSim>"},
        BadConfig{"CameraWithoutId", "<HalvynSim><Camera name='x'/></HalvynSim>"},
        BadConfig{"DuplicateId", "<HalvynSim><Camera id='1'/><Camera id='1'/></HalvynSim>"},
        BadConfig{"BadFormat", "<HalvynSim><Camera id='1' format='h264'/></HalvynSim>"},
        BadConfig{"ZeroFrameRate", "<HalvynSim><Camera id='1' frameRate='0'/></HalvynSim>"},
        BadConfig{"UserWithoutPassword", "<HalvynSim><User name='admin'/></HalvynSim>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Simulator, MissingMediaFileFailsTheStart) {
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  config.cameras[0].mediaFile = "/nonexistent/clip.264";
  halvyn::Simulator sim(config);
  std::string error;
  EXPECT_FALSE(sim.Start(&error));
  EXPECT_NE(error.find("/nonexistent/clip.264"), std::string::npos) << error;
}

TEST(Simulator, CameraWithoutMediaIsListedButSendsNothing) {
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  halvyn::SimCamera silent;
  silent.id = 7;
  silent.name = "Silent";
  silent.format = 2;
  config.cameras.push_back(silent);
  halvyn::Simulator sim(config);
  ASSERT_TRUE(sim.Start());
  EXPECT_TRUE(sim.Frames(7).empty());

  std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> h(HVAPI_Init(), HVAPI_Cleanup);
  int frames = 0;
  HVAPI_SetCallbackEx(
      h.get(),
      [](std::uint32_t event, std::uint32_t, const std::uint32_t*, std::uint64_t, void* user) {
        if (event == HVAPI_EVENT_FRAME) ++*static_cast<int*>(user);
        return 0;
      },
      &frames);
  ASSERT_EQ(HVAPI_Open(h.get(), "127.0.0.1", sim.Port()), 0);
  ASSERT_EQ(HVAPI_Login(h.get(), "admin", "admin"), 0);
  EXPECT_EQ(HVAPI_NumMultistreamCameras(h.get()), 5u);
  EXPECT_EQ(HVAPI_GetCameraFormat(h.get(), 7), 2);
  HVAPI_SetNonBlocking(h.get(), 1);
  HVAPI_StreamAddCamera(h.get(), 7);
  const auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end) HVAPI_Select(h.get(), 100);
  EXPECT_EQ(sim.Subscribers(7), 1u);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(sim.FramesSent(7), 0u);
}

TEST(Simulator, PortInUseFailsTheStart) {
  halvyn::Simulator first(halvyn::SampleSimConfig());
  ASSERT_TRUE(first.Start());
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  config.port = first.Port();
  halvyn::Simulator second(config);
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_FALSE(error.empty());
}

TEST(Simulator, StopsAndStartsAgain) {
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  ASSERT_TRUE(sim.Start());
  sim.Stop();
  ASSERT_TRUE(sim.Start());
  std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> h(HVAPI_Init(), HVAPI_Cleanup);
  EXPECT_EQ(HVAPI_Open(h.get(), "127.0.0.1", sim.Port()), 0);
}

// The executable: serves the sample configuration, takes faults by signal and control
// file, stops on SIGTERM.
TEST(HalvynSimExecutable, ServesTakesFaultsAndStops) {
  TempDir dir;
  const std::string media = ORVANE_MEDIA_DIR;
  const std::string config =
      dir.Write("sim.xml",
                "<HalvynSim><Listen address='127.0.0.1' port='0'/>"
                "<User name='admin' password='admin'/>"
                "<Camera id='1' name='Lobby' format='5' width='1280' height='720' "
                "mediaFile='" +
                    media + "/h264.264'/></HalvynSim>");
  const std::string control = dir.path() + "/control";
  const std::string out = dir.path() + "/out.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    ::execl(ORVANE_SIM_BINARY, ORVANE_SIM_BINARY, config.c_str(), "--control", control.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto readOut = [&] {
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto waitFor = [&](const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (readOut().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  bool ok = waitFor("listening on 127.0.0.1:");
  std::uint16_t port = 0;
  if (ok) {
    const std::string text = readOut();
    const std::size_t at = text.find("listening on 127.0.0.1:") + 23;
    port = static_cast<std::uint16_t>(std::stoi(text.substr(at)));
  }
  if (ok && port != 0) {
    std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> h(HVAPI_Init(), HVAPI_Cleanup);
    EXPECT_EQ(HVAPI_Open(h.get(), "127.0.0.1", port), 0);
    EXPECT_EQ(HVAPI_Login(h.get(), "admin", "admin"), 0);
    EXPECT_EQ(HVAPI_GetCameraFormat(h.get(), 1), 5);
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(waitFor("fault: dropping 1 connection(s)"));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (HVAPI_GetSocket(h.get()) != -1 && std::chrono::steady_clock::now() < end) {
      HVAPI_Select(h.get(), 100);
    }
    EXPECT_EQ(HVAPI_GetSocket(h.get()), -1);
    std::ofstream(control) << "logins off\nformat 1 4\n";
    EXPECT_TRUE(waitFor("fault: refusing logins"));
    EXPECT_TRUE(waitFor("fault: camera 1 format 4"));
    EXPECT_EQ(HVAPI_Open(h.get(), "127.0.0.1", port), 0);
    EXPECT_NE(HVAPI_Login(h.get(), "admin", "admin"), 0);
  } else {
    ADD_FAILURE() << "halvyn-sim did not start: " << readOut();
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "halvyn-sim did not stop on SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(readOut().find("stopping"), std::string::npos);
}

}  // namespace

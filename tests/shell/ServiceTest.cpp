// The service code's decisions, on a fake service control manager that fails where a test
// asks it to with the codes a real one gives.

#include "link/VideoStreamer.h"
#include "shell/Service.h"
#include "shell/ServiceControlManager.h"
#include "shell/StartUp.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::LogCapture;

// Stands in for the service control manager. Each call is appended to `calls` in order. A call
// named in `failures` fails and sets LastError() to the mapped code. Arguments are stored for
// tests to read. Handles are the addresses of three private ints, so the EXPECT_EQ checks confirm
// each handle comes back to the call that matches it.
class FakeServiceControlManager final : public ServiceControlManager {
 public:
  // Call name -> the error code it fails with.
  std::map<std::string, std::uint32_t> failures;
  // Returned by ProgramPath(); tests change it to choose the folder that BeginService and
  // EnterProgramFolder derive.
  std::string programPath = "/opt/orvane/orvane-rtsp-server";

  std::vector<std::string> calls;
  std::vector<ServiceStatusRecord> reports;
  std::string workingDirectory;
  ServiceRegistration registration;
  std::string description;
  // The function given to RegisterHandler; tests call it directly to deliver controls.
  ControlHandlerFunction handler = nullptr;

  // Holds the code of the most recent failure; a later success does not reset it.
  std::uint32_t LastError() override { return lastError_; }
  bool ProgramPath(std::string& path) override {
    if (Fails("ProgramPath")) return false;
    path = programPath;
    return true;
  }
  // Never fails, but is recorded, so the call order shows the folder is entered before the handler
  // is registered.
  void SetWorkingDirectory(const std::string& folder) override {
    calls.push_back("SetWorkingDirectory");
    workingDirectory = folder;
  }
  // Returns at once and never calls the service main function.
  bool RunDispatcher(const char*, ServiceMainFunction) override { return !Fails("RunDispatcher"); }
  // On success, checks the service name and hands back the status handle that ReportStatus then
  // expects.
  StatusHandle RegisterHandler(const char* name, ControlHandlerFunction function) override {
    if (Fails("RegisterHandler")) return nullptr;
    EXPECT_STREQ(name, "orvaneRTSPServer");
    handler = function;
    return &statusObject_;
  }
  void ReportStatus(StatusHandle status, const ServiceStatusRecord& record) override {
    EXPECT_EQ(status, &statusObject_);
    reports.push_back(record);
  }
  ScmHandle OpenManager() override { return Fails("OpenManager") ? nullptr : &managerObject_; }
  // registration is stored before the failure check, so it holds the values even when creation
  // fails.
  ScmHandle CreateOurService(ScmHandle manager, const ServiceRegistration& service) override {
    EXPECT_EQ(manager, &managerObject_);
    registration = service;
    return Fails("CreateOurService") ? nullptr : &serviceObject_;
  }
  void SetDescription(ScmHandle service, const char* text) override {
    calls.push_back("SetDescription");
    EXPECT_EQ(service, &serviceObject_);
    description = text;
  }
  ScmHandle OpenOurService(ScmHandle manager, const char* name) override {
    EXPECT_EQ(manager, &managerObject_);
    EXPECT_STREQ(name, "orvaneRTSPServer");
    return Fails("OpenOurService") ? nullptr : &serviceObject_;
  }
  bool SendStop(ScmHandle service) override {
    EXPECT_EQ(service, &serviceObject_);
    return !Fails("SendStop");
  }
  bool DeleteOurService(ScmHandle service) override {
    EXPECT_EQ(service, &serviceObject_);
    return !Fails("DeleteOurService");
  }
  // Any handle other than the manager's counts as the service's.
  void Close(ScmHandle handle) override {
    calls.push_back(handle == &managerObject_ ? "Close(manager)" : "Close(service)");
  }

 private:
  // Records the call before deciding, so a failing step is the last entry in `calls`.
  bool Fails(const std::string& call) {
    calls.push_back(call);
    const auto failure = failures.find(call);
    if (failure == failures.end()) return false;
    lastError_ = failure->second;
    return true;
  }
  std::uint32_t lastError_ = 0;
  int managerObject_ = 0;
  int serviceObject_ = 0;
  int statusObject_ = 0;
};

// Puts the fake in place and captures standard output while it exists.
class ServiceFixture : public ::testing::Test {
 protected:
  // out_ is declared before previous_, so it exists when its buffer is swapped into std::cout. The
  // swap returns std::cout's own buffer, which the destructor restores.
  ServiceFixture() : previous_(std::cout.rdbuf(out_.rdbuf())) { UseServiceControlManager(&fake_); }
  ~ServiceFixture() override {
    // The fake is withdrawn before fake_ is destroyed along with the fixture.
    UseServiceControlManager(nullptr);
    std::cout.rdbuf(previous_);
  }
  std::string Printed() const { return out_.str(); }

  FakeServiceControlManager fake_;
  std::ostringstream out_;
  std::streambuf* previous_;
};

// One install or remove run: the failures to inject, the expected result, the exact standard
// output and the exact call sequence.
struct OperationCase {
  std::string name;
  std::map<std::string, std::uint32_t> failures;
  bool succeeds;
  std::string printed;
  std::vector<std::string> calls;
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const OperationCase& c) { return out << c.name; }

class InstallTest : public ServiceFixture, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(InstallTest, PrintsTheFailingStepWithItsErrorCode) {
  const OperationCase& c = GetParam();
  fake_.failures = c.failures;
  EXPECT_EQ(InstallService(), c.succeeds);
  EXPECT_EQ(Printed(), c.printed);
  EXPECT_EQ(fake_.calls, c.calls);
}

// A failure stops the sequence at the failing call, with no Close calls after it. The printed line
// ends with the injected code in parentheses.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallTest,
    ::testing::Values(OperationCase{"Installed",
                                    {},
                                    true,
                                    "",
                                    {"ProgramPath", "OpenManager", "CreateOurService",
                                     "SetDescription", "Close(service)", "Close(manager)"}},
                      OperationCase{"PathTooLong",
                                    {{"ProgramPath", 122}},
                                    false,
                                    "Install: get executable name failed (122).\n",
                                    {"ProgramPath"}},
                      OperationCase{"NoAdministratorRights",
                                    {{"OpenManager", 5}},
                                    false,
                                    "Install: open Service Control Manager failed (5).\n",
                                    {"ProgramPath", "OpenManager"}},
                      OperationCase{"AlreadyInstalled",
                                    {{"CreateOurService", 1073}},
                                    false,
                                    "Install: create service failed (1073).\n",
                                    {"ProgramPath", "OpenManager", "CreateOurService"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceFixture, InstallRegistersTheServiceAsSpecifiedForTheRunningProgram) {
  ASSERT_TRUE(InstallService());
  EXPECT_EQ(fake_.registration.name, "orvaneRTSPServer");
  EXPECT_EQ(fake_.registration.displayName, "orvane RTSP Server");
  // The binary path is the fake's programPath, unchanged.
  EXPECT_EQ(fake_.registration.binaryPath, "/opt/orvane/orvane-rtsp-server");
  EXPECT_EQ(fake_.registration.dependency, "halvynServer");
  EXPECT_EQ(fake_.description, "RTSP server for halvyn streams");
}

class RemoveTest : public ServiceFixture, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(RemoveTest, PrintsTheFailingStepWithItsErrorCode) {
  const OperationCase& c = GetParam();
  fake_.failures = c.failures;
  EXPECT_EQ(RemoveService(), c.succeeds);
  EXPECT_EQ(Printed(), c.printed);
  EXPECT_EQ(fake_.calls, c.calls);
}

// SendStop failing with 1062 still leads to deletion and success, while 1061 ends the removal, as
// the case names show.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveTest,
    ::testing::Values(OperationCase{"RunningServiceIsStoppedAndDeleted",
                                    {},
                                    true,
                                    "",
                                    {"OpenManager", "OpenOurService", "SendStop",
                                     "DeleteOurService", "Close(service)", "Close(manager)"}},
                      OperationCase{"StoppedServiceIsDeleted",
                                    {{"SendStop", 1062}},
                                    true,
                                    "",
                                    {"OpenManager", "OpenOurService", "SendStop",
                                     "DeleteOurService", "Close(service)", "Close(manager)"}},
                      OperationCase{"NoAdministratorRights",
                                    {{"OpenManager", 5}},
                                    false,
                                    "Remove: open Service Control Manager failed (5).\n",
                                    {"OpenManager"}},
                      OperationCase{"NotInstalled",
                                    {{"OpenOurService", 1060}},
                                    false,
                                    "Remove: open service failed (1060).\n",
                                    {"OpenManager", "OpenOurService"}},
                      OperationCase{"StopRefused",
                                    {{"SendStop", 1061}},
                                    false,
                                    "Remove: stop service failed (1061).\n",
                                    {"OpenManager", "OpenOurService", "SendStop"}},
                      OperationCase{
                          "DeleteRefused",
                          {{"DeleteOurService", 1072}},
                          false,
                          "Remove: remove service failed (1072).\n",
                          {"OpenManager", "OpenOurService", "SendStop", "DeleteOurService"}}),
    [](const auto& info) { return info.param.name; });

// The folder is programPath without its file name. Exactly one status report is made, with the
// values below, and the handler registered is ServiceControlHandler.
TEST_F(ServiceFixture, BeginServiceEntersTheProgramFolderAndReportsRunning) {
  ASSERT_TRUE(BeginService());
  EXPECT_EQ(fake_.workingDirectory, "/opt/orvane");
  ASSERT_EQ(fake_.reports.size(), 1u);
  const ServiceStatusRecord& record = fake_.reports[0];
  EXPECT_EQ(record.serviceType, 0x10u);
  EXPECT_EQ(record.currentState, 4u);
  EXPECT_EQ(record.controlsAccepted, 5u);
  EXPECT_EQ(record.win32ExitCode, 0u);
  EXPECT_EQ(record.serviceSpecificExitCode, 0u);
  EXPECT_EQ(record.checkPoint, 0u);
  EXPECT_EQ(record.waitHint, 0u);
  EXPECT_EQ(fake_.handler, &ServiceControlHandler);
}

// calls is cleared each round, so the final check covers only the RegisterHandler round. There the
// path and working-directory steps ran before the failure, and no status was reported.
TEST_F(ServiceFixture, BeginServiceReportsNothingWhenThePathOrTheHandlerFails) {
  for (const char* failing : {"ProgramPath", "RegisterHandler"}) {
    fake_.failures = {{failing, 5}};
    fake_.calls.clear();
    EXPECT_FALSE(BeginService()) << failing;
    EXPECT_TRUE(fake_.reports.empty()) << failing;
  }
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"ProgramPath", "SetWorkingDirectory", "RegisterHandler"}));
}

// BeginService made the first report. EndService adds the second, with state 1 and exit code 0,
// and logs one INFO line.
TEST_F(ServiceFixture, EndServiceLogsAndReportsStopped) {
  ASSERT_TRUE(BeginService());
  LogCapture log;
  EndService();
  EXPECT_EQ(log.Messages(Severity::INFO), std::vector<std::string>{"setting service status to 1"});
  ASSERT_EQ(fake_.reports.size(), 2u);
  EXPECT_EQ(fake_.reports[1].currentState, 1u);
  EXPECT_EQ(fake_.reports[1].win32ExitCode, 0u);
}

// One case: the control code sent to the handler, whether a VideoStreamer exists, the lines logged
// at INFO or above, the state reported and whether a stop is requested.
struct ControlCase {
  std::string name;
  std::uint32_t control;
  bool withStreamer;
  std::vector<std::pair<Severity, std::string>> logged;
  std::uint32_t reportedState;
  bool stopFlag;
};

std::ostream& operator<<(std::ostream& out, const ControlCase& c) { return out << c.name; }

class ControlHandlerTest : public ServiceFixture,
                           public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlHandlerTest, LogsAndReportsAndSetsTheStopFlagOnlyForStopAndShutdown) {
  const ControlCase& c = GetParam();
  ASSERT_TRUE(BeginService());
  std::unique_ptr<VideoStreamer> streamer;
  // The handler's stop request shows on this streamer. Without one, the handler still reports
  // state 1 but sets no stop flag.
  if (c.withStreamer) streamer = std::make_unique<VideoStreamer>();
  LogCapture log;
  fake_.handler(c.control);

  std::vector<std::pair<Severity, std::string>> logged;
  // Records below INFO are dropped, so only the lines each case lists are compared.
  for (const auto& record : log.Records())
    if (record.severity >= Severity::INFO) logged.emplace_back(record.severity, record.message);
  EXPECT_EQ(logged, c.logged);
  // Exactly one report per control, after the one BeginService made.
  ASSERT_EQ(fake_.reports.size(), 2u);
  EXPECT_EQ(fake_.reports[1].currentState, c.reportedState);
  EXPECT_EQ(fake_.reports[1].controlsAccepted, 5u);
  if (streamer) {
    EXPECT_EQ(streamer->StopRequested(), c.stopFlag);
  }
  EXPECT_EQ(ServiceStopFlagSet(), c.stopFlag);
}

const std::pair<Severity, std::string> kStopped{Severity::INFO, "setting service status to 1"};
const std::pair<Severity, std::string> kRunning{Severity::INFO, "setting service status to 4"};

// Stop (1) and Shutdown (5) report state 1 and Interrogate (4) reports 4. Any other code, such as
// 2 or 128, is logged as a warning and then reported as 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlHandlerTest,
    ::testing::Values(
        ControlCase{"Stop", 1, true, {kStopped}, 1, true},
        ControlCase{"Shutdown", 5, true, {kStopped}, 1, true},
        ControlCase{"StopBeforeTheVideoStreamerExists", 1, false, {kStopped}, 1, false},
        ControlCase{"Interrogate", 4, true, {kRunning}, 4, false},
        ControlCase{"PauseIsNotAccepted",
                    2,
                    true,
                    {{Severity::WARNING, "unexpected service control opcode: 2"}, kRunning},
                    4,
                    false},
        ControlCase{"UserDefinedCode",
                    128,
                    true,
                    {{Severity::WARNING, "unexpected service control opcode: 128"}, kRunning},
                    4,
                    false}),
    [](const auto& info) { return info.param.name; });

// After a stop, an interrogate repeats state 1 rather than going back to 4, and logs the same line
// again.
TEST_F(ServiceFixture, InterrogateAfterStopReportsStoppedAgain) {
  ASSERT_TRUE(BeginService());
  VideoStreamer streamer;
  LogCapture log;
  fake_.handler(1);
  fake_.handler(4);
  EXPECT_EQ(
      log.Messages(Severity::INFO),
      (std::vector<std::string>{"setting service status to 1", "setting service status to 1"}));
  ASSERT_EQ(fake_.reports.size(), 3u);
  EXPECT_EQ(fake_.reports[2].currentState, 1u);
}

struct FolderCase {
  std::string programPath;
  std::string folder;  // "" when the working directory is left alone
};

// The file name is split off at the last '/' or '\\'. A root folder keeps its separator. A bare
// name leaves the working directory empty while EnterProgramFolder still returns true.
TEST_F(ServiceFixture, TheProgramFolderIsThePathWithoutItsLastComponent) {
  const FolderCase cases[] = {{"/opt/orvane/orvane-rtsp-server", "/opt/orvane"},
                              {"/orvane-rtsp-server", "/"},
                              {"C:\\Orvane\\orvane-rtsp-server.exe", "C:\\Orvane"},
                              {"C:\\orvane-rtsp-server.exe", "C:\\"},
                              {"orvane-rtsp-server", ""}};
  for (const auto& c : cases) {
    fake_.programPath = c.programPath;
    // Cleared each round, so an empty folder in the last case is not left over from a previous
    // one.
    fake_.workingDirectory.clear();
    EXPECT_TRUE(EnterProgramFolder(fake_)) << c.programPath;
    EXPECT_EQ(fake_.workingDirectory, c.folder) << c.programPath;
  }
}

}  // namespace
}  // namespace orvane

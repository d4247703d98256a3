#include "shell/Service.h"

#include "base/Log.h"
#include "link/VideoStreamer.h"
#include "shell/StartUp.h"

#include <atomic>
#include <iostream>
#include <string>

namespace orvane {

const char* const kServiceName = "orvaneRTSPServer";
const char* const kServiceDisplayName = "orvane RTSP Server";
const char* const kServiceDescription = "RTSP server for halvyn streams";
const char* const kServiceDependency = "halvynServer";

namespace {

std::atomic<ServiceControlManager*> replacementManager{nullptr};

// The status record, shared by the entry point (service thread) and the control handler
// (main thread). Only the state changes after the first report; each field is a whole
// 32-bit value written without a lock.
std::atomic<StatusHandle> statusHandle{nullptr};
std::atomic<std::uint32_t> serviceType{0};
std::atomic<std::uint32_t> currentState{0};
std::atomic<std::uint32_t> controlsAccepted{0};
std::atomic<bool> stopFlagSet{false};
std::atomic<std::uint32_t> win32ExitCode{0};
std::atomic<std::uint32_t> serviceSpecificExitCode{0};
std::atomic<bool> runFailed{false};

// Prints "<what> failed (<code>)." on standard output, with the error code of the call
// that just failed. The code is read before anything is written: writing may change it
// (GetLastError on Windows).
void PrintFailure(const char* what, std::uint32_t error) {
  std::cout << what << " failed (" << error << ").\n";
}
void PrintFailure(const char* what) { PrintFailure(what, TheServiceControlManager().LastError()); }

void ReportCurrentStatus() {
  TheServiceControlManager().ReportStatus(statusHandle.load(), CurrentServiceStatus());
}

}  // namespace

ServiceControlManager& TheServiceControlManager() {
  if (ServiceControlManager* manager = replacementManager.load()) return *manager;
  return PlatformServiceControlManager();
}

void UseServiceControlManager(ServiceControlManager* manager) { replacementManager = manager; }

ServiceStatusRecord CurrentServiceStatus() {
  ServiceStatusRecord record;
  record.serviceType = serviceType;
  record.currentState = currentState;
  record.controlsAccepted = controlsAccepted;
  record.win32ExitCode = win32ExitCode;
  record.serviceSpecificExitCode = serviceSpecificExitCode;
  return record;  // check point and wait hint stay 0
}

bool ServiceStopFlagSet() { return stopFlagSet; }

bool ServiceRunFailed() { return runFailed; }

bool InstallService() {
  auto& manager = TheServiceControlManager();
  ServiceRegistration registration;
  if (!manager.ProgramPath(registration.binaryPath)) {
    PrintFailure("Install: get executable name");
    return false;
  }
  const ScmHandle scm = manager.OpenManager();
  if (scm == nullptr) {
    PrintFailure("Install: open Service Control Manager");
    return false;
  }
  registration.name = kServiceName;
  registration.displayName = kServiceDisplayName;
  registration.description = kServiceDescription;
  registration.dependency = kServiceDependency;
  const ScmHandle service = manager.CreateOurService(scm, registration);
  if (service == nullptr) {
    PrintFailure("Install: create service");
    return false;
  }
  manager.SetDescription(service, kServiceDescription);
  manager.Close(service);
  manager.Close(scm);
  return true;
}

bool RemoveService() {
  auto& manager = TheServiceControlManager();
  const ScmHandle scm = manager.OpenManager();
  if (scm == nullptr) {
    PrintFailure("Remove: open Service Control Manager");
    return false;
  }
  const ScmHandle service = manager.OpenOurService(scm, kServiceName);
  if (service == nullptr) {
    PrintFailure("Remove: open service");
    return false;
  }
  // A service that is not running is simply deleted; a running one is not waited for.
  if (!manager.SendStop(service)) {
    const std::uint32_t error = manager.LastError();
    if (error != scm::kErrorServiceNotActive) {
      PrintFailure("Remove: stop service", error);
      return false;
    }
  }
  if (!manager.DeleteOurService(service)) {
    PrintFailure("Remove: remove service");
    return false;
  }
  manager.Close(service);
  manager.Close(scm);
  return true;
}

bool BeginService() {
  auto& manager = TheServiceControlManager();
  if (!EnterProgramFolder(manager)) return false;
  const StatusHandle handle = manager.RegisterHandler(kServiceName, ServiceControlHandler);
  if (handle == nullptr) return false;
  statusHandle = handle;
  stopFlagSet = false;
  win32ExitCode = 0;
  serviceSpecificExitCode = 0;
  serviceType = scm::kServiceWin32OwnProcess;
  currentState = scm::kStateRunning;
  controlsAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
  ReportCurrentStatus();
  return true;
}

void EndService(bool ran) {
  if (!ran) {
    runFailed = true;
    win32ExitCode = scm::kErrorServiceSpecificError;
    serviceSpecificExitCode = 1;
  }
  currentState = scm::kStateStopped;
  LOG(INFO) << "setting service status to " << currentState.load();
  ReportCurrentStatus();
}

void ServiceMain(std::uint32_t, char**) {
  if (!BeginService()) return;
  EndService(RunStartUpSequence());
}

void ServiceControlHandler(std::uint32_t control) {
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown:
      // Before the VideoStreamer exists there is nothing to stop yet.
      if (VideoStreamer::RequestStopOfCurrent()) stopFlagSet = true;
      currentState = scm::kStateStopped;
      break;
    case scm::kControlInterrogate:
      break;
    default:
      LOG(WARNING) << "unexpected service control opcode: " << control;
      break;
  }
  LOG(INFO) << "setting service status to " << currentState.load();
  ReportCurrentStatus();
}

}  // namespace orvane

// The service control manager on Windows: ADVAPI32 and the process services of KERNEL32.
// The log comes before windows.h, which defines ERROR, a name the log's Severity uses.
#include "base/Log.h"

#define WIN32_LEAN_AND_MEAN
#define NOGDI
#ifndef NOMINMAX  // the C++ library may have set it already
#define NOMINMAX
#endif
#include <windows.h>

#include "shell/ServiceControlManager.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace orvane {

namespace {

// How long the dispatcher's return waits for the service thread, as on Linux.
constexpr DWORD kServiceThreadWaitMs = 10000;

// The dispatcher and the control manager call back through plain WINAPI functions; they
// forward to the functions the service code registered. One service per process.
ServiceMainFunction serviceMainFunction = nullptr;
ControlHandlerFunction controlHandlerFunction = nullptr;

// The service thread's progress, for the dispatcher's return: whether the entry point was
// called, and an event set once it has returned.
std::atomic<bool> serviceStarted{false};
HANDLE serviceReturned = nullptr;

// Service thread, made by the dispatcher.
VOID WINAPI ServiceMainTrampoline(DWORD argc, LPSTR* argv) {
  serviceStarted = true;
  if (serviceMainFunction != nullptr) serviceMainFunction(argc, argv);
  SetEvent(serviceReturned);
}

VOID WINAPI ControlHandlerTrampoline(DWORD control) {
  if (controlHandlerFunction != nullptr) controlHandlerFunction(control);
}

SC_HANDLE Sc(ScmHandle handle) { return static_cast<SC_HANDLE>(handle); }

class WindowsServiceControlManager final : public ServiceControlManager {
 public:
  std::uint32_t LastError() override { return GetLastError(); }

  bool ProgramPath(std::string& path) override {
    char buffer[256];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (length == 0) return false;
    // A path that fills the buffer has been cut short: unusable.
    if (length >= sizeof buffer) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    path.assign(buffer, length);
    return true;
  }

  void SetWorkingDirectory(const std::string& folder) override {
    SetCurrentDirectoryA(folder.c_str());
  }

  // Main thread. The dispatcher returns as soon as STOPPED has been reported, and the
  // control handler reports it on a stop while the service thread is still closing down
  // and logging; so this waits, bounded, for the service thread to leave the entry point,
  // and main's exit never runs destructors under its feet.
  bool RunDispatcher(const char* serviceName, ServiceMainFunction serviceMain) override {
    serviceMainFunction = serviceMain;
    serviceStarted = false;
    serviceReturned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (serviceReturned == nullptr) return false;
    std::string name = serviceName;
    SERVICE_TABLE_ENTRYA table[] = {{&name[0], ServiceMainTrampoline}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table) == FALSE) {
      // Kept for LastError across the handle's release.
      const DWORD error = GetLastError();
      CloseHandle(serviceReturned);
      serviceReturned = nullptr;
      SetLastError(error);
      return false;
    }
    if (serviceStarted &&
        WaitForSingleObject(serviceReturned, kServiceThreadWaitMs) != WAIT_OBJECT_0) {
      // The service thread is still at work: end the process without running destructors
      // under its feet, after writing out what has been logged.
      FlushLog();
      std::_Exit(0);
    }
    CloseHandle(serviceReturned);
    serviceReturned = nullptr;
    return true;
  }

  StatusHandle RegisterHandler(const char* serviceName, ControlHandlerFunction handler) override {
    controlHandlerFunction = handler;
    return reinterpret_cast<StatusHandle>(
        RegisterServiceCtrlHandlerA(serviceName, ControlHandlerTrampoline));
  }

  void ReportStatus(StatusHandle status, const ServiceStatusRecord& record) override {
    SERVICE_STATUS s;
    s.dwServiceType = record.serviceType;
    s.dwCurrentState = record.currentState;
    s.dwControlsAccepted = record.controlsAccepted;
    s.dwWin32ExitCode = record.win32ExitCode;
    s.dwServiceSpecificExitCode = record.serviceSpecificExitCode;
    s.dwCheckPoint = record.checkPoint;
    s.dwWaitHint = record.waitHint;
    SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(status), &s);
  }

  ScmHandle OpenManager() override {
    return OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  }

  ScmHandle CreateOurService(ScmHandle manager, const ServiceRegistration& service) override {
    // A list of names that ends with an empty one.
    std::string dependencies = service.dependency;
    dependencies.push_back('\0');
    dependencies.push_back('\0');
    return CreateServiceA(Sc(manager), service.name.c_str(), service.displayName.c_str(),
                          SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                          SERVICE_ERROR_NORMAL, service.binaryPath.c_str(), nullptr, nullptr,
                          dependencies.c_str(), nullptr, nullptr);
  }

  void SetDescription(ScmHandle service, const char* description) override {
    std::string text = description;
    SERVICE_DESCRIPTIONA config;
    config.lpDescription = &text[0];
    ChangeServiceConfig2A(Sc(service), SERVICE_CONFIG_DESCRIPTION, &config);
  }

  ScmHandle OpenOurService(ScmHandle manager, const char* serviceName) override {
    return OpenServiceA(Sc(manager), serviceName, SERVICE_ALL_ACCESS);
  }

  bool SendStop(ScmHandle service) override {
    SERVICE_STATUS status;
    return ControlService(Sc(service), SERVICE_CONTROL_STOP, &status) != FALSE;
  }

  bool DeleteOurService(ScmHandle service) override { return DeleteService(Sc(service)) != FALSE; }

  void Close(ScmHandle handle) override { CloseServiceHandle(Sc(handle)); }
};

}  // namespace

ServiceControlManager& PlatformServiceControlManager() {
  static WindowsServiceControlManager manager;
  return manager;
}

}  // namespace orvane

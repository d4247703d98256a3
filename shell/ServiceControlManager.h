#pragma once
// The calls the service code makes on the operating system's service control manager
// and process services, behind one small interface. The Windows backend forwards them to
// ADVAPI32/KERNEL32; the Linux backend runs the service in the foreground under systemd or
// a terminal and keeps its registration as a systemd unit. Tests put a fake in its place.
//
// This header stays free of Boost and of the log: windows.h defines ERROR, which the log's
// Severity also names, so a Windows file that needs the log includes it before windows.h.

#include <cstdint>
#include <string>

namespace orvane {

// Codes as the Windows service control manager defines them; the Linux backend reports
// its failures with the same codes so that both print the same messages.
namespace scm {
constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
constexpr std::uint32_t kStateStopped = 1;
constexpr std::uint32_t kStateRunning = 4;
constexpr std::uint32_t kAcceptStop = 1;
constexpr std::uint32_t kAcceptShutdown = 4;
constexpr std::uint32_t kControlStop = 1;
constexpr std::uint32_t kControlInterrogate = 4;
constexpr std::uint32_t kControlShutdown = 5;

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
constexpr std::uint32_t kErrorServiceNotActive = 1062;
constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr std::uint32_t kErrorDatabaseDoesNotExist = 1065;
constexpr std::uint32_t kErrorServiceExists = 1073;
constexpr std::uint32_t kErrorServiceSpecificError = 1066;
}  // namespace scm

// SERVICE_STATUS, field for field in its order.
struct ServiceStatusRecord {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

// What --install registers.
struct ServiceRegistration {
  std::string name;
  std::string displayName;
  std::string description;
  std::string binaryPath;  // full path of the program, no arguments, no quotes
  std::string dependency;  // the one service this one needs
};

using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
using ControlHandlerFunction = void (*)(std::uint32_t control);

// Opaque handles: SC_HANDLE and SERVICE_STATUS_HANDLE on Windows.
using ScmHandle = void*;
using StatusHandle = void*;

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;

  // Every failing call leaves its error code here (per thread, as GetLastError).
  virtual std::uint32_t LastError() = 0;

  // Process services.
  virtual bool ProgramPath(std::string& path) = 0;
  virtual void SetWorkingDirectory(const std::string& folder) = 0;

  // Running as the service. RunDispatcher calls serviceMain on a service thread and
  // returns once the service has reported STOPPED; false when it could not start.
  virtual bool RunDispatcher(const char* serviceName, ServiceMainFunction serviceMain) = 0;
  virtual StatusHandle RegisterHandler(const char* serviceName, ControlHandlerFunction handler) = 0;
  virtual void ReportStatus(StatusHandle status, const ServiceStatusRecord& record) = 0;

  // Installing and removing. Null handles and false mean failure (see LastError).
  virtual ScmHandle OpenManager() = 0;
  virtual ScmHandle CreateOurService(ScmHandle manager, const ServiceRegistration& service) = 0;
  virtual void SetDescription(ScmHandle service, const char* description) = 0;
  virtual ScmHandle OpenOurService(ScmHandle manager, const char* serviceName) = 0;
  virtual bool SendStop(ScmHandle service) = 0;
  virtual bool DeleteOurService(ScmHandle service) = 0;
  virtual void Close(ScmHandle handle) = 0;
};

// The platform's backend (ServiceControlManagerWindows.cpp or ServiceControlManagerLinux.cpp).
ServiceControlManager& PlatformServiceControlManager();

}  // namespace orvane

#pragma once
// The system as a service: registration (--install / --remove), the entry point that the
// dispatcher runs on the service thread, and the control handler that the dispatcher runs
// on the main thread. Everything platform-specific goes through ServiceControlManager.

#include "shell/ServiceControlManager.h"

#include <cstdint>

namespace orvane {

extern const char* const kServiceName;         // "orvaneRTSPServer"
extern const char* const kServiceDisplayName;  // "orvane RTSP Server"
extern const char* const kServiceDescription;  // "RTSP server for halvyn streams"
extern const char* const kServiceDependency;   // "halvynServer"

// The service control manager that the service code talks to: the platform's, unless a
// test has put another in its place (null puts the platform's back).
ServiceControlManager& TheServiceControlManager();
void UseServiceControlManager(ServiceControlManager* manager);

// --install and --remove: print their failures on standard output; true on success.
bool InstallService();
bool RemoveService();

// The service's entry point (service thread): BeginService, then the start-up sequence
// (log, Run, flush), then EndService. Arguments are ignored.
void ServiceMain(std::uint32_t argc, char** argv);

// ServiceMain's first steps: enter the program's folder, register the control handler
// and report RUNNING. False (nothing reported) when the path or the registration fails.
bool BeginService();
// ServiceMain's last step: report STOPPED (and log it). A run that never served (its
// start failed) is reported with a service-specific exit code of 1, and remembered for
// the process's exit status.
void EndService(bool ran = true);

// True once a run has ended without serving: the process then exits with status 1, so
// that a service manager that restarts failed services (systemd's Restart=on-failure)
// tries again.
bool ServiceRunFailed();

// The control handler (main thread, inside the dispatcher): STOP and SHUTDOWN set the stop
// flag of the current VideoStreamer; every control is answered with a status report.
void ServiceControlHandler(std::uint32_t control);

// True once a stop or shutdown control has set the stop flag of a VideoStreamer: the
// service thread is then on its way out and worth waiting for.
bool ServiceStopFlagSet();

// The status record as last set (for tests and the dispatcher's bookkeeping).
ServiceStatusRecord CurrentServiceStatus();

}  // namespace orvane

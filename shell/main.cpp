// orvane-rtsp-server: prints usage, installs or removes the service, or hands the process
// to the service control dispatcher, which runs the server until it is stopped.
#include "base/Memory.h"
#include "shell/CommandLine.h"
#include "shell/Service.h"

#include <iostream>

int main(int argc, char* argv[]) {
  using namespace orvane;
  PreferSystemAllocator(argv);
  const auto options = MakeOptionsDescription();
  boost::program_options::variables_map variables;
  const int parsed = ParseCommandLine(options, argc, argv, variables);
  if (parsed >= 0) return parsed;

  if (variables.count("install")) return InstallService() ? 0 : 1;
  if (variables.count("remove")) return RemoveService() ? 0 : 1;

  auto& manager = TheServiceControlManager();
  if (!manager.RunDispatcher(kServiceName, ServiceMain)) {
    const std::uint32_t error = manager.LastError();
    std::cout << "Failed to start service (" << error << ").\n";
    return 1;
  }
  // A run that never served ends in failure, so that it is retried.
  return ServiceRunFailed() ? 1 : 0;
}

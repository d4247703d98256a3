// The service control manager on Linux. There is none: the program runs in the
// foreground, started by systemd or from a terminal, and the dispatcher turns signals
// into the control codes a service control manager would send. --install and --remove
// keep the registration as a systemd unit.
#include "base/Log.h"
#include "base/ThreadName.h"
#include "base/UniqueFd.h"
#include "shell/Service.h"
#include "shell/ServiceControlManager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane {

namespace {

thread_local std::uint32_t lastError = 0;

// Tests point the unit folder elsewhere; systemctl is then never called.
const char* const kUnitFolderVariable = "ORVANE_SYSTEMD_UNIT_DIR";
const char* const kSystemUnitFolder = "/etc/systemd/system";
constexpr std::chrono::seconds kServiceThreadWait{10};

void Fail(std::uint32_t code) { lastError = code; }

// errno as the service control manager would report it; what has no counterpart is
// passed on as it is.
std::uint32_t ErrorFromErrno(int error, std::uint32_t notFound) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return scm::kErrorAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return notFound;
    case EEXIST:
      return scm::kErrorServiceExists;
    default:
      return static_cast<std::uint32_t>(error);
  }
}

std::string UnitFolder() {
  const char* folder = std::getenv(kUnitFolderVariable);
  return folder != nullptr && *folder != '\0' ? folder : kSystemUnitFolder;
}

bool SystemctlWanted() {
  const char* folder = std::getenv(kUnitFolderVariable);
  if (folder != nullptr && *folder != '\0') return false;
  return ::access("/run/systemd/system", F_OK) == 0;  // systemd is the running init
}

// Runs systemctl with its output discarded; its exit status, or -1 when it cannot run.
int Systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "systemctl");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// systemd reads ExecStart= like a shell word list with C escapes and %-specifiers.
std::string QuoteForExecStart(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string EscapeSpecifiers(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%') escaped.push_back('%');
    escaped.push_back(c);
  }
  return escaped;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// READY=1 / STOPPING=1 for a Type=notify unit, when systemd asked for them.
void NotifySystemd(const char* message) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || *socketPath == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketPath);
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  ::sendto(fd.get(), message, std::strlen(message), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

std::uint32_t ControlForSignal(std::uint32_t signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      return scm::kControlStop;
    case SIGPWR:
      return scm::kControlShutdown;
    case SIGHUP:
      return scm::kControlInterrogate;
    default:
      return 128;  // SIGUSR1: a user-defined control code
  }
}

// Waits up to `timeoutMs` (-1: without limit) for a signal or a wake-up, and consumes
// what came: `control` is the signal's control, when a signal came. False when the wait
// itself failed (an interrupted wait is no failure).
bool WaitForSignalOrWake(int signalFd, int wakeFd, int timeoutMs,
                         std::optional<std::uint32_t>& control) {
  control.reset();
  pollfd fds[] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) < 0) return errno == EINTR;
  if (fds[1].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
  }
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info;
    if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      control = ControlForSignal(info.ssi_signo);
  }
  return true;
}

class LinuxServiceControlManager final : public ServiceControlManager {
 public:
  std::uint32_t LastError() override { return lastError; }

  bool ProgramPath(std::string& path) override {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0) {
      Fail(ErrorFromErrno(errno, scm::kErrorFileNotFound));
      return false;
    }
    if (static_cast<std::size_t>(length) >= sizeof buffer) {
      Fail(scm::kErrorInsufficientBuffer);
      return false;
    }
    path.assign(buffer, static_cast<std::size_t>(length));
    return true;
  }

  void SetWorkingDirectory(const std::string& folder) override {
    // Not checked: a folder that cannot be entered shows as a configuration that is missing.
    [[maybe_unused]] const int result = ::chdir(folder.c_str());
  }

  bool RunDispatcher(const char* serviceName, ServiceMainFunction serviceMain) override;

  StatusHandle RegisterHandler(const char*, ControlHandlerFunction handler) override {
    handler_ = handler;
    Wake();  // controls that came before the registration are handed over now
    return this;
  }

  void ReportStatus(StatusHandle, const ServiceStatusRecord& record) override {
    // systemd hears of each change once; a repeated report changes nothing for it.
    const std::uint32_t previous = notifiedState_.exchange(record.currentState);
    if (record.currentState != previous) {
      if (record.currentState == scm::kStateRunning) NotifySystemd("READY=1");
      if (record.currentState == scm::kStateStopped) NotifySystemd("STOPPING=1");
    }
    if (record.currentState != scm::kStateStopped) return;
    if (std::this_thread::get_id() != dispatcherThread_) stoppedByService_ = true;
    stoppedReported_ = true;
    Wake();
  }

  ScmHandle OpenManager() override {
    const std::string folder = UnitFolder();
    if (::access(folder.c_str(), W_OK) != 0) {
      Fail(ErrorFromErrno(errno, scm::kErrorDatabaseDoesNotExist));
      return nullptr;
    }
    return NewHandle(folder);
  }

  ScmHandle CreateOurService(ScmHandle manager, const ServiceRegistration& service) override {
    const std::string unitPath = UnitPath(manager, service.name);
    UniqueFd fd(::open(unitPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      Fail(ErrorFromErrno(errno, scm::kErrorDatabaseDoesNotExist));
      return nullptr;
    }
    const auto slash = service.binaryPath.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "/" : service.binaryPath.substr(0, slash == 0 ? 1 : slash);
    const std::string dependency = service.dependency + ".service";
    const std::string unit =
        "[Unit]\n"
        "Description=" +
        EscapeSpecifiers(service.description) +
        "\n"
        "After=" +
        dependency +
        "\n"
        "Wants=" +
        dependency +
        "\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart=" +
        QuoteForExecStart(service.binaryPath) +
        "\n"
        "WorkingDirectory=" +
        EscapeSpecifiers(folder) +
        "\n"
        "Restart=on-failure\n"
        // Room for thousands of clients; the server caps its connections below the limit.
        "LimitNOFILE=65536\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    if (!WriteAll(fd.get(), unit) || ::fsync(fd.get()) != 0) {
      const int error = errno;
      ::unlink(unitPath.c_str());
      {
        Fail(ErrorFromErrno(error, scm::kErrorDatabaseDoesNotExist));
        return nullptr;
      }
    }
    fd.Reset();
    if (SystemctlWanted()) {
      Systemctl({"daemon-reload"});
      Systemctl({"enable", service.name + ".service"});
    }
    return NewHandle(unitPath);
  }

  // The description went into the unit when it was written.
  void SetDescription(ScmHandle, const char*) override {}

  ScmHandle OpenOurService(ScmHandle manager, const char* serviceName) override {
    const std::string unitPath = UnitPath(manager, serviceName);
    if (::access(unitPath.c_str(), F_OK) != 0) {
      Fail(ErrorFromErrno(errno, scm::kErrorServiceDoesNotExist));
      return nullptr;
    }
    return NewHandle(unitPath);
  }

  bool SendStop(ScmHandle service) override {
    const std::string unit = UnitName(service);
    if (!SystemctlWanted() || Systemctl({"is-active", "--quiet", unit}) != 0) {
      Fail(scm::kErrorServiceNotActive);
      return false;
    }
    if (Systemctl({"stop", "--no-block", unit}) != 0) {
      Fail(scm::kErrorServiceCannotAcceptControl);
      return false;
    }
    return true;
  }

  bool DeleteOurService(ScmHandle service) override {
    const std::string unit = UnitName(service);
    if (SystemctlWanted()) Systemctl({"disable", unit});
    if (::unlink(PathOf(service).c_str()) != 0) {
      Fail(ErrorFromErrno(errno, scm::kErrorServiceDoesNotExist));
      return false;
    }
    if (SystemctlWanted()) Systemctl({"daemon-reload"});
    return true;
  }

  void Close(ScmHandle handle) override {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (it->get() == handle) {
        handles_.erase(it);
        return;
      }
    }
  }

 private:
  // A handle is the path it stands for: the unit folder, or one unit file.
  struct Handle {
    std::string path;
  };

  ScmHandle NewHandle(const std::string& path) {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    handles_.push_back(std::make_unique<Handle>(Handle{path}));
    return handles_.back().get();
  }
  static const std::string& PathOf(ScmHandle handle) { return static_cast<Handle*>(handle)->path; }
  static std::string UnitPath(ScmHandle manager, const std::string& serviceName) {
    return PathOf(manager) + "/" + serviceName + ".service";
  }
  static std::string UnitName(ScmHandle service) {
    const std::string& path = PathOf(service);
    return path.substr(path.find_last_of('/') + 1);
  }

  void Wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  std::mutex handlesMutex_;
  std::vector<std::unique_ptr<Handle>> handles_;

  std::atomic<ControlHandlerFunction> handler_{nullptr};
  std::atomic<int> wakeFd_{-1};
  std::atomic<std::uint32_t> notifiedState_{0};
  std::atomic<bool> stoppedReported_{false};
  std::atomic<bool> stoppedByService_{false};
  std::atomic<bool> serviceReturned_{false};
  std::thread::id dispatcherThread_;
};

bool LinuxServiceControlManager::RunDispatcher(const char* serviceName,
                                               ServiceMainFunction serviceMain) {
  // Blocked here before any other thread exists, so every thread inherits the mask and the
  // signals arrive only through the signalfd: no work happens inside a signal handler.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGPWR, SIGHUP, SIGUSR1}) sigaddset(&signals, signal);
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr)) {
    Fail(error);
    return false;
  }
  UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signalFd || !wakeFd) {
    Fail(static_cast<std::uint32_t>(errno));
    return false;
  }
  wakeFd_ = wakeFd.get();
  dispatcherThread_ = std::this_thread::get_id();
  stoppedReported_ = false;
  stoppedByService_ = false;
  serviceReturned_ = false;

  std::string name = serviceName;
  std::thread service;
  try {
    service = std::thread([this, &name, serviceMain] {
      SetThreadName("service");
      char* argv[] = {name.data(), nullptr};
      serviceMain(1, argv);
      serviceReturned_ = true;
      Wake();
    });
  } catch (const std::system_error& e) {
    wakeFd_ = -1;
    Fail(static_cast<std::uint32_t>(e.code().value()));
    return false;
  }

  // Main thread: hand each signal to the control handler, as the dispatcher does.
  std::vector<std::uint32_t> pending;
  while (!stoppedReported_ && !serviceReturned_) {
    std::optional<std::uint32_t> control;
    if (!WaitForSignalOrWake(signalFd.get(), wakeFd.get(), -1, control)) break;
    if (control) pending.push_back(*control);
    const ControlHandlerFunction handler = handler_;
    if (handler == nullptr) continue;
    for (std::size_t i = 0; i < pending.size() && !stoppedReported_; ++i) handler(pending[i]);
    pending.clear();
  }

  // Let the service thread finish its teardown and last log lines, when it is on its way
  // out: a stop flag was set, or it stopped by itself. A stop that came before the
  // VideoStreamer existed set no flag; nothing would end the service thread then.
  // Another SIGTERM or SIGINT ends the wait early.
  if (ServiceStopFlagSet() || stoppedByService_ || serviceReturned_) {
    const auto deadline = std::chrono::steady_clock::now() + kServiceThreadWait;
    while (!serviceReturned_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::optional<std::uint32_t> control;
      if (!WaitForSignalOrWake(signalFd.get(), wakeFd.get(), static_cast<int>(left.count()),
                               control) ||
          control == scm::kControlStop)
        break;
    }
  }
  if (serviceReturned_) {
    service.join();
    wakeFd_ = -1;
    return true;
  }
  // The service thread is still at work: end the process without running destructors under
  // its feet, after writing out what has been logged.
  FlushLog();
  std::_Exit(0);
}

}  // namespace

ServiceControlManager& PlatformServiceControlManager() {
  static LinuxServiceControlManager manager;
  return manager;
}

}  // namespace orvane

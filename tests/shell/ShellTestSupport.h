#pragma once
// Temporary folders, child processes of the real executable, and loopback sockets for the
// shell tests. Every wait is bounded; only the processes started here are signalled.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane::test {

namespace fs = std::filesystem;

// A fresh folder under the test temp folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "orvane-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The one log file in `folder`/logs, or "" when there is not exactly one.
inline std::string TheLogFile(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder / "logs", error))
    files.push_back(entry.path().string());
  return files.size() == 1 ? files[0] : std::string();
}

// The log lines without their time stamps ("INFO    Program complete.").
inline std::vector<std::string> LogLinesWithoutTime(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& line : Lines(ReadFile(file)))
    out.push_back(line.size() > 9 ? line.substr(9) : line);
  return out;
}

// A copy of the real executable in `folder`, so that the program's folder is `folder`.
inline std::string InstallProgramCopy(const fs::path& folder) {
  const fs::path target = folder / "orvane-rtsp-server";
  std::error_code error;
  fs::create_hard_link(ORVANE_SERVER_BINARY, target, error);
  if (error)
    fs::copy_file(ORVANE_SERVER_BINARY, target, fs::copy_options::overwrite_existing, error);
  return target.string();
}

// A child process of ours, with its standard output and error in files.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::string& folder,
        const std::vector<std::pair<std::string, std::string>>& environment = {})
      : outPath_(folder + "/child-stdout.txt"), errPath_(folder + "/child-stderr.txt") {
    // Everything the child needs is prepared here: between fork and exec only
    // async-signal-safe calls are made (the test process has threads).
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& override : environment)
        replaced = replaced || entry.rfind(override.first + "=", 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);

    pid_ = ::fork();
    if (pid_ != 0) return;
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (::chdir("/") != 0) ::_exit(126);  // the program must find its folder by itself
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
  }
  // The exit code, or nullopt when it has not exited normally within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  bool Running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  std::string Stdout() const { return ReadFile(outPath_); }
  std::string Stderr() const { return ReadFile(errPath_); }

 private:
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs the program to its end; its exit code (-1 when it did not end in time) and output.
struct Outcome {
  int exitCode;
  std::string out;
  std::string err;
};
inline Outcome RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& folder,
                        const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  Child child(program, arguments, folder, environment);
  const auto code = child.Wait();
  return {code.value_or(-1), child.Stdout(), child.Stderr()};
}

// A loopback TCP port that was free a moment ago.
inline std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Waits (bounded) until `predicate` holds.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

}  // namespace orvane::test

/*
 * Runs a program as a child process for tests and collects how it ended and what it wrote. The
 * constructor prepares output files, the environment and the argument list before forking, so the
 * child only redirects descriptors, changes folder, clears its signal mask and execs. Reap caches
 * the wait status once, and Running, Wait, Signal and Stop all build on that cache. Output is read
 * back from the files after the fact, and Run chains start, a bounded wait, a stop on timeout and
 * capture.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// Read to copy the parent's environment into the child's, minus the variables the options
// override.
extern char** environ;

namespace orvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// A file for a child's output: `path`, emptied, or an unnamed one when `path` is empty.
int OpenOutput(const std::string& path) {
  if (!path.empty()) return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-child-XXXXXX").string();
  // Unlinked at once, so the file disappears when the last descriptor closes, while the descriptor
  // still reads what the child wrote.
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buffer[8192];
  // pread at an explicit offset ignores the file position the child advanced while writing, so
  // reading always starts from the first byte.
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

// The program execve is to run: `name` itself when it has a slash, else the first
// executable of that name on PATH (left as it is when there is none, and execve fails).
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // Using <= visits an empty last entry, and an empty entry means the current folder: "/bin::/usr"
  // tries "/bin", "." and "/usr".
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : options_(std::move(options)) {
  if (argv.empty()) return;
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are made (the parent has threads).
  outFd_ = OpenOutput(options_.stdoutFile);
  // One file for both streams is shared through a duplicated descriptor rather than opened twice
  // with O_TRUNC, so both streams share one offset and neither overwrites the other's output.
  errFd_ = !options_.stderrFile.empty() && options_.stderrFile == options_.stdoutFile
               ? fcntl(outFd_, F_DUPFD_CLOEXEC, 0)
               : OpenOutput(options_.stderrFile);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& variable : options_.environment)
      replaced = replaced || entry.rfind(variable.first + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : options_.environment) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string program = FindProgram(argv[0]);
  std::vector<char*> args;
  for (auto& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  const char* folder = options_.folder.empty() ? nullptr : options_.folder.c_str();
  sigset_t none;
  sigemptyset(&none);

  // On failure pid_ is -1, and every method that checks pid_ > 0 then treats the process as
  // absent.
  pid_ = fork();
  if (pid_ == 0) {
    if (input >= 0) dup2(input, STDIN_FILENO);
    if (outFd_ >= 0) dup2(outFd_, STDOUT_FILENO);
    if (errFd_ >= 0) dup2(errFd_, STDERR_FILENO);
    // 126 for a failed chdir and 127 for a failed exec let Wait tell these apart from the
    // program's own codes.
    if (folder != nullptr && chdir(folder) != 0) _exit(126);
    // No signal blocked, whatever the forking thread blocks: the tests signal the program
    // and watch what it makes of it.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  if (input >= 0) close(input);
}

ChildProcess::~ChildProcess() {
  Stop();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool ChildProcess::Reap(bool block) {
  // A reaped pid cannot be waited for again, so the first status is kept and returned from then
  // on.
  if (pid_ <= 0 || status_) return status_.has_value();
  int status = 0;
  if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) status_ = status;
  return status_.has_value();
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!Reap(false)) return std::nullopt;
  if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  // Death by a signal is reported shell-style: SIGKILL (9) gives 137.
  return 128 + WTERMSIG(*status_);
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

void ChildProcess::Stop() {
  if (!Running()) return;
  // A zero grace skips SIGTERM and kills at once.
  if (options_.stopGrace.count() > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + options_.stopGrace;
    while (Running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Running()) return;
  }
  kill(pid_, SIGKILL);
  // Blocking is fine here, as SIGKILL cannot be caught, and it leaves no zombie behind.
  Reap(true);
}

std::string ChildProcess::ExitDescription() const {
  if (!status_) return "running";
  if (WIFEXITED(*status_)) return "exit status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return std::string("signal ") + strsignal(WTERMSIG(*status_));
  return "ended";
}

std::string ChildProcess::Stdout() const { return ReadAll(outFd_); }

std::string ChildProcess::Stderr() const { return ReadAll(errFd_); }

ProcessResult Run(std::vector<std::string> argv, std::chrono::milliseconds limit,
                  ChildOptions options) {
  ChildProcess child(std::move(argv), std::move(options));
  ProcessResult result;
  result.started = child.Started();
  if (result.started) {
    if (const auto code = child.Wait(limit)) {
      result.exitCode = *code;
    } else {
      // The child is stopped here so the destructor does not wait out the grace a second time.
      result.timedOut = true;
      child.Stop();
    }
  }
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

}  // namespace orvane::test

#pragma once
// Child processes of the tests and the benchmarks: the real executable, or a real player,
// with their output in files. Every wait is bounded, and only the processes started here
// are signalled, by their PID.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

struct ChildOptions {
  // The child's working folder; empty: this process's.
  std::string folder;
  // Variables set in the child's environment, replacing ours of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Where standard output and standard error go; empty: an unnamed file of the object's
  // own. The same name for both: one file holding both, in the order written.
  std::string stdoutFile;
  std::string stderrFile;
  // How long Stop (and so the destructor) gives a running child between SIGTERM and
  // SIGKILL; zero: SIGKILL at once.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(2);
};

class ChildProcess {
 public:
  // `argv[0]` is the program; without a slash it is looked up on PATH. Standard input is
  // /dev/null: a child never reads the terminal of the run.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits up to `limit` for the child to end: its exit code (128 + the signal's number
  // when a signal ended it), or nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends `signal`, unless the child has ended and been reaped (its PID may be reused).
  void Signal(int signal);
  // SIGTERM, and SIGKILL once the grace has passed; returns when the child has ended.
  void Stop();
  // How the child ended: "exit status 0", "signal Killed", or "running".
  std::string ExitDescription() const;
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool Reap(bool block);
  ChildOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // as waitpid reports it, once reaped
  int outFd_ = -1;
  int errFd_ = -1;
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;  // as Wait gives it; -1 when the child did not end in time
  std::string out;
  std::string err;
};

// Runs `argv` to its end; stopped (see ChildOptions::stopGrace) when `limit` passes first.
ProcessResult Run(std::vector<std::string> argv, std::chrono::milliseconds limit,
                  ChildOptions options = {});

}  // namespace orvane::test

// halvyn-sim: runs the simulated Halvyn server from an XML configuration until SIGINT or
// SIGTERM. Faults can be injected while it runs:
//   SIGUSR1              drop every connection
//   SIGUSR2              refuse connections for 5 seconds
//   --control <file>     a file polled twice a second; when it appears, each of its lines
//                        is run as a command and the file is deleted:
//                          drop | refuse <ms> | logins on|off | format <id> <code> [file]
//                          enable <id> on|off | stall <id> on|off
#include "sim/Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Self-pipe for signals: OnSignal writes one byte per signal to the write end, and the main loop
// reads the read end. Both ends are non-blocking, so if the pipe is full the handler drops the
// byte instead of blocking.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, so it only calls write(2). errno is saved and restored so the
// interrupted code keeps its own value. The signal number is narrowed to one byte; the four
// signals handled here all fit.
extern "C" void OnSignal(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void Say(const std::string& line) { std::cout << "halvyn-sim: " << line << std::endl; }

// Accepts exactly "on" or "off". For any other word it leaves `value` untouched and returns false,
// which sends the caller to its bad-command branch.
bool OnOff(const std::string& word, bool& value) {
  if (word == "on") {
    value = true;
  } else if (word == "off") {
    value = false;
  } else {
    return false;
  }
  return true;
}

// Runs one control-file line. Blank lines and lines starting with '#' are skipped. A command whose
// arguments fail to parse falls through to the bad-command message. For example, "refuse 2000"
// refuses connections for two seconds, while "refuse -1" is reported as bad.
void RunCommand(halvyn::Simulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  if (!(in >> command) || command[0] == '#') return;
  std::string word;
  long long number = 0;
  long long code = 0;
  bool flag = false;
  if (command == "drop") {
    sim.DropAllConnections();
  } else if (command == "refuse" && (in >> number) && number >= 0) {
    sim.RefuseConnections(std::chrono::milliseconds(number));
  } else if (command == "logins" && (in >> word) && OnOff(word, flag)) {
    // "logins on" means logins are accepted, so the refuse flag is the inverse of the word.
    sim.RefuseLogins(!flag);
  } else if (command == "format" && (in >> number >> code)) {
    const auto id = static_cast<std::uint32_t>(number);
    std::string file;
    std::string error;
    // With no file argument, only the catalogue format changes. With a file, the clip is swapped
    // as well; on failure the error is printed and the camera is left as it was.
    if (!(in >> file)) {
      sim.SetCameraFormat(id, static_cast<std::int32_t>(code));
    } else if (!sim.SetCameraFormat(id, static_cast<std::int32_t>(code), file, &error)) {
      Say("control: " + error);
    }
  } else if (command == "enable" && (in >> number >> word) && OnOff(word, flag)) {
    sim.SetCameraEnabled(static_cast<std::uint32_t>(number), flag);
  } else if (command == "stall" && (in >> number >> word) && OnOff(word, flag)) {
    sim.StallCamera(static_cast<std::uint32_t>(number), flag);
  } else {
    Say("control: bad command \"" + line + "\"");
  }
}

// Returns quietly while the file is absent. Each line runs in order, and the file is closed before
// it is removed, so the next batch of commands has to arrive as a new file.
void PollControlFile(halvyn::Simulator& sim, const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) RunCommand(sim, line);
  in.close();
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  std::string controlPath;
  // A second positional argument, or -h/--help, prints the usage: help exits 0 and anything else
  // exits 1. A trailing "--control" with no value is taken as the configuration path.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--control" && i + 1 < argc) {
      controlPath = argv[++i];
    } else if (arg == "-h" || arg == "--help" || !configPath.empty()) {
      std::cout << "usage: halvyn-sim <config.xml> [--control <file>]\n";
      return arg == "-h" || arg == "--help" ? 0 : 1;
    } else {
      configPath = arg;
    }
  }
  if (configPath.empty()) {
    std::cout << "usage: halvyn-sim <config.xml> [--control <file>]\n";
    return 1;
  }

  halvyn::SimConfig config;
  std::string error;
  if (!halvyn::LoadSimConfig(configPath, config, error)) {
    Say("configuration: " + error);
    return 1;
  }
  // The pipe is created before the handlers are installed, so a handler never writes to descriptor
  // -1.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Say("cannot create the signal pipe");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) ::sigaction(s, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  halvyn::Simulator sim(config);
  sim.SetLogger(Say);
  if (!sim.Start(&error)) {
    Say("cannot start: " + error);
    return 1;
  }
  if (!controlPath.empty()) Say("control file " + controlPath);

  // Each pass waits up to 500 ms for a signal byte, handles every byte pending, then checks the
  // control file. A control file is therefore noticed within about half a second, while signals
  // wake the loop at once.
  for (;;) {
    pollfd fd{gSignalPipe[0], POLLIN, 0};
    ::poll(&fd, 1, 500);
    unsigned char signal = 0;
    bool stop = false;
    // The non-blocking read fails once the pipe is drained, which ends this loop. Signals that
    // arrive together are all handled, and stop takes effect only after the whole batch, so a drop
    // that came in the same batch still runs.
    while (::read(gSignalPipe[0], &signal, 1) == 1) {
      if (signal == SIGINT || signal == SIGTERM) {
        stop = true;
      } else if (signal == SIGUSR1) {
        sim.DropAllConnections();
      } else if (signal == SIGUSR2) {
        sim.RefuseConnections(std::chrono::seconds(5));
      }
    }
    if (stop) break;
    if (!controlPath.empty()) PollControlFile(sim, controlPath);
  }
  Say("stopping");
  // Stops before returning so that "stopping" is followed by the shutdown log lines.
  sim.Stop();
  return 0;
}

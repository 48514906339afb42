// Runs the real qv3 program in a child process: arguments in, exit status, standard output and standard error
// out; standard error on a pseudo-terminal when asked.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qv3test {

// A normal exit and a death by signal share one number, as in a shell: exit status 2 gives 2, and
// a child killed by SIGKILL, which is 9, gives 137.
struct TProgramRun {
  int Status = -1; // exit status; 128 + n for a signal
  std::string Out, Err;
};

// The lines of a program's output, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A started program. Its standard output and error go to files in folder (error to a pseudo-terminal with
// ErrOnTerminal); Wait collects them.
class TChild {
public:
  TChild(std::vector<std::string> command, const std::filesystem::path& folder, bool errOnTerminal = false)
      : FOutFile(folder / ".stdout"), FErrFile(folder / ".stderr") {
    int slave = -1;
    if (errOnTerminal && openpty(&FMaster, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    // The pointers lead into command, which the constructor owns by value, so they are writable
    // and stay valid up to the exec. The closing null ends the list for execv.
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    FPid = fork();
    if (FPid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(FOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = slave >= 0 ? slave : open(FErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (FMaster >= 0) close(FMaster);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit skips the exit handlers and buffered output that the child
      // inherited from the test process, and 127 differs from the 126 of a failed redirection.
      _exit(127);
    }
    if (slave >= 0) close(slave);
  }
  // Kills and reaps a child that nobody waited for. Wait sets FPid to -1, so a process that has
  // since been given the same number is not signalled.
  ~TChild() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FMaster >= 0) close(FMaster);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const noexcept { return FPid; }

  // Without a terminal this blocks in waitpid. With one it alternates a 20 ms poll and a waitpid
  // that returns at once, because a child that fills the terminal's buffer would stall until
  // someone reads it. Call it once, as it gives up the process.
  TProgramRun Wait() {
    TProgramRun run;
    int status = 0;
    for (;;) {
      if (FMaster >= 0) {
        pollfd p{FMaster, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) Drain(run.Err);
      }
      const pid_t done = waitpid(FPid, &status, FMaster >= 0 ? WNOHANG : 0);
      if (done == FPid) break;
      if (done < 0 && errno != EINTR) break;
    }
    FPid = -1;
    if (FMaster >= 0) {
      fcntl(FMaster, F_SETFL, O_NONBLOCK);
      Drain(run.Err);
    } else {
      run.Err = ReadFile(FErrFile);
    }
    run.Out = ReadFile(FOutFile);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

private:
  void Drain(std::string& text) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(FMaster, buffer, sizeof buffer);
      if (n <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
      // A short read is taken as the end of what is waiting, since another read could block while
      // the child is silent.
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
  }

  std::filesystem::path FOutFile, FErrFile;
  int FMaster = -1;
  pid_t FPid = -1;
};

} // namespace qv3test

/*
 * Starts programs with fork and execv, reads their output line by line against a deadline, and
 * reaps them. A child_process owns one pid and, when capturing, the read end of a pipe. running(),
 * wait() and stop() set reaped_ once the exit status is collected, and later calls check it before
 * touching the pid, since the kernel may reuse the number. target_command() is applied by callers
 * beforehand, and reap_by() also serves pids that no child_process holds.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace rig {

std::string env_or(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

namespace {

// What an ELF header says about the machine a program is for: class, byte
// order and e_machine; empty for anything that is not ELF.
std::string elf_machine(const char *path) {
  char header[20] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const bool read_whole = fd >= 0 && read(fd, header, sizeof header) == sizeof header;
  if (fd >= 0) {
    close(fd);
  }
  if (!read_whole || std::memcmp(header,
                                 "\x7f"
                                 "ELF",
                                 4) != 0) {
    return {};
  }
  // Raw bytes in file order are enough, as the result is only compared with another header's.
  return {header[4], header[5], header[18], header[19]};
}

} // namespace

std::vector<std::string> target_command(std::vector<std::string> argv) {
  const std::string emulator = TAVRIN_TARGET_EMULATOR; // words joined by '|'
  if (emulator.empty() || argv.empty()) {
    return argv;
  }
  // Only programs built for the target: a host program (a shell) runs as it
  // is.  Under user-mode emulation /proc/self/exe is this target program.
  const std::string machine = elf_machine(argv[0].c_str());
  // A script starting with "#!" gives an empty string here and so runs unchanged.
  if (machine.empty() || machine != elf_machine("/proc/self/exe")) {
    return argv;
  }
  std::vector<std::string> command;
  std::string::size_type start = 0;
  // With "a|b" (size 3) the passes take 0 to 1 and 2 to 3, then start becomes 4 and the loop ends.
  while (start <= emulator.size()) {
    const auto end = std::min(emulator.find('|', start), emulator.size());
    command.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

child_process::child_process(const std::vector<std::string> &argv, bool capture_stdout) {
  // Everything the child needs is built before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw rig_error("pipe2: " + std::string(std::strerror(errno)));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    throw rig_error("fork: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    // Survives the exec, so the program gets SIGTERM when its parent dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, that signal would never come; a changed parent
    // pid reveals it.
    if (getppid() != parent) {
      _exit(127);
    }
    if (capture_stdout) {
      // The copy made by dup2 lacks close-on-exec, so it outlives the exec while both original
      // pipe ends close.
      dup2(pipe_fds[1], STDOUT_FILENO);
    }
    execv(args[0], args.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  pid_ = pid;
  if (capture_stdout) {
    // While this copy stayed open, read_line() would never see the end of the child's output.
    close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
  }
}

child_process::~child_process() {
  if (pid_ > 0 && !reaped_) {
    stop(SIGTERM);
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
  }
}

// The default member values apply first, so the assignment finds no child to stop and no
// descriptor to close.
child_process::child_process(child_process &&other) noexcept { *this = std::move(other); }

child_process &child_process::operator=(child_process &&other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      stop(SIGTERM);
    }
    if (stdout_fd_ >= 0) {
      close(stdout_fd_);
    }
    pid_ = other.pid_;
    stdout_fd_ = other.stdout_fd_;
    status_ = other.status_;
    reaped_ = other.reaped_;
    buffered_ = std::move(other.buffered_);
    // Otherwise the destructor of the moved-from object would stop the child and close the pipe
    // now held here.
    other.pid_ = -1;
    other.stdout_fd_ = -1;
    other.reaped_ = false;
  }
  return *this;
}

bool child_process::running() {
  if (pid_ <= 0 || reaped_) {
    return false;
  }
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

std::string child_process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks in the buffer before the clock: after a chunk "READY\nab", this call returns "READY"
    // and "ab" waits for the next.
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw rig_error("timed out waiting for a line from pid " + std::to_string(pid_));
    }
    pollfd fd{stdout_fd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // On a timeout the next pass finds no time left and throws.
    if (ready <= 0) {
      continue;
    }
    char chunk[512];
    const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw rig_error("pid " + std::to_string(pid_) + " closed its output");
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void child_process::signal(int signal) const {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, signal);
  }
}

// The signal handler must be installed without SA_RESTART, or waitpid resumes by itself and
// *forward is not looked at. After passing SIGTERM on, the loop keeps waiting, so the result is
// still the child's own status.
int child_process::wait(const volatile sig_atomic_t *forward) {
  while (pid_ > 0 && !reaped_) {
    if (waitpid(pid_, &status_, 0) == pid_) {
      reaped_ = true;
    } else if (errno != EINTR) {
      throw rig_error("waitpid: " + std::string(std::strerror(errno)));
    } else if (forward != nullptr && *forward != 0) {
      kill(pid_, SIGTERM);
    }
  }
  return status_;
}

int child_process::stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, signal);
    status_ = reap_by(pid_, std::chrono::steady_clock::now() + grace);
    reaped_ = true;
  }
  return status_;
}

int reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    // Tested before the deadline, so a child that has already exited keeps its real status even
    // when time is up.
    if (ended == pid || (ended < 0 && errno != EINTR)) {
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is fine here; run_program() reports the
      // resulting status as 128 + 9 = 137.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace rig

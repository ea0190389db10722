// Child processes for the rig: spawned with their stdout on a pipe and tied
// to the spawning process, so that a crashed test never leaves them behind.
#ifndef TAVRIN_RIG_PROCESS_H
#define TAVRIN_RIG_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace rig {

class child_process {
public:
  child_process() = default;
  // Starts argv[0] (a path) with stdout on a pipe readable by read_line().
  explicit child_process(const std::vector<std::string> &argv, bool capture_stdout = true);
  ~child_process();
  child_process(child_process &&other) noexcept;
  child_process &operator=(child_process &&other) noexcept;
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Whether its exit has been seen (by running(), wait() or stop()).
  bool reaped() const { return reaped_; }
  // The wait status, once reaped.
  int status() const { return status_; }
  // One line of the child's stdout without its newline; throws when the
  // child closes stdout or `timeout` passes first.
  std::string read_line(std::chrono::milliseconds timeout);
  // Waits for the child to exit and returns the wait status.  When a signal
  // interrupts the wait and *forward is non-zero, SIGTERM goes to the child.
  int wait(const volatile sig_atomic_t *forward = nullptr);
  // Sends `signal` and reaps the child; returns the wait status.  A child
  // still there after `grace` is killed (SIGKILL): no test waits for good.
  int stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(60));
  // Sends `signal` without waiting.
  void signal(int signal) const;

private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string buffered_;
};

// Reaps `pid` and returns its wait status; a child still there at
// `deadline` is killed (SIGKILL) first, so that no test waits for good.
int reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline);

// The command line that runs a program built by this project: unchanged on
// the host, behind the emulator (e.g. qemu-mipsel -L SYSROOT) in a cross
// build, where the kernel cannot run target programs itself.  Scripts and
// host programs always run as they are.
std::vector<std::string> target_command(std::vector<std::string> argv);

// The environment variable `name`, or `fallback` when it is unset or empty.
std::string env_or(const char *name, const char *fallback);

// Thrown for rig set-up failures; tests report it as a failure.
struct rig_error : std::exception {
  explicit rig_error(std::string what) : what_(std::move(what)) {}
  const char *what() const noexcept override { return what_.c_str(); }
  std::string what_;
};

} // namespace rig

#endif

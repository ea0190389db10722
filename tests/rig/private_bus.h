// A private dbus-daemon of the system type on a socket in a temporary
// directory, with the clip service's policy hole.  Point the clients at it
// with DBUS_SYSTEM_BUS_ADDRESS (done by export_address()).
#ifndef TAVRIN_RIG_PRIVATE_BUS_H
#define TAVRIN_RIG_PRIVATE_BUS_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace rig {

struct bus_options {
  // dbus-daemon <limit> elements, e.g. {"max_connections_per_user", 4}.
  std::map<std::string, long> limits;
  // <servicedir> folders whose activation files the daemon runs itself.
  std::vector<std::string> service_dirs;
  // Whether the policy lets anyone own com.korvel.Tavrin.
  bool service_may_own = true;
};

class private_bus {
public:
  explicit private_bus(bus_options options = {});
  ~private_bus();
  private_bus(const private_bus &) = delete;
  private_bus &operator=(const private_bus &) = delete;

  const std::string &address() const { return address_; }
  const std::string &socket_path() const { return socket_path_; }
  const std::string &directory() const { return directory_; }
  pid_t daemon_pid() const { return daemon_.pid(); }

  // Sets DBUS_SYSTEM_BUS_ADDRESS; call while the process has one thread.
  void export_address() const;
  // Kills the daemon (the socket file stays behind, stale).
  void kill_daemon(int signal = SIGKILL);
  // A fresh daemon on the same socket path, after kill_daemon().
  void restart_daemon();

private:
  void start_daemon();

  bus_options options_;
  std::string directory_;
  std::string socket_path_;
  std::string config_path_;
  std::string address_;
  child_process daemon_;
};

// Number of connections the bus has accepted so far (from the serial in the
// unique name of a fresh probe connection, which itself counts).
unsigned long connections_accepted();

// Waits until `name` has an owner on the system bus (or, with `owned`
// false, until it has none), or throws after `timeout`, or as soon as
// `owner` (if given) exits before taking the name.
void wait_for_name(const std::string &name, std::chrono::milliseconds timeout,
                   child_process *owner = nullptr, bool owned = true);

// The process's open file descriptors, for leak checks.
int open_fd_count();
// The process's thread count; environment changes need it to be one.
int thread_count();

// Sets one environment variable for a scope, then restores it.  Only while
// the process runs no threads of its own.
class scoped_env {
public:
  scoped_env(const char *name, const char *value);
  ~scoped_env();
  scoped_env(const scoped_env &) = delete;
  scoped_env &operator=(const scoped_env &) = delete;

private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

} // namespace rig

#endif

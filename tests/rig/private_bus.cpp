#include "private_bus.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "bus_call.h"

namespace rig {
namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    throw rig_error("cannot read " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the first occurrence only. A missing token throws, so a template cannot silently drop a
// limit or a policy.
void replace(std::string &text, const std::string &token, const std::string &value) {
  const auto at = text.find(token);
  if (at == std::string::npos) {
    throw rig_error("bus config template lacks " + token);
  }
  text.replace(at, token.size(), value);
}

bool name_has_owner(sd_bus *bus, const std::string &name) {
  const call_result call = call_method_on(bus, bus_daemon, "NameHasOwner", "s", name.c_str());
  // sd-bus stores a "b" value as a full int; a C++ bool here would be written past its end.
  int owned = 0;
  const int r = call.status < 0 ? call.status : sd_bus_message_read(call.reply, "b", &owned);
  if (r < 0) {
    throw rig_error("NameHasOwner failed: " + std::string(std::strerror(-r)));
  }
  return owned != 0;
}

} // namespace

private_bus::private_bus(bus_options options) : options_(std::move(options)) {
  std::string pattern = env_or("TMPDIR", "/tmp") + "/tavrin-bus.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw rig_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  directory_ = pattern;
  socket_path_ = directory_ + "/system_bus_socket";
  config_path_ = directory_ + "/bus.conf";

  std::string config = read_file(env_or("TAVRIN_RIG_BUS_TEMPLATE", TAVRIN_RIG_BUS_TEMPLATE));
  replace(config, "@SOCKET@", socket_path_);
  std::string extra;
  for (const auto &[name, value] : options_.limits) {
    extra += "  <limit name=\"" + name + "\">" + std::to_string(value) + "</limit>\n";
  }
  for (const std::string &dir : options_.service_dirs) {
    extra += "  <servicedir>" + dir + "</servicedir>\n";
  }
  replace(config, "@OPTIONS@", extra);
  replace(config, "@OWN@",
          options_.service_may_own ? "<allow own=\"com.korvel.Tavrin\"/>" : "<!-- no owner -->");
  // The temporary stream closes at the end of this statement, so the config is completely written
  // before the daemon reads it.
  std::ofstream(config_path_) << config;

  start_daemon();
}

private_bus::~private_bus() {
  // The daemon goes first, so it no longer uses the files being removed. The walk visits contents
  // before their folder, as remove() needs empty folders, and does not follow symbolic links out
  // of the directory.
  daemon_.stop(SIGTERM);
  // The directory is ours (mkdtemp); tests may leave files of their own in it.
  nftw(
      directory_.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void private_bus::start_daemon() {
  // Services the daemon activates inherit its environment: they find the bus
  // through the same variable as every client here.
  daemon_ = child_process({"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket_path_,
                           env_or("TAVRIN_DBUS_DAEMON", TAVRIN_DBUS_DAEMON),
                           "--config-file=" + config_path_, "--nofork", "--nopidfile", "--nosyslog",
                           "--print-address=1"});
  // The daemon prints its address once it listens.
  address_ = daemon_.read_line(std::chrono::seconds(20));
}

// Exports the address last printed by the daemon. A restart updates address_ but not the variable.
void private_bus::export_address() const { setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1); }

void private_bus::kill_daemon(int signal) { daemon_.stop(signal); }

void private_bus::restart_daemon() {
  // Does nothing if kill_daemon() has already reaped the daemon, so a restart works from either
  // state.
  daemon_.stop(SIGTERM);
  // A socket file left by a killed daemon would make the new one fail to bind to the path.
  unlink(socket_path_.c_str());
  start_daemon();
}

unsigned long connections_accepted() {
  const ::owned<sd_bus> bus = open_system_bus();
  const char *unique = nullptr;
  const int r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) {
    throw rig_error("no unique name: " + std::string(std::strerror(-r)));
  }
  const char *dot = std::strchr(unique, '.');
  return dot != nullptr ? std::strtoul(dot + 1, nullptr, 10) : 0;
}

void wait_for_name(const std::string &name, std::chrono::milliseconds timeout, child_process *owner,
                   bool owned) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const ::owned<sd_bus> bus = open_system_bus();
  bool changed = false;
  sd_bus_slot *added = nullptr;
  const std::string match =
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
  int r = sd_bus_add_match(
      bus.get(), &added, match.c_str(),
      [](sd_bus_message *, void *flag, sd_bus_error *) {
        *static_cast<bool *>(flag) = true;
        return 0;
      },
      &changed);
  const ::owned<sd_bus_slot> slot(added); // ::, not the parameter
  if (r < 0) {
    throw rig_error("cannot watch " + name + ": " + std::strerror(-r));
  }
  // Subscribed first, asked second: a change in between still wakes the
  // loop below.
  while (name_has_owner(bus.get(), name) != owned) {
    changed = false;
    while (!changed) {
      if (owned && owner != nullptr && !owner->running()) {
        throw rig_error(name + ": its owner exited before taking the name");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw rig_error("timed out waiting for " + name +
                        (owned ? " to be owned" : " to be released"));
      }
      r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        throw rig_error("lost the bus while waiting for " + name);
      }
      if (r == 0) {
        sd_bus_wait(bus.get(), 100'000); // microseconds
      }
    }
  }
}

namespace {
// Entries of a /proc folder, without "." and "..", or -1.
int count_entries(const char *path) {
  int count = 0;
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    return -1;
  }
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count;
}
} // namespace

int open_fd_count() {
  // With descriptors 0, 1 and 2 open, the folder lists 4 entries and the result is 3.
  return count_entries("/proc/self/fd") - 1; // the folder's own descriptor
}

int thread_count() { return count_entries("/proc/self/task"); }

namespace {
// Threads the process had before any test code ran: one natively, more under
// a user-mode emulator, which runs helper threads of its own.
const int threads_at_start = thread_count();
} // namespace

scoped_env::scoped_env(const char *name, const char *value) : name_(name) {
  // Changing the environment while another thread reads it is undefined, so this is checked before
  // anything is touched.
  if (thread_count() != threads_at_start) {
    throw rig_error("scoped_env needs a single-threaded process");
  }
  // The old value is copied before setenv, which may invalidate the pointer. had_old_ keeps an
  // unset variable apart from one that was set but empty.
  const char *old = std::getenv(name);
  had_old_ = old != nullptr;
  if (had_old_) {
    old_ = old;
  }
  // A null value removes the variable for the scope.
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

scoped_env::~scoped_env() {
  if (had_old_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

} // namespace rig

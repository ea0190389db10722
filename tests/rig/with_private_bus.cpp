// with-private-bus: runs a command against a private system-type bus, like
// dbus-run-session does for session buses.
//
//   with-private-bus [--limit NAME=VALUE]... [--service PROGRAM [ARG]...] -- COMMAND [ARG]...
//
// Starts dbus-daemon, exports DBUS_SYSTEM_BUS_ADDRESS, starts the service (if
// given) and waits until it owns com.korvel.Tavrin, runs COMMAND, then stops
// everything and removes the bus directory, also on SIGINT and SIGTERM.
// Exits with COMMAND's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "private_bus.h"

namespace {

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal) { stop_signal = signal; }

int usage() {
  std::fprintf(stderr, "usage: with-private-bus [--limit NAME=VALUE]... "
                       "[--service PROGRAM [ARG]...] -- COMMAND [ARG]...\n");
  return 2;
}

// Resolves a bare command name through PATH, as a shell would.
std::string find_program(const std::string &name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char *path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return name;
}

} // namespace

int main(int argc, char **argv) {
  rig::bus_options options;
  std::vector<std::string> service;
  std::vector<std::string> command;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (!service.empty()) {
      service.emplace_back(arg);
    } else if (arg == "--limit" && i + 1 < argc) {
      const std::string limit = argv[++i];
      const auto equals = limit.find('=');
      if (equals == std::string::npos) {
        return usage();
      }
      options.limits[limit.substr(0, equals)] = std::stol(limit.substr(equals + 1));
    } else if (arg == "--service" && i + 1 < argc) {
      service.emplace_back(find_program(argv[++i]));
    } else {
      return usage();
    }
  }
  for (; i < argc; ++i) {
    command.emplace_back(argv[i]);
  }
  if (command.empty()) {
    return usage();
  }
  command[0] = find_program(command[0]);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  int status = 1;
  try {
    rig::private_bus bus(options);
    bus.export_address();
    std::optional<rig::child_process> service_process;
    if (!service.empty()) {
      // Its stdout goes to a pipe nobody reads past the first line (the fake
      // service's READY); services that talk write to stderr.
      service_process.emplace(rig::target_command(service), true);
      rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), &*service_process);
    }
    rig::child_process child(rig::target_command(command), false);
    const int wait_status = child.wait(&stop_signal);
    if (WIFEXITED(wait_status)) {
      status = WEXITSTATUS(wait_status);
    } else {
      status = 128 + WTERMSIG(wait_status);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "with-private-bus: %s\n", error.what());
    status = 1;
  }
  if (stop_signal != 0) {
    status = 128 + stop_signal;
  }
  return status;
}

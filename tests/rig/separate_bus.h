// A bus and fake service of a test's own, for faults that would disturb the
// shared ones (killing the daemon, connection limits).  While it lives,
// DBUS_SYSTEM_BUS_ADDRESS points at it; construct and destroy it while the
// test runs no threads.
#ifndef TAVRIN_RIG_SEPARATE_BUS_H
#define TAVRIN_RIG_SEPARATE_BUS_H

#include <utility>

#include "fake_service.h"
#include "private_bus.h"

namespace rig {

struct separate_bus {
  explicit separate_bus(bus_options options = {})
      : bus(std::move(options)), env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str()) {
    service.start();
  }
  // A new daemon on the same socket (its address differs in the guid) and a
  // new service on it.
  void restart() {
    bus.restart_daemon();
    bus.export_address();
    service.start();
  }
  private_bus bus;
  scoped_env env;
  fake_service service;
};

} // namespace rig

#endif

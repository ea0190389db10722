// One method call on the system bus made by a test itself, beside the code
// under test: to script the fake service, to ask the bus daemon, or to send
// what the library never would.
#ifndef TAVRIN_RIG_BUS_CALL_H
#define TAVRIN_RIG_BUS_CALL_H

#include <string>

#include <systemd/sd-bus.h>

#include "owners.h"

namespace rig {

// A connection of its own to the bus DBUS_SYSTEM_BUS_ADDRESS names; throws
// rig_error when there is none.
owned<sd_bus> open_system_bus();

struct call_target {
  const char *destination;
  const char *path;
  const char *interface;
};
inline constexpr call_target clip_service{"com.korvel.Tavrin", "/com/korvel/Tavrin",
                                          "com.korvel.Tavrin"};
inline constexpr call_target bus_daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus"};

// What one call left behind: sd_bus_call_method's result, the reply (on
// success) and the bus error (on failure).
struct call_result {
  int status = 0;
  sd_bus_message *reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;

  call_result() = default;
  call_result(call_result &&other) noexcept;
  call_result &operator=(call_result &&) = delete;
  call_result(const call_result &) = delete;
  call_result &operator=(const call_result &) = delete;
  ~call_result();

  // The bus error's message, or the description of the code.
  std::string what() const;
};

// `member` of `target`, with arguments as sd_bus_call_method takes them.
template <typename... Args>
call_result call_method_on(sd_bus *bus, const call_target &target, const char *member,
                           const char *signature, Args... args) {
  call_result result;
  result.status = sd_bus_call_method(bus, target.destination, target.path, target.interface, member,
                                     &result.error, &result.reply, signature, args...);
  return result;
}

// The same on a connection of its own, closed again before it returns.
template <typename... Args>
call_result call_method(const call_target &target, const char *member, const char *signature,
                        Args... args) {
  const owned<sd_bus> bus = open_system_bus();
  return call_method_on(bus.get(), target, member, signature, args...);
}

} // namespace rig

#endif

#include "bus_call.h"

#include <cstring>
#include <utility>

#include "process.h"

namespace rig {

owned<sd_bus> open_system_bus() {
  sd_bus *bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) {
    throw rig_error("cannot open the private bus: " + std::string(std::strerror(-r)));
  }
  return owned<sd_bus>(bus);
}

call_result::call_result(call_result &&other) noexcept
    : status(other.status), reply(std::exchange(other.reply, nullptr)) {
  // Both reply and error leave the source empty, so its destructor releases nothing twice.
  sd_bus_error_move(&error, &other.error);
}

call_result::~call_result() {
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
}

std::string call_result::what() const {
  return error.message != nullptr ? error.message : std::strerror(-status);
}

} // namespace rig

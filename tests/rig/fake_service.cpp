#include "fake_service.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <systemd/sd-bus.h>

#include "private_bus.h"

namespace rig {
namespace {

constexpr const char *control_interface = "com.korvel.Tavrin.Test";

struct control_call {
  sd_bus *bus = nullptr;
  sd_bus_message *reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~control_call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
  }
  void check(int r, const char *what) {
    if (r < 0) {
      throw rig_error(std::string("fake service ") + what + ": " +
                      (error.message != nullptr ? error.message : std::strerror(-r)));
    }
  }
};

std::string service_binary() {
  const char *override = std::getenv("TAVRIN_FAKE_SERVICE");
  return override != nullptr && *override != '\0' ? override : TAVRIN_FAKE_SERVICE;
}

} // namespace

void fake_service::start() {
  process_ = child_process(target_command({service_binary()}));
  // The service prints READY once it owns the name; the bus confirms it.
  if (process_.read_line(std::chrono::seconds(20)) != "READY") {
    throw rig_error("fake service did not report READY");
  }
  wait_for_name("com.korvel.Tavrin", std::chrono::seconds(20), &process_);
}

void fake_service::stop() {
  process_.stop(SIGTERM);
  // The bus notices the closed connection in its own time; callers expect
  // the name to be gone once this returns.
  wait_for_name("com.korvel.Tavrin", std::chrono::seconds(20), nullptr, false);
}

void fake_service::restart() {
  stop();
  start();
}

void fake_service::ensure_running() {
  if (!process_.running()) {
    start();
  }
}

void fake_service::behave(const std::string &member, const std::string &mode, const std::string &a,
                          const std::string &b, uint32_t delay_ms) {
  control_call call;
  call.check(sd_bus_open_system(&call.bus), "bus");
  call.check(sd_bus_call_method(call.bus, "com.korvel.Tavrin", "/com/korvel/Tavrin",
                                control_interface, "Behave", &call.error, &call.reply, "ssssu",
                                member.c_str(), mode.c_str(), a.c_str(), b.c_str(), delay_ms),
             "Behave");
}

namespace {
// A control method that takes no arguments; the reply stays in the record.
void call_without_arguments(control_call &call, const char *member) {
  call.check(sd_bus_open_system(&call.bus), "bus");
  call.check(sd_bus_call_method(call.bus, "com.korvel.Tavrin", "/com/korvel/Tavrin",
                                control_interface, member, &call.error, &call.reply, ""),
             member);
}
} // namespace

void fake_service::reset() {
  control_call call;
  call_without_arguments(call, "Reset");
}

std::vector<received_call> fake_service::received() {
  control_call call;
  call_without_arguments(call, "Received");
  std::vector<received_call> calls;
  call.check(sd_bus_message_enter_container(call.reply, 'a', "(sss)"), "reply");
  const char *member = nullptr, *signature = nullptr, *argument = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read(call.reply, "(sss)", &member, &signature, &argument)) > 0) {
    calls.push_back({member, signature, argument});
  }
  call.check(r, "reply");
  return calls;
}

} // namespace rig

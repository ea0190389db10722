#include "fake_service.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bus_call.h"
#include "private_bus.h"

namespace rig {
namespace {

constexpr call_target control{"com.korvel.Tavrin", "/com/korvel/Tavrin", "com.korvel.Tavrin.Test"};

// A control call's result, or a rig_error that says which call failed.
call_result checked(call_result result, const char *what) {
  if (result.status < 0) {
    throw rig_error(std::string("fake service ") + what + ": " + result.what());
  }
  return result;
}

} // namespace

void fake_service::start() {
  process_ = child_process(target_command({env_or("TAVRIN_FAKE_SERVICE", TAVRIN_FAKE_SERVICE)}));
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
  checked(call_method(control, "Behave", "ssssu", member.c_str(), mode.c_str(), a.c_str(),
                      b.c_str(), delay_ms),
          "Behave");
}

void fake_service::reset() { checked(call_method(control, "Reset", ""), "Reset"); }

std::vector<received_call> fake_service::received() {
  const call_result call = checked(call_method(control, "Received", ""), "Received");
  std::vector<received_call> calls;
  int r = sd_bus_message_enter_container(call.reply, 'a', "(sss)");
  const char *member = nullptr, *signature = nullptr, *argument = nullptr;
  while (r >= 0 &&
         (r = sd_bus_message_read(call.reply, "(sss)", &member, &signature, &argument)) > 0) {
    calls.push_back({member, signature, argument});
  }
  if (r < 0) {
    throw rig_error(std::string("fake service Received: ") + std::strerror(-r));
  }
  return calls;
}

} // namespace rig

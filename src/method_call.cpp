#include "method_call.h"

#include <cstring>
#include <string_view>

#include <glib.h>

#include "owners.h"

namespace tavrin {
namespace {

// Failures before or while reaching the bus; the first user-defined level,
// deliberately neither fatal nor one of GLib's own.
constexpr auto log_level_bus = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);
constexpr auto log_level_reply = G_LOG_LEVEL_WARNING;
// Every message starts with this prefix (the leading "%s" of each format).
constexpr const char *log_prefix = "";

} // namespace

int method_call_prepare(method_call *call, const char *name) {
  call->reply = nullptr;
  call->error = SD_BUS_ERROR_NULL;

  const std::string_view wanted(name);
  for (const method_config &row : method_configs) {
    if (wanted == row.name) {
      call->config = &row;
      return 0;
    }
  }
  g_log(nullptr, log_level_bus, "%sNo implementation available for method: %s", log_prefix, name);
  return -1;
}

int method_call_perform(method_call *call, const char *argument) {
  if (call->config == nullptr) {
    g_log(nullptr, log_level_bus, "%sCan not perform the call without a valid method configuration",
          log_prefix);
    return -1;
  }

  sd_bus *opened = nullptr;
  const int r = sd_bus_open_system(&opened);
  // Flushed, closed and dropped on every path out of this function.
  const owned<sd_bus> bus(opened);
  if (r < 0) {
    g_log(nullptr, log_level_bus, "%sFailed to connect to system bus: %s", log_prefix,
          std::strerror(-r));
    return r;
  }

  // The input signature decides whether `argument` is appended at all, so a
  // call with signature "" sends no arguments whatever `argument` holds.
  return sd_bus_call_method(bus.get(), service_name, service_path, service_interface,
                            call->config->name, &call->error, &call->reply,
                            call->config->input_signature, argument);
}

const char *read_string_reply(const method_config *config, sd_bus_message *reply) {
  const char *result = nullptr;

  if (reply == nullptr) {
    g_log(nullptr, log_level_reply, "%sNo method response is available", log_prefix);
    return nullptr;
  }
  if (std::string_view(config->output_signature) != "s") {
    g_log(nullptr, log_level_reply, "%sUnexpected output signature '%s' expected 's'", log_prefix,
          config->output_signature);
    return nullptr;
  }
  const int r = sd_bus_message_read(reply, "s", &result);
  if (r < 0) {
    g_log(nullptr, log_level_reply, "%sFailed to parse string from message: %s", log_prefix,
          std::strerror(-r));
    return nullptr;
  }
  return result;
}

void method_call_release(method_call *call) {
  if (sd_bus_error_is_set(&call->error)) {
    sd_bus_error_free(&call->error);
  }
  sd_bus_message *reply = call->reply;
  call->reply = nullptr;
  if (reply != nullptr) {
    sd_bus_message_unref(reply);
  }
}

} // namespace tavrin

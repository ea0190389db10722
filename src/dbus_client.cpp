/*
 * Carries out one complete bus call per client operation: choose the method, perform the call,
 * read the reply string, copy it. The steps share a record on the stack, and its guard releases it
 * on every return. Strings handed out are strdup copies that the caller frees.
 */
#include "dbus_client.h"

#include <cstring>

#include "method_call.h"

namespace tavrin {

int call_string_method(const char *method, const char *argument, char **response) {
  method_call call{};
  // Set up before the first step that can fail; the zeroed record is already fit to be released.
  const method_call_guard release(&call);

  if (method_call_prepare(&call, method) < 0) {
    return -1;
  }
  const int status = method_call_perform(&call, argument);
  if (status < 0) {
    // The message belongs to the record and goes with it, hence the copy.
    if (sd_bus_error_is_set(&call.error) && call.error.message != nullptr && response != nullptr) {
      *response = strdup(call.error.message);
    }
    return status;
  }
  const char *text = read_string_reply(call.config, call.reply);
  if (text == nullptr) {
    return -1;
  }
  // Copied before the guard drops the reply that owns `text`.
  if (response != nullptr) {
    *response = strdup(text);
  }
  return status;
}

} // namespace tavrin

extern "C" {

char *tavrin_dbus_client_get_metadata(void) {
  using namespace tavrin;
  method_call call{};
  const method_call_guard release(&call);

  if (method_call_prepare(&call, "GetMetadata") < 0) {
    return nullptr;
  }
  // An error reply stays in the record unreported; the guard frees it.
  if (method_call_perform(&call, nullptr) < 0) {
    return nullptr;
  }
  // Borrowed from the reply, so it must be copied before the guard runs.
  const char *text = read_string_reply(call.config, call.reply);
  if (text == nullptr) {
    return nullptr;
  }
  return strdup(text);
}

int tavrin_dbus_client_play_clip(const char *clip, char **response) {
  return tavrin::call_string_method("StartPlayingClip", clip, response);
}

int tavrin_dbus_client_stop_clip(const char *clip, char **response) {
  return tavrin::call_string_method("StopPlayingClip", clip, response);
}

} // extern "C"

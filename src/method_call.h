// One synchronous method call on the clip service: the method table, the
// call record and the four operations that carry a record from start to end.
// Internal to the library; the client operations are its only users.
#ifndef TAVRIN_METHOD_CALL_H
#define TAVRIN_METHOD_CALL_H

#include <systemd/sd-bus.h>

namespace tavrin {

// Where the clip service lives on the system bus.
inline constexpr const char *service_name = "com.korvel.Tavrin";
inline constexpr const char *service_path = "/com/korvel/Tavrin";
inline constexpr const char *service_interface = "com.korvel.Tavrin";

struct method_config {
  const char *name;             // D-Bus member name
  const char *input_signature;  // "s" or "": what the call carries
  const char *output_signature; // what the reply is expected to carry
};

inline constexpr method_config method_configs[] = {
    {"StartPlayingClip", "s", "s"},
    {"StopPlayingClip", "s", "s"},
    {"GetMetadata", "", "s"},
};

// Created all-zero in the frame of one client operation and released before
// that operation returns.  Owns the reply reference and the error contents.
struct method_call {
  const method_config *config;
  sd_bus_message *reply;
  sd_bus_error error;
};

// Points call->config at the row named `name`; 0 on a match, -1 otherwise.
int method_call_prepare(method_call *call, const char *name);

// Opens a private system-bus connection, sends the chosen method (with
// `argument` only when its input signature asks for one) and closes the
// connection again.  Returns the bus call's result, or a negative code.
int method_call_perform(method_call *call, const char *argument);

// The string that `reply` carries, borrowed from the message: valid only while
// the record still holds the reply.  nullptr on any failure.
const char *read_string_reply(const method_config *config, sd_bus_message *reply);

// Frees the error (if set) and drops the reply reference, leaving nullptr.
void method_call_release(method_call *call);

// Releases the record when the owning scope ends, on every exit path.
class method_call_guard {
public:
  explicit method_call_guard(method_call *call) : call_(call) {}
  ~method_call_guard() { method_call_release(call_); }
  method_call_guard(const method_call_guard &) = delete;
  method_call_guard &operator=(const method_call_guard &) = delete;

private:
  method_call *call_;
};

} // namespace tavrin

#endif

// A scriptable stand-in for the clip service.  It owns com.korvel.Tavrin on
// the system bus (DBUS_SYSTEM_BUS_ADDRESS), answers the clip interface as it
// is told over a control interface, and records every call it receives.
//
// Control interface "com.korvel.Tavrin.Test" on the same object:
//   Behave(member s, mode s, a s, b s, delay_ms u)   how to answer `member`
//   Reset()                                          default answers, no records
//   Received() -> a(sss)                             member, signature, argument
// Modes: echo (reply the string argument, or `a` without one), reply (`a`),
// wrong-type (an int32), two-strings (`a`, `b`), no-args, error (name `a`,
// message `b`), error-no-message (name `a`), error-once (error for the first
// call, then the member's default answer), sized (a string of `a` bytes),
// hold (never answer), exit (exit without answering).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "owners.h"

namespace {

// main() publishes one object, takes the bus name, prints READY and runs the event loop, which
// calls back into the other functions. on_call() sorts method calls by interface: control calls
// change or report the shared tables, while clip calls are recorded and then answered as
// behaviours says for their member. An answer goes out at once or later from a timer, or the call
// stays in held until reset(). Everything runs on the loop's one thread, so the globals need no
// lock.
constexpr const char *service_name = "com.korvel.Tavrin";
constexpr const char *object_path = "/com/korvel/Tavrin";
constexpr std::string_view clip_interface = "com.korvel.Tavrin";
constexpr std::string_view control_interface = "com.korvel.Tavrin.Test";

struct behaviour {
  std::string mode;
  std::string a;
  std::string b;
  uint32_t delay_ms = 0;
};

struct record {
  std::string member;
  std::string signature;
  std::string argument;
};

// Owns a reference to the call and its own copy of the behaviour, because Behave or Reset may
// change the table before the timer fires.
struct delayed_answer {
  sd_bus_message *call;
  behaviour how;
  std::string argument;
};

// The transparent std::less<> lets on_call() look up a string_view without building a std::string.
std::map<std::string, behaviour, std::less<>> behaviours;
std::vector<record> records;
std::vector<sd_bus_message *> held;
sd_event *event_loop = nullptr;

const std::map<std::string, behaviour, std::less<>> default_behaviours = {
    {"StartPlayingClip", {"echo", "", "", 0}},
    {"StopPlayingClip", {"echo", "", "", 0}},
    {"GetMetadata", {"reply", "fake metadata", "", 0}},
};

void reset() {
  behaviours = default_behaviours;
  records.clear();
  for (sd_bus_message *message : held) {
    sd_bus_message_unref(message);
  }
  held.clear();
}

int answer(sd_bus_message *call, const behaviour &how, const std::string &argument,
           bool has_argument) {
  const std::string_view mode = how.mode;
  if (mode == "echo") {
    return sd_bus_reply_method_return(call, "s", has_argument ? argument.c_str() : how.a.c_str());
  }
  if (mode == "reply") {
    return sd_bus_reply_method_return(call, "s", how.a.c_str());
  }
  if (mode == "wrong-type") {
    return sd_bus_reply_method_return(call, "i", 42);
  }
  if (mode == "two-strings") {
    return sd_bus_reply_method_return(call, "ss", how.a.c_str(), how.b.c_str());
  }
  if (mode == "no-args") {
    return sd_bus_reply_method_return(call, nullptr);
  }
  if (mode == "error" || mode == "error-no-message" || mode == "error-once") {
    const sd_bus_error error = {how.a.c_str(), mode == "error-no-message" ? nullptr : how.b.c_str(),
                                0};
    return sd_bus_reply_method_error(call, &error);
  }
  if (mode == "sized") {
    const std::string text(std::strtoul(how.a.c_str(), nullptr, 10), 'x');
    return sd_bus_reply_method_return(call, "s", text.c_str());
  }
  return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED, "unknown mode %s", how.mode.c_str());
}

int on_delay_over(sd_event_source *, uint64_t, void *userdata) {
  auto *pending = static_cast<delayed_answer *>(userdata);
  // Passing true is right even for a call without a string: on_call() has then already put how.a
  // into argument, so echo gives the same reply as without a delay.
  answer(pending->call, pending->how, pending->argument, true);
  sd_bus_message_unref(pending->call);
  // Timer sources fire once by default, so pending is freed exactly here.
  delete pending;
  return 0;
}

int on_control(sd_bus_message *call, std::string_view member) {
  if (member == "Behave") {
    const char *name = nullptr, *mode = nullptr, *a = nullptr, *b = nullptr;
    uint32_t delay_ms = 0;
    const int r = sd_bus_message_read(call, "ssssu", &name, &mode, &a, &b, &delay_ms);
    if (r < 0) {
      return r;
    }
    // The pointers read above belong to the message; the assignment copies them into strings and
    // replaces an earlier behaviour for the same member.
    behaviours[name] = {mode, a, b, delay_ms};
    return sd_bus_reply_method_return(call, nullptr);
  }
  if (member == "Reset") {
    reset();
    return sd_bus_reply_method_return(call, nullptr);
  }
  if (member == "Received") {
    sd_bus_message *reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    // From here each step runs only while r is not negative, so the first failure is the one
    // returned and the single unref below serves both outcomes.
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'a', "(sss)");
    }
    for (const record &each : records) {
      if (r >= 0) {
        r = sd_bus_message_append(reply, "(sss)", each.member.c_str(), each.signature.c_str(),
                                  each.argument.c_str());
      }
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) {
      r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
  }
  return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_METHOD, "no control method %s",
                                    std::string(member).c_str());
}

int on_call(sd_bus_message *call, void *, sd_bus_error *) {
  if (!sd_bus_message_is_method_call(call, nullptr, nullptr)) {
    return 0;
  }
  const char *interface = sd_bus_message_get_interface(call);
  const char *member_name = sd_bus_message_get_member(call);
  const std::string_view member = member_name != nullptr ? member_name : "";
  if (interface != nullptr && interface == control_interface) {
    return on_control(call, member);
  }
  if (interface == nullptr || interface != clip_interface) {
    return 0; // sd-bus answers with UnknownInterface
  }

  const char *signature = sd_bus_message_get_signature(call, 1);
  record received{std::string(member), signature != nullptr ? signature : "", ""};
  const bool has_argument = !received.signature.empty() && received.signature[0] == 's';
  if (has_argument) {
    const char *argument = nullptr;
    if (sd_bus_message_read(call, "s", &argument) >= 0 && argument != nullptr) {
      received.argument = argument;
    }
  }
  records.push_back(received);

  const auto found = behaviours.find(member);
  if (found == behaviours.end()) {
    return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s",
                                      member_name);
  }
  const behaviour how = found->second;
  if (how.mode == "error-once") {
    const auto usual = default_behaviours.find(member);
    if (usual != default_behaviours.end()) {
      found->second = usual->second;
    } else {
      behaviours.erase(found);
    }
  }
  if (how.mode == "exit") {
    _exit(0);
  }
  if (how.mode == "hold") {
    held.push_back(sd_bus_message_ref(call));
    return 1;
  }
  if (how.delay_ms > 0) {
    auto *pending =
        new delayed_answer{sd_bus_message_ref(call), how, has_argument ? received.argument : how.a};
    uint64_t now = 0;
    sd_event_now(event_loop, CLOCK_MONOTONIC, &now);
    sd_event_add_time(event_loop, nullptr, CLOCK_MONOTONIC, now + uint64_t{how.delay_ms} * 1000, 1,
                      on_delay_over, pending);
    return 1;
  }
  const int r = answer(call, how, received.argument, has_argument);
  return r < 0 ? r : 1;
}

int fail(const char *what, int r) {
  std::fprintf(stderr, "fake-clip-service: %s: %s\n", what, std::strerror(-r));
  return 1;
}

} // namespace

int main() {
  reset();
  int r = sd_event_default(&event_loop);
  const owned<sd_event> loop(event_loop); // released after the bus
  if (r < 0) {
    return fail("event loop", r);
  }
  sd_bus *opened = nullptr;
  r = sd_bus_open_system(&opened);
  const owned<sd_bus> connection(opened);
  sd_bus *bus = connection.get();
  if (r < 0) {
    return fail("system bus", r);
  }
  r = sd_bus_add_object(bus, nullptr, object_path, on_call, nullptr);
  if (r < 0) {
    return fail("object", r);
  }
  r = sd_bus_request_name(bus, service_name, 0);
  if (r < 0) {
    return fail("name", r);
  }
  sd_bus_attach_event(bus, event_loop, SD_EVENT_PRIORITY_NORMAL);
  sd_bus_set_exit_on_disconnect(bus, 1);
  std::printf("READY\n");
  std::fflush(stdout);
  r = sd_event_loop(event_loop);
  reset();
  return r < 0 ? fail("loop", r) : 0;
}

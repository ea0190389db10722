// tavrin-clip-service: a clip service for libtavrin and tavrin that plays
// its clips through GStreamer.  It owns com.korvel.Tavrin on the system bus;
// its clips are the files given and the regular files of each clips folder,
// read again on SIGHUP.
//
//   tavrin-clip-service [--audio-sink BIN] [--clips-dir DIR]... [CLIP-FILE]...
//
// One sd-event loop serves the bus and the pipeline's messages, so calls are
// answered while a clip plays and an idle service sleeps.
#include <getopt.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "bus_string.h"
#include "clip_cache.h"
#include "clip_service_bus.h"
#include "clips.h"
#include "gst_helpers.h"
#include "player.h"
#include "service_log.h"

namespace {

constexpr const char *bus_name = CLIP_SERVICE_BUS_NAME;
constexpr const char *object_path = CLIP_SERVICE_OBJECT_PATH;
constexpr const char *interface_name = CLIP_SERVICE_INTERFACE;
constexpr const char *error_unknown_clip = "com.korvel.Tavrin.Error.UnknownClip";
constexpr const char *error_cannot_play = "com.korvel.Tavrin.Error.CannotPlay";
constexpr const char *error_not_playing = "com.korvel.Tavrin.Error.NotPlaying";
constexpr const char *error_too_large = "com.korvel.Tavrin.Error.TooLarge";
constexpr const char *default_sink = "autoaudiosink";

// dbus-daemon refuses messages over 32 MiB by default and drops the sender
// with them; a reply stays well below, leaving room for the header.
constexpr std::size_t longest_reply = std::size_t{30} * 1024 * 1024;

struct event_unref {
  void operator()(sd_event *event) const { sd_event_unref(event); }
};
struct bus_close {
  void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct message_unref {
  void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
struct source_unref {
  void operator()(sd_event_source *source) const { sd_event_source_disable_unref(source); }
};
using owned_call = std::unique_ptr<sd_bus_message, message_unref>;
using owned_source = std::unique_ptr<sd_event_source, source_unref>;

// Released in the reverse order: the player (answering the stops it holds)
// before the bus, the bus before the loop; the cache before GStreamer's
// deinit, which main calls once the state is gone.
struct service_state {
  std::unique_ptr<sd_event, event_unref> event;
  std::unique_ptr<sd_bus, bus_close> bus;
  std::vector<owned_source> signals;
  clip_sources sources;
  std::vector<clip> clips;
  clip_cache decoded;       // the short clips, ready to play
  std::string current;      // the clip starting or playing
  owned_call pending_start; // its StartPlayingClip, until it plays
  owned_source trim;        // gives memory back once calls pause
  std::unique_ptr<player> audio;
};

// After a huge call (a clip name of megabytes), the heap is given back to
// the system once the loop has nothing else to do: during a flood the
// memory is reused, after it the service is as small as before.
int on_idle_trim(sd_event_source *, void *userdata) {
  auto &state = *static_cast<service_state *>(userdata);
  state.trim.reset();
  malloc_trim(0);
  return 0;
}

void trim_when_idle(service_state &state, std::string_view name) {
  constexpr std::size_t huge_name = std::size_t{64} * 1024;
  sd_event_source *trim = nullptr;
  if (name.size() > huge_name && state.trim == nullptr &&
      sd_event_add_defer(state.event.get(), &trim, on_idle_trim, &state) >= 0) {
    state.trim.reset(trim);
    sd_event_source_set_priority(trim, SD_EVENT_PRIORITY_IDLE);
  }
}

void append_json_string(std::string &out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += c; // bus strings are valid UTF-8 already
      }
    }
  }
  out += '"';
}

void append_json_number(std::string &out, std::optional<long long> value) {
  out += value ? std::to_string(*value) : "null";
}

std::string metadata_json(const service_state &state) {
  std::string json = "{\"service\": ";
  append_json_string(json, bus_name);
  json += ", \"clips\": [";
  for (std::size_t i = 0; i < state.clips.size(); ++i) {
    json += i > 0 ? ", {\"name\": " : "{\"name\": ";
    append_json_string(json, state.clips[i].name);
    json += ", \"duration_ms\": ";
    append_json_number(json, state.clips[i].duration_ms);
    json += '}';
  }
  json += "], \"playing\": ";
  if (state.audio->playing()) {
    const clip *playing = find_clip(state.clips, state.current);
    std::optional<long long> duration = playing != nullptr ? playing->duration_ms : std::nullopt;
    if (!duration) {
      duration = state.audio->duration_ms();
    }
    json += "{\"clip\": ";
    append_json_string(json, state.current);
    json += ", \"position_ms\": ";
    append_json_number(json, state.audio->position_ms());
    json += ", \"duration_ms\": ";
    append_json_number(json, duration);
    json += '}';
  } else {
    json += "null";
  }
  json += '}';
  return json;
}

void reply_error(sd_bus_message *call, const char *name, const std::string &text) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_error_set(&error, name, text.c_str());
  sd_bus_reply_method_error(call, &error);
  sd_bus_error_free(&error);
}

// Stops what starts or plays; a start still waiting for its reply fails.
// `closed` runs once the sink has let go of it.
void stop_current(service_state &state, const std::string &why,
                  std::function<void()> closed = nullptr) {
  state.audio->stop(std::move(closed));
  if (const owned_call call = std::move(state.pending_start)) {
    reply_error(call.get(), error_cannot_play, "cannot play '" + state.current + "': " + why);
  }
  state.current.clear();
}

void on_started(service_state &state, const std::string &error) {
  const owned_call call = std::move(state.pending_start);
  if (error.empty()) {
    inform("playing " + shown_name(state.current));
    sd_bus_reply_method_return(call.get(), "s", ("playing " + state.current).c_str());
  } else {
    warn(shown_name(state.current) + ": cannot play: " + shown_name(error));
    reply_error(call.get(), error_cannot_play, "cannot play '" + state.current + "': " + error);
    state.current.clear();
  }
}

// A real end of the stream, or one warning for a clip that failed midway.
void on_ended(service_state &state, const std::string &error) {
  if (error.empty()) {
    inform("finished " + shown_name(state.current));
  } else {
    warn(shown_name(state.current) + ": stopped playing: " + shown_name(error));
  }
  state.current.clear();
}

// The call's one string; a huge one has its memory given back once the
// loop is idle.
int read_clip_argument(service_state &state, sd_bus_message *call, const char **name) {
  const int r = sd_bus_message_read(call, "s", name);
  if (r >= 0) {
    trim_when_idle(state, *name);
  }
  return r;
}

// Replies once the clip really plays (or cannot): the call is kept until
// the pipeline reports it, and the loop serves other calls meanwhile.
int on_start(sd_bus_message *call, void *userdata, sd_bus_error *error) {
  auto &state = *static_cast<service_state *>(userdata);
  const char *name = nullptr;
  const int r = read_clip_argument(state, call, &name);
  if (r < 0) {
    return r;
  }
  const clip *found = find_clip(state.clips, name);
  if (found == nullptr) {
    return sd_bus_error_set(error, error_unknown_clip,
                            ("no clip named " + quoted_clip(name)).c_str());
  }
  stop_current(state, std::string("replaced by '") + name + "' before it started to play");
  std::string why;
  // Opened even when it is held decoded: a removed file fails as ever, and a
  // changed one plays as it is now.
  const int fd = open_clip(*found, why);
  if (fd >= 0) {
    player_events events;
    events.started = [&state](const std::string &failure) { on_started(state, failure); };
    events.ended = [&state](const std::string &failure) { on_ended(state, failure); };
    events.warned = [&state, clip = found->name](const std::string &warning) {
      warn(shown_name(clip) + ": " + shown_name(warning));
    };
    struct stat opened {};
    const decoded_clip *held =
        fstat(fd, &opened) == 0 ? state.decoded.find(found->name, opened) : nullptr;
    if (held != nullptr) {
      close(fd);
      why = state.audio->start_decoded(*held, std::move(events));
    } else {
      why = state.audio->start(fd, std::move(events));
    }
  }
  if (!why.empty()) {
    warn(shown_name(name) + ": cannot play: " + shown_name(why));
    return sd_bus_error_set(error, error_cannot_play,
                            ("cannot play '" + std::string(name) + "': " + why).c_str());
  }
  state.current = name;
  state.pending_start.reset(sd_bus_message_ref(call));
  return 1;
}

// An empty clip stops whatever plays; a named one must be the one playing.
int on_stop(sd_bus_message *call, void *userdata, sd_bus_error *error) {
  auto &state = *static_cast<service_state *>(userdata);
  const char *name = nullptr;
  const int r = read_clip_argument(state, call, &name);
  if (r < 0) {
    return r;
  }
  if (state.current.empty()) {
    return sd_bus_error_set(error, error_not_playing, "nothing is playing");
  }
  if (*name != '\0' && state.current != name) {
    return sd_bus_error_set(error, error_not_playing,
                            (quoted_clip(name) + " is not playing").c_str());
  }
  inform("stopped " + shown_name(state.current));
  // Answered once the sink has closed (at most a moment): after the reply,
  // none of the clip reaches it.
  stop_current(state, "stopped before it started to play",
               [reply = "stopped " + state.current,
                held = std::shared_ptr<sd_bus_message>(sd_bus_message_ref(call), message_unref{})] {
                 sd_bus_reply_method_return(held.get(), "s", reply.c_str());
               });
  return 1;
}

int on_metadata(sd_bus_message *call, void *userdata, sd_bus_error *error) {
  const auto &state = *static_cast<service_state *>(userdata);
  const std::string json = metadata_json(state);
  if (json.size() > longest_reply) {
    const std::string why = "the metadata of " + std::to_string(state.clips.size()) +
                            " clips would be " + std::to_string(json.size()) +
                            " bytes, more than a bus message carries";
    warn(why);
    return sd_bus_error_set(error, error_too_large, why.c_str());
  }
  return sd_bus_reply_method_return(call, "s", json.c_str());
}

// sd-bus checks each call's signature against this table and answers a
// mismatch or an unknown member with a D-Bus error of its own.
const sd_bus_vtable clip_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("StartPlayingClip", "s", SD_BUS_PARAM(clip), "s", SD_BUS_PARAM(reply),
                             on_start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("StopPlayingClip", "s", SD_BUS_PARAM(clip), "s", SD_BUS_PARAM(reply),
                             on_stop, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetMetadata", "", , "s", SD_BUS_PARAM(metadata), on_metadata,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// sd-bus hands a lost connection to the filters as a local signal.
int on_message(sd_bus_message *message, void *userdata, sd_bus_error *) {
  if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected")) {
    say(log_level::error, "the bus connection was closed; leaving");
    sd_event_exit(static_cast<service_state *>(userdata)->event.get(), 1);
  }
  return 0;
}

int on_reload(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
  auto &state = *static_cast<service_state *>(userdata);
  if (std::optional<std::vector<clip>> clips = load_clips(state.bus.get(), state.sources)) {
    state.clips = std::move(*clips);
    state.decoded.refresh(state.clips);
    inform("reloaded: serving " + std::to_string(state.clips.size()) + " clip(s)");
  } else {
    warn("reload failed; still serving the clips read before");
  }
  return 0;
}

constexpr const char usage_text[] =
    "Usage: tavrin-clip-service [--audio-sink BIN] [--clips-dir DIR]... [CLIP-FILE]...\n"
    "\n"
    "A clip service: owns com.korvel.Tavrin on the D-Bus system bus, answers\n"
    "StartPlayingClip, StopPlayingClip and GetMetadata, and plays the clips\n"
    "through GStreamer.  The clips are the CLIP-FILEs given (served under their\n"
    "base names) and the regular files in each DIR; SIGHUP reads the folders again.\n"
    "\n"
    "Options:\n"
    "      --audio-sink BIN  play into this GStreamer bin description\n"
    "                        (default: autoaudiosink)\n"
    "  -d, --clips-dir DIR   also serve the files in DIR as clips\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS when set.\n";

int usage_error(const std::string &what) {
  std::fprintf(stderr,
               "tavrin-clip-service: %s\nTry 'tavrin-clip-service --help' for more information.\n",
               what.c_str());
  return 2;
}

int fail(const char *what, int r) {
  say(log_level::error, std::string(what) + ": " + std::strerror(-r));
  return 1;
}

// Prints to stdout and reports a failed write, as for --help into a full disk.
int print_and_exit(const char *text) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 || std::fclose(stdout) != 0) {
    std::fprintf(stderr, "tavrin-clip-service: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int request_name(sd_bus *bus) {
  const int r = sd_bus_request_name(bus, bus_name, 0);
  if (r == -EEXIST) {
    say(log_level::error, std::string(bus_name) + " is already owned on the system bus");
    return 1;
  }
  if (r == -EACCES || r == -EPERM) {
    const passwd *user = getpwuid(geteuid());
    say(log_level::error, std::string("the bus policy does not allow user ") +
                              (user != nullptr ? user->pw_name : std::to_string(geteuid())) +
                              " to own " + bus_name);
    return 1;
  }
  if (r < 0) {
    return fail("requesting the name com.korvel.Tavrin", r);
  }
  return 0;
}

struct options {
  clip_sources sources;
  std::string sink = default_sink;
};

// Parses the command line; returns an exit status when the run ends here.
std::optional<int> parse_options(int argc, char **argv, options &chosen) {
  static const option long_options[] = {
      {"audio-sink", required_argument, nullptr, 'a'},
      {"clips-dir", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, ":d:h", long_options, nullptr)) != -1;) {
    const std::string given = argv[optind - 1];
    switch (option) {
    case 'a':
      chosen.sink = optarg;
      break;
    case 'd':
      chosen.sources.dirs.emplace_back(optarg);
      break;
    case 'h':
      return print_and_exit(usage_text);
    case 'V':
      return print_and_exit("tavrin-clip-service " TAVRIN_VERSION "\n");
    case ':':
      return usage_error("option " + given + " needs a value (" + (optopt == 'a' ? "BIN" : "DIR") +
                         ")");
    default:
      if (optopt != 0 && given.rfind("--", 0) == 0) {
        return usage_error("option " + given.substr(0, given.find('=')) + " takes no argument");
      }
      return usage_error("unknown option: " +
                         (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : given));
    }
  }
  for (int i = optind; i < argc; ++i) {
    const std::string_view file = argv[i];
    if (file.empty() || file.back() == '/') {
      return usage_error("not a clip file: '" + shown_name(file) + "'");
    }
    const std::string_view base = file.substr(file.rfind('/') + 1);
    // `base` ends argv[i], so it is NUL-terminated.
    if (bus_string_is_valid(base.data()) == 0) {
      return usage_error("not a clip name D-Bus can carry (valid UTF-8 without noncharacters): " +
                         shown_name(base));
    }
    chosen.sources.files.emplace_back(file);
  }
  return std::nullopt;
}

int serve(service_state &state) {
  sd_bus *bus = nullptr;
  int r = sd_bus_open_system(&bus);
  state.bus.reset(bus);
  if (r < 0) {
    return fail("connecting to the system bus", r);
  }
  std::optional<std::vector<clip>> clips = load_clips(state.bus.get(), state.sources);
  if (!clips) {
    return 1;
  }
  state.clips = std::move(*clips);
  // Before the name is taken: once callers can reach the service, the
  // short clips are ready and it has nothing left to do until called.
  state.decoded.refresh(state.clips);
  r = sd_bus_add_object_vtable(bus, nullptr, object_path, interface_name, clip_vtable, &state);
  if (r >= 0) {
    r = sd_bus_add_filter(bus, nullptr, on_message, &state);
  }
  if (r < 0) {
    return fail("publishing the object", r);
  }
  r = sd_bus_attach_event(bus, state.event.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) {
    return fail("attaching to the event loop", r);
  }
  if (request_name(bus) != 0) {
    return 1;
  }
  inform("serving " + std::to_string(state.clips.size()) + " clip(s)");
  r = sd_event_loop(state.event.get());
  return r < 0 ? fail("event loop", r) : r;
}

// Leave on SIGTERM and SIGINT, reload on SIGHUP, all through the event loop
// (the signals must be blocked for sd-event to receive them; GStreamer's
// threads, started later, inherit the mask).
int handle_signals(service_state &state) {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&handled, number);
  }
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    sd_event_source *source = nullptr;
    // Without a handler sd-event exits, with the userdata as the status.
    const bool reload = number == SIGHUP;
    const int r = sd_event_add_signal(state.event.get(), &source, number,
                                      reload ? on_reload : nullptr, reload ? &state : nullptr);
    if (r < 0) {
      return r;
    }
    state.signals.emplace_back(source);
  }
  return 0;
}

// Runs the service; false in `gstreamer_idle` when a pipeline never closed.
int run_service(options &chosen, bool &gstreamer_idle) {
  service_state state;
  state.sources = std::move(chosen.sources);
  sd_event *event = nullptr;
  int r = sd_event_default(&event);
  state.event.reset(event);
  if (r >= 0) {
    r = handle_signals(state);
  }
  if (r < 0) {
    return fail("event loop", r);
  }
  state.audio = std::make_unique<player>(event, chosen.sink);
  const int status = serve(state);
  gstreamer_idle = state.audio->shut_down();
  return status;
}

} // namespace

int main(int argc, char **argv) {
  options chosen;
  if (const std::optional<int> status = parse_options(argc, argv, chosen)) {
    return *status;
  }
  // A sink whose reader went away fails that clip with EPIPE; the service
  // lives on.
  signal(SIGPIPE, SIG_IGN);
  GError *failure = nullptr;
  if (!gst_init_check(nullptr, nullptr, &failure)) {
    const owned_error error(failure);
    say(log_level::error, "GStreamer: " + error_text(error.get()));
    return 1;
  }
  const std::string bad_sink = player::check_sink(chosen.sink);
  if (!bad_sink.empty()) {
    gst_deinit();
    return usage_error("--audio-sink '" + shown_name(chosen.sink) + "': " + bad_sink);
  }
  bool gstreamer_idle = true;
  const int status = run_service(chosen, gstreamer_idle);
  if (gstreamer_idle) { // else a thread still sits in a sink
    gst_deinit();
  }
  return status;
}

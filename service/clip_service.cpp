// tavrin-clip-service: a clip service for libtavrin and tavrin that plays
// its clips through GStreamer.  It owns com.korvel.Tavrin on the system bus;
// its clips are the files given and the regular files of each clips folder,
// read again on SIGHUP.
//
//   tavrin-clip-service [--config FILE] [--audio-sink BIN] [--clips-dir DIR]...
//                       [CLIP-FILE]...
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
#include "clips.h"
#include "metadata_json.h"
#include "player.h"
#include "service_config.h"
#include "service_log.h"

namespace {

constexpr const char *bus_name = "com.korvel.Tavrin";
constexpr const char *object_path = "/com/korvel/Tavrin";
constexpr const char *interface_name = "com.korvel.Tavrin";
constexpr const char *error_unknown_clip = "com.korvel.Tavrin.Error.UnknownClip";
constexpr const char *error_cannot_play = "com.korvel.Tavrin.Error.CannotPlay";
constexpr const char *error_not_playing = "com.korvel.Tavrin.Error.NotPlaying";
constexpr const char *error_too_large = "com.korvel.Tavrin.Error.TooLarge";
constexpr const char *default_sink = "autoaudiosink";

// dbus-daemon refuses messages over 32 MiB by default and drops the sender
// with them; a reply stays well below, leaving room for the header.
constexpr std::size_t longest_reply = std::size_t{30} * 1024 * 1024;

// What the command line chose; the configuration file adds to it.
struct options {
  clip_sources sources;
  std::optional<std::string> sink; // the file's or the default otherwise
  std::string config_file;         // none when empty
};

struct service_state {
  sd_event *event = nullptr;
  sd_bus *bus = nullptr;
  options command_line;
  service_config config; // as read last
  std::string sink;      // the player's
  std::vector<clip> clips;
  clip_cache decoded; // the short clips, ready to play
  std::unique_ptr<player> audio;
  std::string current;                     // the clip starting or playing
  sd_bus_message *pending_start = nullptr; // its StartPlayingClip, until it plays
  sd_event_source *trim = nullptr;         // gives memory back once calls pause
};

// After a huge call (a clip name of megabytes), the heap is given back to
// the system once the loop has nothing else to do: during a flood the
// memory is reused, after it the service is as small as before.
int on_idle_trim(sd_event_source *, void *userdata) {
  auto &state = *static_cast<service_state *>(userdata);
  state.trim = sd_event_source_disable_unref(state.trim);
  malloc_trim(0);
  return 0;
}

void trim_when_idle(service_state &state, std::string_view name) {
  constexpr std::size_t huge_name = std::size_t{64} * 1024;
  if (name.size() > huge_name && state.trim == nullptr &&
      sd_event_add_defer(state.event, &state.trim, on_idle_trim, &state) >= 0) {
    sd_event_source_set_priority(state.trim, SD_EVENT_PRIORITY_IDLE);
  }
}

void reply_error(sd_bus_message *call, const char *name, const std::string &text) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_error_set(&error, name, text.c_str());
  sd_bus_reply_method_error(call, &error);
  sd_bus_error_free(&error);
}

// Stops what starts or plays; a start still waiting for its reply fails.
void stop_current(service_state &state, const std::string &why) {
  state.audio->stop();
  if (state.pending_start != nullptr) {
    reply_error(state.pending_start, error_cannot_play,
                "cannot play '" + state.current + "': " + why);
    state.pending_start = sd_bus_message_unref(state.pending_start);
  }
  state.current.clear();
}

void on_started(service_state &state, const std::string &error) {
  sd_bus_message *call = std::exchange(state.pending_start, nullptr);
  if (error.empty()) {
    inform("playing " + shown_name(state.current));
    sd_bus_reply_method_return(call, "s", ("playing " + state.current).c_str());
  } else {
    warn(shown_name(state.current) + ": cannot play: " + shown_name(error));
    reply_error(call, error_cannot_play, "cannot play '" + state.current + "': " + error);
    state.current.clear();
  }
  sd_bus_message_unref(call);
}

clip *find_clip(service_state &state, std::string_view name) {
  return const_cast<clip *>(find_clip(std::as_const(state.clips), name));
}

void on_ended(service_state &state, const std::string &error) {
  if (error.empty()) {
    // A clip whose header does not give its length is known to be this
    // long once it has played to its end.
    clip *played = find_clip(state, state.current);
    if (played != nullptr && !played->duration_ms) {
      played->duration_ms = state.audio->ended_at_ms();
    }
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
  state.pending_start = sd_bus_message_ref(call);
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
  const std::string reply = "stopped " + state.current;
  stop_current(state, "stopped before it started to play");
  inform("stopped " + shown_name(reply.substr(8)));
  return sd_bus_reply_method_return(call, "s", reply.c_str());
}

// The document is sized first and written straight into the reply: the
// largest reply takes its own size once, not three times over.
int on_metadata(sd_bus_message *call, void *userdata, sd_bus_error *error) {
  const auto &state = *static_cast<service_state *>(userdata);
  std::optional<now_playing> playing;
  if (state.audio->playing()) {
    const clip *entry = find_clip(state.clips, state.current);
    playing = now_playing{state.current, state.audio->position_ms(),
                          entry != nullptr ? entry->duration_ms : std::nullopt};
  }
  const metadata_parts parts{bus_name, state.clips, playing ? &*playing : nullptr};
  const std::size_t size = metadata_size(parts);
  if (size > longest_reply) {
    const std::string why = "the metadata of " + std::to_string(state.clips.size()) +
                            " clips would be " + std::to_string(size) +
                            " bytes, more than a bus message carries";
    warn(why);
    return sd_bus_error_set(error, error_too_large, why.c_str());
  }
  sd_bus_message *reply = nullptr;
  char *text = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) {
    r = sd_bus_message_append_string_space(reply, size, &text);
  }
  if (r >= 0) {
    write_metadata(parts, text);
    r = sd_bus_send(nullptr, reply, nullptr);
  }
  sd_bus_message_unref(reply);
  return r;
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
    sd_event_exit(static_cast<service_state *>(userdata)->event, 1);
  }
  return 0;
}

// The clips of the command line and then of the configuration file.
clip_sources sources_of(const service_state &state) {
  clip_sources sources = state.command_line.sources;
  sources.dirs.insert(sources.dirs.end(), state.config.clips_dirs.begin(),
                      state.config.clips_dirs.end());
  return sources;
}

std::string chosen_sink(const service_state &state) {
  return state.command_line.sink ? *state.command_line.sink
                                 : state.config.audio_sink.value_or(default_sink);
}

// A new sink takes effect at once: what plays is stopped, and the next
// clip plays through pipelines made for the new sink.
void change_sink(service_state &state) {
  const std::string sink = chosen_sink(state);
  if (sink == state.sink) {
    return;
  }
  const std::string bad = player::check_sink(sink);
  if (!bad.empty()) {
    warn("audio-sink '" + shown_name(sink) + "': " + bad + "; still playing into '" +
         shown_name(state.sink) + "'");
    return;
  }
  if (!state.current.empty()) {
    inform("stopped " + shown_name(state.current) + " for the new audio sink");
  }
  stop_current(state, "the audio sink changed before it started to play");
  state.audio = std::make_unique<player>(state.event, sink);
  state.sink = sink;
  inform("playing into '" + shown_name(sink) + "'");
}

// The configuration file, then the folders: a file that does not parse
// leaves the configuration read before in force.
int on_reload(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
  auto &state = *static_cast<service_state *>(userdata);
  if (!state.command_line.config_file.empty()) {
    std::string why;
    if (std::optional<service_config> config = read_config(state.command_line.config_file, why)) {
      state.config = std::move(*config);
      change_sink(state);
    } else {
      warn(why + "; keeping the configuration read before");
    }
  }
  std::vector<clip> clips = load_clips(sources_of(state));
  // What was learnt by playing a clip holds while its file is unchanged.
  for (clip &entry : clips) {
    const clip *before = find_clip(state.clips, entry.name);
    if (!entry.duration_ms && before != nullptr && before->identity == entry.identity) {
      entry.duration_ms = before->duration_ms;
    }
  }
  state.clips = std::move(clips);
  state.decoded.refresh(state.clips);
  inform("reloaded: serving " + std::to_string(state.clips.size()) + " clip(s)");
  return 0;
}

constexpr const char usage_text[] =
    "Usage: tavrin-clip-service [--config FILE] [--audio-sink BIN] [--clips-dir DIR]...\n"
    "                           [CLIP-FILE]...\n"
    "\n"
    "A clip service: owns com.korvel.Tavrin on the D-Bus system bus, answers\n"
    "StartPlayingClip, StopPlayingClip and GetMetadata, and plays the clips\n"
    "through GStreamer.  The clips are the CLIP-FILEs given (served under their\n"
    "base names) and the regular files in each DIR; SIGHUP reads the configuration\n"
    "file and the folders again.\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE     read audio-sink and clips-dir settings from FILE\n"
    "                        (the command line's --audio-sink wins)\n"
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

// Parses the command line; returns an exit status when the run ends here.
std::optional<int> parse_options(int argc, char **argv, options &chosen) {
  static const option long_options[] = {
      {"audio-sink", required_argument, nullptr, 'a'}, {"config", required_argument, nullptr, 'c'},
      {"clips-dir", required_argument, nullptr, 'd'},  {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},          {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, ":c:d:h", long_options, nullptr)) != -1;) {
    const std::string given = argv[optind - 1];
    switch (option) {
    case 'a':
      chosen.sink = optarg;
      break;
    case 'c':
      chosen.config_file = optarg;
      break;
    case 'd':
      chosen.sources.dirs.emplace_back(optarg);
      break;
    case 'h':
      return print_and_exit(usage_text);
    case 'V':
      return print_and_exit("tavrin-clip-service " TAVRIN_VERSION "\n");
    case ':':
      return usage_error("option " + given + " needs a value (" +
                         (optopt == 'a'   ? "BIN"
                          : optopt == 'c' ? "FILE"
                                          : "DIR") +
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

struct event_unref {
  void operator()(sd_event *event) const { sd_event_unref(event); }
};

int serve(service_state &state) {
  int r = sd_bus_open_system(&state.bus);
  if (r < 0) {
    return fail("connecting to the system bus", r);
  }
  state.clips = load_clips(sources_of(state));
  // Before the name is taken: once callers can reach the service, the
  // short clips are ready and it has nothing left to do until called.
  state.decoded.refresh(state.clips);
  r = sd_bus_add_object_vtable(state.bus, nullptr, object_path, interface_name, clip_vtable,
                               &state);
  if (r >= 0) {
    r = sd_bus_add_filter(state.bus, nullptr, on_message, &state);
  }
  if (r < 0) {
    return fail("publishing the object", r);
  }
  r = sd_bus_attach_event(state.bus, state.event, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) {
    return fail("attaching to the event loop", r);
  }
  if (request_name(state.bus) != 0) {
    return 1;
  }
  inform("serving " + std::to_string(state.clips.size()) + " clip(s)");
  r = sd_event_loop(state.event);
  return r < 0 ? fail("event loop", r) : r;
}

} // namespace

int main(int argc, char **argv) {
  service_state state;
  if (const std::optional<int> status = parse_options(argc, argv, state.command_line)) {
    return *status;
  }
  // A configuration file that does not parse is found before the bus.
  if (!state.command_line.config_file.empty()) {
    std::string why;
    std::optional<service_config> config = read_config(state.command_line.config_file, why);
    if (!config) {
      say(log_level::error, why);
      return 2;
    }
    state.config = std::move(*config);
  }
  state.sink = chosen_sink(state);
  GError *init_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_error)) {
    say(log_level::error, std::string("GStreamer: ") + init_error->message);
    g_error_free(init_error);
    return 1;
  }
  const std::string bad_sink = player::check_sink(state.sink);
  if (!bad_sink.empty()) {
    gst_deinit();
    if (!state.command_line.sink && state.config.audio_sink) {
      say(log_level::error, shown_name(state.command_line.config_file) + ": audio-sink '" +
                                shown_name(state.sink) + "': " + bad_sink);
      return 2;
    }
    return usage_error("--audio-sink '" + shown_name(state.sink) + "': " + bad_sink);
  }

  int r = sd_event_default(&state.event);
  // Released on every way out, the early ones included.
  const std::unique_ptr<sd_event, event_unref> event_owner(state.event);
  if (r < 0) {
    return fail("event loop", r);
  }
  // Leave on SIGTERM and SIGINT, reload on SIGHUP, all through the event loop
  // (the signals must be blocked for sd-event to receive them; GStreamer's
  // threads, started later, inherit the mask).
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  sd_event_add_signal(state.event, nullptr, SIGTERM, nullptr, nullptr);
  sd_event_add_signal(state.event, nullptr, SIGINT, nullptr, nullptr);
  sd_event_add_signal(state.event, nullptr, SIGHUP, on_reload, &state);

  state.audio = std::make_unique<player>(state.event, state.sink);
  const int status = serve(state);
  state.audio.reset();
  if (state.pending_start != nullptr) {
    sd_bus_message_unref(state.pending_start);
  }
  sd_event_source_disable_unref(state.trim);
  sd_bus_flush_close_unref(state.bus);
  state.clips.clear();
  state.decoded.clear();
  gst_deinit();
  return status;
}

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
#include "metadata_json.h"
#include "owners.h"
#include "player.h"
#include "service_config.h"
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

// What the command line chose; the configuration file adds to it.
struct options {
  clip_sources sources;
  std::optional<std::string> sink; // the file's or the default otherwise
  std::string config_file;         // none when empty
};

// Released in the reverse order: the player (answering the stops it holds)
// before the bus, the bus before the loop; the cache before GStreamer's
// deinit, which main calls once the state is gone.
struct service_state {
  owned<sd_event> event;
  owned<sd_bus> bus;
  std::vector<owned<sd_event_source>> signals;
  options command_line;
  service_config config; // as read last
  std::string sink;      // the player's
  std::vector<clip> clips;
  clip_cache decoded;                  // the short clips, ready to play
  std::string current;                 // the clip starting or playing
  owned<sd_bus_message> pending_start; // its StartPlayingClip, until it plays
  owned<sd_event_source> trim;         // gives memory back once calls pause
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
  if (const owned<sd_bus_message> call = std::move(state.pending_start)) {
    reply_error(call.get(), error_cannot_play, "cannot play '" + state.current + "': " + why);
  }
  state.current.clear();
}

void on_started(service_state &state, const std::string &error) {
  const owned<sd_bus_message> call = std::move(state.pending_start);
  if (error.empty()) {
    inform("playing " + shown_name(state.current));
    sd_bus_reply_method_return(call.get(), "s", ("playing " + state.current).c_str());
  } else {
    warn(shown_name(state.current) + ": cannot play: " + shown_name(error));
    reply_error(call.get(), error_cannot_play, "cannot play '" + state.current + "': " + error);
    state.current.clear();
  }
}

clip *find_clip(service_state &state, std::string_view name) {
  return const_cast<clip *>(find_clip(std::as_const(state.clips), name));
}

// A real end of the stream, or one warning for a clip that failed midway.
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
  struct stat opened {};
  const int fd = open_clip(*found, opened, why);
  if (fd >= 0) {
    player_events events;
    events.started = [&state](const std::string &failure) { on_started(state, failure); };
    events.ended = [&state](const std::string &failure) { on_ended(state, failure); };
    events.warned = [&state, clip = found->name](const std::string &warning) {
      warn(shown_name(clip) + ": " + shown_name(warning));
    };
    const decoded_clip *held = state.decoded.find(found->name, opened);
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
  stop_current(
      state, "stopped before it started to play",
      [reply = "stopped " + state.current,
       held = std::shared_ptr<sd_bus_message>(owned<sd_bus_message>(sd_bus_message_ref(call)))] {
        sd_bus_reply_method_return(held.get(), "s", reply.c_str());
      });
  return 1;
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
  sd_bus_message *made = nullptr;
  int r = sd_bus_message_new_method_return(call, &made);
  const owned<sd_bus_message> reply(made);
  char *text = nullptr;
  if (r >= 0) {
    r = sd_bus_message_append_string_space(reply.get(), size, &text);
  }
  if (r >= 0) {
    write_metadata(parts, text);
    r = sd_bus_send(nullptr, reply.get(), nullptr);
  }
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
    sd_event_exit(static_cast<service_state *>(userdata)->event.get(), 1);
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

std::string chosen_sink(const options &command_line, const service_config &config) {
  return command_line.sink ? *command_line.sink : config.audio_sink.value_or(default_sink);
}

// A new sink takes effect at once: what plays is stopped, and the next
// clip plays through a pipeline made for the new sink.
void change_sink(service_state &state) {
  const std::string sink = chosen_sink(state.command_line, state.config);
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
  state.audio->set_sink(sink);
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
    const clip *before = find_clip(std::as_const(state.clips), entry.name);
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

int serve(service_state &state) {
  sd_bus *bus = nullptr;
  int r = sd_bus_open_system(&bus);
  state.bus.reset(bus);
  if (r < 0) {
    return fail("connecting to the system bus", r);
  }
  state.clips = load_clips(sources_of(state));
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
int run_service(options &chosen, service_config &config, bool &gstreamer_idle) {
  service_state state;
  state.command_line = std::move(chosen);
  state.config = std::move(config);
  state.sink = chosen_sink(state.command_line, state.config);
  sd_event *event = nullptr;
  int r = sd_event_default(&event);
  state.event.reset(event);
  if (r >= 0) {
    r = handle_signals(state);
  }
  if (r < 0) {
    return fail("event loop", r);
  }
  state.audio = std::make_unique<player>(event, state.sink);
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
  // A configuration file that does not parse is found before the bus.
  service_config config;
  if (!chosen.config_file.empty()) {
    std::string why;
    std::optional<service_config> read = read_config(chosen.config_file, why);
    if (!read) {
      say(log_level::error, why);
      return 2;
    }
    config = std::move(*read);
  }
  // A sink whose reader went away fails that clip with EPIPE; the service
  // lives on.
  signal(SIGPIPE, SIG_IGN);
  GError *failure = nullptr;
  if (!gst_init_check(nullptr, nullptr, &failure)) {
    const owned<GError> error(failure);
    say(log_level::error, "GStreamer: " + error_text(error.get()));
    return 1;
  }
  const std::string sink = chosen_sink(chosen, config);
  const std::string bad_sink = player::check_sink(sink);
  if (!bad_sink.empty()) {
    gst_deinit();
    if (!chosen.sink && config.audio_sink) {
      say(log_level::error,
          shown_name(chosen.config_file) + ": audio-sink '" + shown_name(sink) + "': " + bad_sink);
      return 2;
    }
    return usage_error("--audio-sink '" + shown_name(sink) + "': " + bad_sink);
  }
  bool gstreamer_idle = true;
  const int status = run_service(chosen, config, gstreamer_idle);
  if (gstreamer_idle) { // else a thread still sits in a sink
    gst_deinit();
  }
  return status;
}

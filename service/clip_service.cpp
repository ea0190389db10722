// tavrin-clip-service: a clip service for libtavrin and tavrin that plays
// its clips through GStreamer.  It owns com.korvel.Tavrin on the system bus;
// its clips are the files given and the regular files of each clips folder,
// read again on SIGHUP.
//
//   tavrin-clip-service [--config FILE] [--audio-sink BIN] [--clips-dir DIR]...
//                       [CLIP-FILE]...
//
// One sd-event loop serves the bus and the pipeline's messages, so calls are
// answered while a clip plays and an idle service sleeps.  This file starts
// it: the command line, the configuration, the signals and the bus; the bus
// object's methods are in clip_object.cpp.
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "bus_string.h"
#include "clip_object.h"
#include "clip_service_bus.h"
#include "clips.h"
#include "gst_helpers.h"
#include "owners.h"
#include "player.h"
#include "service_config.h"
#include "service_log.h"
#include "service_state.h"

namespace {

constexpr const char *bus_name = CLIP_SERVICE_BUS_NAME;
constexpr const char *default_sink = "autoaudiosink";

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

uint64_t sink_idle_usec(const service_config &config) {
  return static_cast<uint64_t>(config.sink_idle_seconds.value_or(default_sink_idle_seconds) * 1e6);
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
    warn("audio-sink " + shown_quoted(sink) + ": " + shown_name(bad) + "; still playing into " +
         shown_quoted(state.sink));
    return;
  }
  if (!state.current.empty()) {
    inform("stopped " + shown_name(state.current) + " for the new audio sink");
  }
  stop_current(state, "the audio sink changed before it started to play");
  state.audio->set_sink(sink);
  state.sink = sink;
  inform("playing into " + shown_quoted(sink));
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
      state.audio->set_idle_time(sink_idle_usec(state.config));
    } else {
      warn(why + "; keeping the configuration read before");
    }
  }
  // The next clip opens the sink as the settings now name it.
  state.audio->let_go_idle();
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
    "  -c, --config FILE     read audio-sink, clips-dir and sink-idle-timeout\n"
    "                        settings from FILE (the command line's\n"
    "                        --audio-sink wins)\n"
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
      return usage_error("option " + shown_name(given) + " needs a value (" +
                         (optopt == 'a'   ? "BIN"
                          : optopt == 'c' ? "FILE"
                                          : "DIR") +
                         ")");
    default:
      if (optopt != 0 && given.rfind("--", 0) == 0) {
        return usage_error("option " + shown_name(given.substr(0, given.find('='))) +
                           " takes no argument");
      }
      return usage_error(
          "unknown option: " +
          shown_name(optopt != 0 ? std::string("-") + static_cast<char>(optopt) : given));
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
  r = publish_clip_object(state);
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

// Leaves with status 0, saying which signal ended it and who sent it: a
// service that was stopped is never mistaken for one that vanished.
int on_leave(sd_event_source *source, const struct signalfd_siginfo *info, void *) {
  std::string line =
      std::string("leaving on ") + (info->ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
  if (info->ssi_pid != 0) { // 0: from the kernel, as a terminal's ^C
    line += " from pid " + std::to_string(info->ssi_pid);
  }
  inform(line);
  return sd_event_exit(sd_event_source_get_event(source), 0);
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
    const int r = sd_event_add_signal(state.event.get(), &source, number,
                                      number == SIGHUP ? on_reload : on_leave, &state);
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
  state.audio->set_idle_time(sink_idle_usec(state.config));
  const int status = serve(state);
  gstreamer_idle = state.audio->shut_down();
  return status;
}

} // namespace

int main(int argc, char **argv) {
  say_glib_messages();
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
    say(log_level::error, "GStreamer: " + shown_name(error_text(error.get())));
    return 1;
  }
  const std::string sink = chosen_sink(chosen, config);
  const std::string bad_sink = player::check_sink(sink);
  if (!bad_sink.empty()) {
    gst_deinit();
    if (!chosen.sink && config.audio_sink) {
      say(log_level::error, shown_name(chosen.config_file) + ": audio-sink " + shown_quoted(sink) +
                                ": " + shown_name(bad_sink));
      return 2;
    }
    return usage_error("--audio-sink " + shown_quoted(sink) + ": " + shown_name(bad_sink));
  }
  bool gstreamer_idle = true;
  const int status = run_service(chosen, config, gstreamer_idle);
  if (gstreamer_idle) { // else a thread still sits in a sink
    gst_deinit();
  }
  return status;
}

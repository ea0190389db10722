// tavrin-clip-service: a small clip service for trying libtavrin and tavrin.
// It owns com.korvel.Tavrin on the system bus, knows a fixed set of clips
// and keeps which one is playing.  It plays no sound.
//
//   tavrin-clip-service [--clips-dir DIR] [CLIP]...
//
// Clips are the names given on the command line and the names of the regular
// files in DIR.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace {

constexpr const char *bus_name = "com.korvel.Tavrin";
constexpr const char *object_path = "/com/korvel/Tavrin";
constexpr const char *interface_name = "com.korvel.Tavrin";
constexpr const char *error_unknown_clip = "com.korvel.Tavrin.Error.UnknownClip";
constexpr const char *error_not_playing = "com.korvel.Tavrin.Error.NotPlaying";

struct clip_state {
  std::vector<std::string> clips;
  std::optional<std::string> playing;

  bool knows(std::string_view clip) const {
    return std::find(clips.begin(), clips.end(), clip) != clips.end();
  }
};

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

std::string metadata_json(const clip_state &state) {
  std::string json = "{\"service\": ";
  append_json_string(json, bus_name);
  json += ", \"clips\": [";
  for (std::size_t i = 0; i < state.clips.size(); ++i) {
    if (i > 0) {
      json += ", ";
    }
    append_json_string(json, state.clips[i]);
  }
  json += "], \"playing\": ";
  if (state.playing) {
    append_json_string(json, *state.playing);
  } else {
    json += "null";
  }
  json += '}';
  return json;
}

int on_start(sd_bus_message *call, void *userdata, sd_bus_error *error) {
  auto &state = *static_cast<clip_state *>(userdata);
  const char *clip = nullptr;
  int r = sd_bus_message_read(call, "s", &clip);
  if (r < 0) {
    return r;
  }
  if (!state.knows(clip)) {
    return sd_bus_error_setf(error, error_unknown_clip, "no clip named '%s'", clip);
  }
  state.playing = clip;
  std::fprintf(stderr, "tavrin-clip-service: playing %s\n", clip);
  return sd_bus_reply_method_return(call, "s", ("playing " + *state.playing).c_str());
}

// An empty clip stops whatever plays; a named one must be the one playing.
int on_stop(sd_bus_message *call, void *userdata, sd_bus_error *error) {
  auto &state = *static_cast<clip_state *>(userdata);
  const char *clip = nullptr;
  int r = sd_bus_message_read(call, "s", &clip);
  if (r < 0) {
    return r;
  }
  if (!state.playing) {
    return sd_bus_error_set(error, error_not_playing, "nothing is playing");
  }
  if (*clip != '\0' && *state.playing != clip) {
    return sd_bus_error_setf(error, error_not_playing, "'%s' is not playing", clip);
  }
  const std::string reply = "stopped " + *state.playing;
  state.playing.reset();
  std::fprintf(stderr, "tavrin-clip-service: %s\n", reply.c_str());
  return sd_bus_reply_method_return(call, "s", reply.c_str());
}

int on_metadata(sd_bus_message *call, void *userdata, sd_bus_error *) {
  return sd_bus_reply_method_return(call, "s",
                                    metadata_json(*static_cast<clip_state *>(userdata)).c_str());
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

bool read_clips_dir(const char *path, std::vector<std::string> &clips) {
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    std::fprintf(stderr, "tavrin-clip-service: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  errno = 0;
  while (const dirent *entry = readdir(dir)) {
    struct stat info {};
    if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &info, 0) == 0 &&
        S_ISREG(info.st_mode)) {
      clips.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    std::fprintf(stderr, "tavrin-clip-service: %s: %s\n", path, std::strerror(read_error));
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: tavrin-clip-service [--clips-dir DIR] [CLIP]...\n");
  return 2;
}

int fail(const char *what, int r) {
  std::fprintf(stderr, "tavrin-clip-service: %s: %s\n", what, std::strerror(-r));
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  clip_state state;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--clips-dir" && i + 1 < argc) {
      if (!read_clips_dir(argv[++i], state.clips)) {
        return 1;
      }
    } else if (arg == "--help" || (!arg.empty() && arg[0] == '-')) {
      return usage();
    } else {
      state.clips.emplace_back(arg);
    }
  }
  std::sort(state.clips.begin(), state.clips.end());
  state.clips.erase(std::unique(state.clips.begin(), state.clips.end()), state.clips.end());

  sd_event *event = nullptr;
  sd_bus *bus = nullptr;
  int r = sd_event_default(&event);
  if (r < 0) {
    return fail("event loop", r);
  }
  // Leave on SIGTERM and SIGINT through the event loop (the signals must be
  // blocked for sd-event to receive them).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr);
  sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr);

  r = sd_bus_open_system(&bus);
  if (r < 0) {
    return fail("connecting to the system bus", r);
  }
  r = sd_bus_add_object_vtable(bus, nullptr, object_path, interface_name, clip_vtable, &state);
  if (r < 0) {
    return fail("publishing the object", r);
  }
  r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) {
    return fail("attaching to the event loop", r);
  }
  r = sd_bus_request_name(bus, bus_name, 0);
  if (r < 0) {
    return fail("requesting the name com.korvel.Tavrin", r);
  }
  sd_bus_set_exit_on_disconnect(bus, 1);
  std::fprintf(stderr, "tavrin-clip-service: serving %zu clip(s)\n", state.clips.size());

  r = sd_event_loop(event);
  sd_bus_flush_close_unref(bus);
  sd_event_unref(event);
  return r < 0 ? fail("event loop", r) : 0;
}

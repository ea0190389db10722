// tavrin-clip-service: a small clip service for trying libtavrin and tavrin.
// It owns com.korvel.Tavrin on the system bus, knows a fixed set of clips
// and keeps which one is playing.  It plays no sound.
//
//   tavrin-clip-service [--clips-dir DIR]... [CLIP]...
//
// Clips are the names given on the command line and the names of the regular
// files in each DIR, read again on SIGHUP.
#include <dirent.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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
  std::vector<std::string> clips; // sorted, each once
  std::optional<std::string> playing;
  std::vector<std::string> given_clips;
  std::vector<std::string> clip_dirs;
  sd_bus *bus = nullptr;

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

// Whether sd-bus will put `text` into a message: valid UTF-8 without the
// code points D-Bus refuses.  Asked of sd-bus itself, so the rule is its own.
bool bus_can_carry(sd_bus *bus, const char *text) {
  sd_bus_message *scratch = nullptr;
  int r =
      sd_bus_message_new_method_call(bus, &scratch, bus_name, object_path, interface_name, "Check");
  if (r >= 0) {
    r = sd_bus_message_append(scratch, "s", text);
  }
  sd_bus_message_unref(scratch);
  return r >= 0;
}

// A name from the file system, printable whatever bytes it holds.
std::string shown_name(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

void warn(const std::string &what) {
  std::fprintf(stderr, "tavrin-clip-service: %s\n", what.c_str());
}

// Adds the regular files of `path` to `clips`; anything else is skipped with
// a warning, so that one odd entry cannot spoil GetMetadata for everyone.
bool read_clips_dir(sd_bus *bus, const std::string &path, std::vector<std::string> &clips) {
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    warn(shown_name(path) + ": " + std::strerror(errno));
    return false;
  }
  errno = 0;
  while (const dirent *entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    const auto skip = [&](const std::string &why) {
      warn(shown_name(path) + "/" + shown_name(name) + ": skipped: " + why);
    };
    struct stat info {};
    if (name[0] == '.') {
      // hidden files, "." and ".."
    } else if (fstatat(dirfd(dir), entry->d_name, &info, 0) != 0) {
      skip(std::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
      skip("not a regular file");
    } else if (!bus_can_carry(bus, entry->d_name)) {
      skip("the name is not a string D-Bus can carry (valid UTF-8)");
    } else {
      clips.emplace_back(name);
    }
    errno = 0;
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    warn(shown_name(path) + ": " + std::strerror(read_error));
    return false;
  }
  return true;
}

// The clips given and those in the directories now, each once.
bool load_clips(clip_state &state) {
  std::vector<std::string> clips = state.given_clips;
  for (const std::string &dir : state.clip_dirs) {
    if (!read_clips_dir(state.bus, dir, clips)) {
      return false;
    }
  }
  std::sort(clips.begin(), clips.end());
  clips.erase(std::unique(clips.begin(), clips.end()), clips.end());
  state.clips = std::move(clips);
  return true;
}

int on_reload(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
  auto &state = *static_cast<clip_state *>(userdata);
  if (load_clips(state)) {
    std::fprintf(stderr, "tavrin-clip-service: reloaded: serving %zu clip(s)\n",
                 state.clips.size());
  } else {
    warn("reload failed; still serving the clips read before");
  }
  return 0;
}

constexpr const char usage_text[] =
    "Usage: tavrin-clip-service [--clips-dir DIR]... [CLIP]...\n"
    "\n"
    "A sample clip service: owns com.korvel.Tavrin on the D-Bus system bus and\n"
    "answers StartPlayingClip, StopPlayingClip and GetMetadata.  It plays no\n"
    "sound.  The clips are the CLIP names given and the regular files in each\n"
    "DIR; SIGHUP reads the directories again.\n"
    "\n"
    "Options:\n"
    "  -d, --clips-dir DIR  also serve the files in DIR as clips\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS when set.\n";

int usage_error(const std::string &what) {
  std::fprintf(stderr,
               "tavrin-clip-service: %s\nTry 'tavrin-clip-service --help' for more information.\n",
               what.c_str());
  return 2;
}

int fail(const char *what, int r) {
  std::fprintf(stderr, "tavrin-clip-service: %s: %s\n", what, std::strerror(-r));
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

struct bus_closer {
  void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct event_unref {
  void operator()(sd_event *event) const { sd_event_unref(event); }
};

int request_name(sd_bus *bus) {
  const int r = sd_bus_request_name(bus, bus_name, 0);
  if (r == -EEXIST) {
    std::fprintf(stderr, "tavrin-clip-service: %s is already owned on the system bus\n", bus_name);
    return 1;
  }
  if (r == -EACCES || r == -EPERM) {
    const passwd *user = getpwuid(geteuid());
    std::fprintf(stderr, "tavrin-clip-service: the bus policy does not allow user %s to own %s\n",
                 user != nullptr ? user->pw_name : std::to_string(geteuid()).c_str(), bus_name);
    return 1;
  }
  if (r < 0) {
    return fail("requesting the name com.korvel.Tavrin", r);
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  static const option long_options[] = {
      {"clips-dir", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  clip_state state;
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, ":d:h", long_options, nullptr)) != -1;) {
    switch (option) {
    case 'd':
      state.clip_dirs.emplace_back(optarg);
      break;
    case 'h':
      return print_and_exit(usage_text);
    case 'V':
      return print_and_exit("tavrin-clip-service " TAVRIN_VERSION "\n");
    case ':':
      return usage_error(std::string("option ") + argv[optind - 1] + " needs a value (DIR)");
    default:
      return usage_error(std::string("unknown option: ") +
                         (optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                      : std::string(argv[optind - 1])));
    }
  }
  state.given_clips.assign(argv + optind, argv + argc);

  sd_event *event = nullptr;
  int r = sd_event_default(&event);
  // Released on every way out, the early ones included.
  const std::unique_ptr<sd_event, event_unref> event_owner(event);
  if (r < 0) {
    return fail("event loop", r);
  }
  // Leave on SIGTERM and SIGINT, reload on SIGHUP, all through the event loop
  // (the signals must be blocked for sd-event to receive them).
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr);
  sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr);
  sd_event_add_signal(event, nullptr, SIGHUP, on_reload, &state);

  r = sd_bus_open_system(&state.bus);
  const std::unique_ptr<sd_bus, bus_closer> bus_owner(state.bus);
  if (r < 0) {
    return fail("connecting to the system bus", r);
  }
  for (const std::string &clip : state.given_clips) {
    if (!bus_can_carry(state.bus, clip.c_str())) {
      return usage_error("not a clip name D-Bus can carry (valid UTF-8): " + shown_name(clip));
    }
  }
  if (!load_clips(state)) {
    return 1;
  }
  r = sd_bus_add_object_vtable(state.bus, nullptr, object_path, interface_name, clip_vtable,
                               &state);
  if (r < 0) {
    return fail("publishing the object", r);
  }
  r = sd_bus_attach_event(state.bus, event, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) {
    return fail("attaching to the event loop", r);
  }
  if (request_name(state.bus) != 0) {
    return 1;
  }
  sd_bus_set_exit_on_disconnect(state.bus, 1);
  std::fprintf(stderr, "tavrin-clip-service: serving %zu clip(s)\n", state.clips.size());

  r = sd_event_loop(event);
  return r < 0 ? fail("event loop", r) : 0;
}

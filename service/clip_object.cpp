#include "clip_object.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "clip_service_bus.h"
#include "metadata_json.h"
#include "service_log.h"

namespace {

constexpr const char *bus_name = CLIP_SERVICE_BUS_NAME;
constexpr const char *object_path = CLIP_SERVICE_OBJECT_PATH;
constexpr const char *interface_name = CLIP_SERVICE_INTERFACE;
constexpr const char *error_unknown_clip = "com.korvel.Tavrin.Error.UnknownClip";
constexpr const char *error_cannot_play = "com.korvel.Tavrin.Error.CannotPlay";
constexpr const char *error_not_playing = "com.korvel.Tavrin.Error.NotPlaying";
constexpr const char *error_too_large = "com.korvel.Tavrin.Error.TooLarge";

// dbus-daemon refuses messages over 32 MiB by default and drops the sender
// with them; a reply stays well below, leaving room for the header.
constexpr std::size_t longest_reply = std::size_t{30} * 1024 * 1024;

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

} // namespace

void fail_pending_start(service_state &state, const std::string &why) {
  if (const owned<sd_bus_message> call = std::move(state.pending_start)) {
    reply_error(call.get(), error_cannot_play, "cannot play '" + state.current + "': " + why);
  }
  state.current.clear();
}

void stop_current(service_state &state, const std::string &why, std::function<void()> closed) {
  state.audio->stop(std::move(closed));
  fail_pending_start(state, why);
}

namespace {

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
  // The player replaces what plays itself: a clip of the same format may
  // follow it into the sink still open.
  fail_pending_start(state, std::string("replaced by '") + name + "' before it started to play");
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
    state.audio->stop(); // nothing plays after a start that failed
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

} // namespace

int publish_clip_object(service_state &state) {
  const int r = sd_bus_add_object_vtable(state.bus.get(), nullptr, object_path, interface_name,
                                         clip_vtable, &state);
  return r < 0 ? r : sd_bus_add_filter(state.bus.get(), nullptr, on_message, &state);
}

/*
 * Plays one clip at a time from a file descriptor through a GStreamer pipeline, driven by the
 * caller's sd-event loop. A start builds the pipeline, hooks its bus and a timer into the loop and
 * returns; the outcome comes later, as bus messages or the timer lead to the started or ended
 * callback. Streaming threads only link pads and post messages, so the player's own fields are
 * touched just from the loop's side. Each way out goes through one teardown, which also runs
 * before a new start.
 */
#include "player.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <utility>

namespace {

// How long a clip may take to start (to preroll and reach PLAYING) before
// the start fails: a sink that never prerolls must not hang the caller.
constexpr uint64_t start_timeout_usec = 5'000'000;

// Takes over the error and frees it, so the text is copied out first. A null error or an empty
// message yields the fallback text, so the result is never empty and can't be mistaken for
// success.
std::string gst_error_text(GError *error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "";
  g_clear_error(&error);
  return text.empty() ? "GStreamer gave no reason" : text;
}

// decodebin's first audio stream goes to the converter; other streams stay
// unlinked.  Runs on a streaming thread.
void link_audio_pad(GstElement *, GstPad *pad, gpointer converter) {
  GstCaps *caps = gst_pad_get_current_caps(pad);
  // A new pad may not have fixed its caps yet; what it could produce then decides instead.
  if (caps == nullptr) {
    caps = gst_pad_query_caps(pad, nullptr);
  }
  const GstStructure *format = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
  const bool audio =
      format != nullptr && g_str_has_prefix(gst_structure_get_name(format), "audio/");
  GstPad *input = gst_element_get_static_pad(GST_ELEMENT(converter), "sink");
  if (audio && !gst_pad_is_linked(input)) {
    gst_pad_link(pad, input);
  }
  gst_object_unref(input);
  if (caps != nullptr) {
    gst_caps_unref(caps);
  }
}

// A file whose streams are all there but none is audio (a picture, say).
void check_audio_found(GstElement *decoder, gpointer converter) {
  GstPad *input = gst_element_get_static_pad(GST_ELEMENT(converter), "sink");
  if (!gst_pad_is_linked(input)) {
    // Posts an error on the bus, so the failure reaches the loop thread like any decoding error.
    GST_ELEMENT_ERROR(decoder, STREAM, WRONG_TYPE, ("The file holds no audio stream."), (nullptr));
  }
  gst_object_unref(input);
}

// Only the first missing factory is recorded, so a caller can make several elements and test once:
// with fdsrc and decodebin both absent, the text names fdsrc.
GstElement *make(const char *factory, std::string &missing) {
  GstElement *element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr && missing.empty()) {
    missing = std::string("GStreamer has no element \"") + factory + "\" (a plugin is missing)";
  }
  return element;
}

} // namespace

player::player(sd_event *event, std::string sink_description)
    : event_(sd_event_ref(event)), sink_description_(std::move(sink_description)) {}

player::~player() {
  tear_down();
  sd_event_unref(event_);
}

std::string player::check_sink(const std::string &description) {
  GError *error = nullptr;
  GstElement *sink = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  std::string why;
  // A parse can report an error and still return a bin; that counts as a failure too, and the bin
  // is released below.
  if (error != nullptr || sink == nullptr) {
    why = gst_error_text(error);
  } else if (GstPad *input = gst_element_get_static_pad(sink, "sink")) {
    gst_object_unref(input);
  } else {
    why = "it takes no input (no sink pad)";
  }
  if (sink != nullptr) {
    gst_object_unref(sink);
  }
  return why;
}

std::string player::start(int fd, player_events events) {
  tear_down();
  // Stored only after the old clip's descriptor is closed, and before anything can fail: from here
  // every failing path closes the new one through tear_down(), so the caller has given it up
  // whatever the result.
  fd_ = fd;
  std::string error;
  pipeline_ = gst_pipeline_new("clip");
  GstElement *source = make("fdsrc", error);
  GstElement *decoder = make("decodebin", error);
  GstElement *converter = make("audioconvert", error);
  GstElement *resampler = make("audioresample", error);
  GError *parse_error = nullptr;
  GstElement *sink = gst_parse_bin_from_description(sink_description_.c_str(), TRUE, &parse_error);
  if (parse_error != nullptr && error.empty()) {
    error = gst_error_text(parse_error);
  }
  g_clear_error(&parse_error);
  // The pipeline takes ownership of whatever was made, even when another element is missing, so
  // releasing the pipeline releases them all.
  for (GstElement *element : {source, decoder, converter, resampler, sink}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(pipeline_), element);
    }
  }
  if (!error.empty() || sink == nullptr) {
    tear_down();
    return error.empty() ? "the audio sink cannot be made" : error;
  }
  g_object_set(source, "fd", fd, nullptr);
  // The decoder and converter stay unlinked here, because decodebin has no output pad until it has
  // recognised the data; link_audio_pad() closes that gap.
  if (!gst_element_link(source, decoder) ||
      !gst_element_link_many(converter, resampler, sink, nullptr)) {
    tear_down();
    return "the audio sink does not take raw audio";
  }
  g_signal_connect(decoder, "pad-added", G_CALLBACK(link_audio_pad), converter);
  g_signal_connect(decoder, "no-more-pads", G_CALLBACK(check_audio_found), converter);

  bus_ = gst_element_get_bus(pipeline_);
  GPollFD poll_fd{};
  gst_bus_get_pollfd(bus_, &poll_fd);
  int r = sd_event_add_io(event_, &bus_source_, poll_fd.fd, EPOLLIN, on_bus, this);
  if (r >= 0) {
    r = sd_event_add_time_relative(event_, &start_timeout_, CLOCK_MONOTONIC, start_timeout_usec, 0,
                                   on_start_timeout, this);
  }
  if (r < 0) {
    tear_down();
    return std::string("event loop: ") + g_strerror(-r);
  }
  // Set only once the setup has succeeded: earlier failures are told by the return value alone,
  // with no callback.
  events_ = std::move(events);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The loop has not run since the state change, so the reason is still queued on the bus and is
    // fetched directly.
    GstMessage *message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
    GError *failure = nullptr;
    if (message != nullptr) {
      gst_message_parse_error(message, &failure, nullptr);
      gst_message_unref(message);
    }
    error = gst_error_text(failure);
    events_ = {};
    tear_down();
    return error;
  }
  return "";
}

void player::stop() { tear_down(); }

// Can be repeated, or run on a player that never started, since each handle is reset once
// released. The loop sources go first, so no handler fires for a pipeline that is gone.
void player::tear_down() {
  bus_source_ = sd_event_source_disable_unref(bus_source_);
  start_timeout_ = sd_event_source_disable_unref(start_timeout_);
  if (pipeline_ != nullptr) {
    // Synchronous: the streaming threads are gone and the sink closed when
    // this returns.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  if (bus_ != nullptr) {
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
  // Closed only after the pipeline has stopped: a source still reading could otherwise hit an
  // unrelated file that got the same number.
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  playing_ = false;
  events_ = {};
}

std::optional<long long> player::position_ms() const {
  gint64 position = 0;
  if (pipeline_ == nullptr || !gst_element_query_position(pipeline_, GST_FORMAT_TIME, &position) ||
      position < 0) {
    return std::nullopt;
  }
  // Nanoseconds to whole milliseconds, rounded down: 1,999,999 ns gives 1.
  return position / GST_MSECOND;
}

std::optional<long long> player::duration_ms() const {
  gint64 duration = 0;
  if (pipeline_ == nullptr || !gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &duration) ||
      duration < 0) {
    return std::nullopt;
  }
  return duration / GST_MSECOND;
}

// Ends this playback and then tells whoever waits: for its start, or for
// its end.
void player::finish(const std::string &error) {
  // The callbacks and the playing flag are saved because tear_down() clears both. Calling back
  // last lets the callback start another clip on a player that is already idle.
  player_events events = std::move(events_);
  const bool was_playing = playing_;
  tear_down();
  if (!was_playing && events.started) {
    events.started(error.empty() ? "the clip ended before it started to play" : error);
  } else if (events.ended) {
    events.ended(error);
  }
}

void player::handle(GstMessage *message) {
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_STATE_CHANGED: {
    GstState now = GST_STATE_NULL;
    gst_message_parse_state_changed(message, nullptr, &now, nullptr);
    // Every element reports its own state changes; only the pipeline's means that the whole chain
    // plays.
    if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline_) && now == GST_STATE_PLAYING &&
        !playing_) {
      playing_ = true;
      start_timeout_ = sd_event_source_disable_unref(start_timeout_);
      if (events_.started) {
        // The slot is emptied before the call, so a later finish() reports to the ended callback
        // and the start is answered once.
        std::exchange(events_.started, nullptr)("");
      }
    }
    break;
  }
  case GST_MESSAGE_ERROR: {
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    finish(gst_error_text(error));
    break;
  }
  case GST_MESSAGE_EOS:
    finish("");
    break;
  default:
    break;
  }
}

int player::on_bus(sd_event_source *, int, uint32_t, void *userdata) {
  auto &self = *static_cast<player *>(userdata);
  // Handling a message can tear the player down and clear the bus, so it is tested again before
  // each pop. The message holds its own reference and outlives that.
  while (self.bus_ != nullptr) {
    GstMessage *message = gst_bus_pop(self.bus_);
    if (message == nullptr) {
      break;
    }
    self.handle(message);
    gst_message_unref(message);
  }
  return 0;
}

int player::on_start_timeout(sd_event_source *, uint64_t, void *userdata) {
  // The timer is dropped on reaching PLAYING, so this reports a failed start, not an end.
  static_cast<player *>(userdata)->finish("the clip did not start to play within 5 seconds");
  return 0;
}

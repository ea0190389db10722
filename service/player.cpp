#include "player.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <utility>

#include <gst/app/gstappsrc.h>

namespace {

// How long a clip may take to start (to preroll and reach PLAYING) before
// the start fails: a sink that never prerolls must not hang the caller.
constexpr uint64_t start_timeout_usec = 5'000'000;

std::string gst_error_text(GError *error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "";
  g_clear_error(&error);
  return text.empty() ? "GStreamer gave no reason" : text;
}

// decodebin's first audio stream goes to the converter; other streams stay
// unlinked.  Runs on a streaming thread.
void link_audio_pad(GstElement *, GstPad *pad, gpointer converter) {
  GstCaps *caps = gst_pad_get_current_caps(pad);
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

// Only what the loop acts on wakes it: a start posts some thirty messages
// (each element's state changes, stream status, latency), and every
// wake-up is a thread switch on the way to the first sample.  Runs on the
// posting thread.
GstBusSyncReply keep_what_matters(GstBus *, GstMessage *message, gpointer pipeline) {
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR:
  case GST_MESSAGE_EOS:
    return GST_BUS_PASS;
  case GST_MESSAGE_STATE_CHANGED:
    if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline)) {
      return GST_BUS_PASS;
    }
    break;
  default:
    break;
  }
  gst_message_unref(message); // a handler that drops a message owns it
  return GST_BUS_DROP;
}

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
  drop_memory_paths();
  sd_event_unref(event_);
}

std::string player::check_sink(const std::string &description) {
  GError *error = nullptr;
  GstElement *sink = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  std::string why;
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
  if (!gst_element_link(source, decoder) ||
      !gst_element_link_many(converter, resampler, sink, nullptr)) {
    tear_down();
    return "the audio sink does not take raw audio";
  }
  g_signal_connect(decoder, "pad-added", G_CALLBACK(link_audio_pad), converter);
  g_signal_connect(decoder, "no-more-pads", G_CALLBACK(check_audio_found), converter);
  current_ = pipeline_;
  return begin(std::move(events));
}

std::string player::build_memory_path(memory_path &path, bool converting) {
  std::string error;
  GstElement *pipeline = gst_pipeline_new("memory");
  GstElement *source = make("appsrc", error);
  GstElement *converter = converting ? make("audioconvert", error) : nullptr;
  GstElement *resampler = converting ? make("audioresample", error) : nullptr;
  GError *parse_error = nullptr;
  GstElement *sink = gst_parse_bin_from_description(sink_description_.c_str(), TRUE, &parse_error);
  if (parse_error != nullptr && error.empty()) {
    error = gst_error_text(parse_error);
  }
  g_clear_error(&parse_error);
  for (GstElement *element : {source, converter, resampler, sink}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(pipeline), element);
    }
  }
  if (error.empty() && sink == nullptr) {
    error = "the audio sink cannot be made";
  }
  const bool linked = error.empty() && (converting ? gst_element_link_many(source, converter,
                                                                           resampler, sink, nullptr)
                                                   : gst_element_link(source, sink));
  if (error.empty() && !linked) {
    error = "the audio sink does not take raw audio";
  }
  if (!error.empty()) {
    gst_object_unref(pipeline);
    return error;
  }
  // The whole clip is queued at once: it is in memory already.
  g_object_set(source, "format", GST_FORMAT_TIME, "max-bytes", guint64{0}, nullptr);
  path = {pipeline, source, sink};
  return "";
}

std::string player::start_decoded(const decoded_clip &clip, player_events events) {
  tear_down();
  const bool direct = direct_caps_ != nullptr && gst_caps_is_equal(direct_caps_, clip.caps);
  memory_path &path = direct ? direct_ : converting_;
  if (path.pipeline == nullptr) {
    std::string error = build_memory_path(path, !direct);
    if (!error.empty()) {
      return error;
    }
  }
  g_object_set(path.source, "caps", clip.caps, nullptr);
  gst_app_src_set_duration(GST_APP_SRC(path.source), clip.duration);
  current_ = path.pipeline;
  std::string error = begin(std::move(events));
  if (error.empty()) {
    // PAUSED now, so appsrc takes the samples; the sink prerolls the first
    // and plays on, as a file's pipeline does.
    gst_app_src_push_buffer_list(GST_APP_SRC(path.source), gst_buffer_list_ref(clip.samples));
    gst_app_src_end_of_stream(GST_APP_SRC(path.source));
  }
  return error;
}

// Once a clip plays through the converters: if the sink took the clip's
// own format, clips in that format go straight to it from now on.
void player::learn_direct_caps() {
  if (current_ == nullptr || current_ != converting_.pipeline || direct_caps_ != nullptr) {
    return;
  }
  GstPad *input = gst_element_get_static_pad(converting_.sink, "sink");
  GstCaps *taken = input != nullptr ? gst_pad_get_current_caps(input) : nullptr;
  GstCaps *offered = nullptr;
  g_object_get(converting_.source, "caps", &offered, nullptr);
  if (taken != nullptr && offered != nullptr && gst_caps_is_equal(taken, offered)) {
    direct_caps_ = gst_caps_ref(offered);
  }
  for (GstCaps *caps : {taken, offered}) {
    if (caps != nullptr) {
      gst_caps_unref(caps);
    }
  }
  if (input != nullptr) {
    gst_object_unref(input);
  }
}

// Watches the bus of `current_` and sets it going.
std::string player::begin(player_events events) {
  std::string error;
  bus_ = gst_element_get_bus(current_);
  gst_bus_set_sync_handler(bus_, keep_what_matters, current_, nullptr);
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
  events_ = std::move(events);
  if (gst_element_set_state(current_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    GstMessage *message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
    GError *failure = nullptr;
    if (message != nullptr) {
      gst_message_parse_error(message, &failure, nullptr);
      gst_message_unref(message);
    }
    error = gst_error_text(failure);
    events_ = {};
    tear_down();
    drop_memory_paths();
    return error;
  }
  return "";
}

void player::stop() { tear_down(); }

void player::drop_memory_path(memory_path &path) {
  if (path.pipeline != nullptr) {
    gst_element_set_state(path.pipeline, GST_STATE_NULL);
    gst_object_unref(path.pipeline);
  }
  path = {};
}

// After a failure the pipelines are made afresh, and the sink's format is
// learnt again: a pipeline that failed to change state may not say why a
// second time, and the sink may be another device by now.
void player::drop_memory_paths() {
  drop_memory_path(converting_);
  drop_memory_path(direct_);
  if (direct_caps_ != nullptr) {
    gst_caps_unref(direct_caps_);
    direct_caps_ = nullptr;
  }
}

void player::tear_down() {
  bus_source_ = sd_event_source_disable_unref(bus_source_);
  start_timeout_ = sd_event_source_disable_unref(start_timeout_);
  // Synchronous: the streaming threads are gone and the sink closed when
  // this returns.
  // In NULL the sink is closed (a sink opens its device going to READY);
  // the pipeline flushes its bus, so nothing posted for this playback
  // reaches the next.
  if (current_ != nullptr && current_ != pipeline_) {
    gst_element_set_state(current_, GST_STATE_NULL);
  }
  current_ = nullptr;
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  if (bus_ != nullptr) {
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  playing_ = false;
  events_ = {};
}

namespace {

using time_query = gboolean (*)(GstElement *, GstFormat, gint64 *);

// A position or duration in milliseconds, when the pipeline knows it.
std::optional<long long> query_ms(GstElement *pipeline, time_query query) {
  gint64 time = 0;
  if (pipeline == nullptr || !query(pipeline, GST_FORMAT_TIME, &time) || time < 0) {
    return std::nullopt;
  }
  return time / GST_MSECOND;
}

} // namespace

std::optional<long long> player::position_ms() const {
  return query_ms(current_, gst_element_query_position);
}

std::optional<long long> player::duration_ms() const {
  return query_ms(current_, gst_element_query_duration);
}

// Ends this playback and then tells whoever waits: for its start, or for
// its end.
void player::finish(const std::string &error) {
  player_events events = std::move(events_);
  const bool was_playing = playing_;
  const std::optional<long long> end = error.empty() ? position_ms() : std::nullopt;
  tear_down();
  if (!error.empty()) {
    drop_memory_paths();
  }
  if (!was_playing && events.started) {
    events.started(error.empty() ? "the clip ended before it started to play" : error);
  } else if (events.ended) {
    ended_at_ms_ = end;
    events.ended(error);
  }
}

void player::handle(GstMessage *message) {
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_STATE_CHANGED: {
    GstState now = GST_STATE_NULL;
    gst_message_parse_state_changed(message, nullptr, &now, nullptr);
    if (GST_MESSAGE_SRC(message) == GST_OBJECT(current_) && now == GST_STATE_PLAYING && !playing_) {
      playing_ = true;
      learn_direct_caps();
      start_timeout_ = sd_event_source_disable_unref(start_timeout_);
      if (events_.started) {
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
  static_cast<player *>(userdata)->finish("the clip did not start to play within 5 seconds");
  return 0;
}

#include "player.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <gst/app/gstappsrc.h>

#include "gst_helpers.h"

namespace {

// How long a clip may take to start (its first samples rendered) before
// the start fails: a sink that never takes them must not hang the caller.
constexpr uint64_t start_timeout_usec = 5'000'000;
// How long a stop's answer, a new start's sink and the service's exit wait
// for a sink to close before the pipeline is abandoned to its thread.
constexpr uint64_t close_wait_usec = 250'000;
constexpr auto sink_close_wait = std::chrono::seconds(1);
constexpr auto exit_wait = std::chrono::seconds(1);

// Application messages the pipeline's threads post for the loop.
constexpr const char *reached_message = "tavrin-reached";     // first samples rendered
constexpr const char *ended_message = "tavrin-ended";         // the end of the stream rendered
constexpr const char *no_output_message = "tavrin-no-output"; // only a fake sink
constexpr const char *failed_message = "tavrin-failed";       // a state change failed

// The event that a clip in memory begins with, with its number: a pipeline
// kept open plays many, each from a flush to its end of stream.
constexpr const char *clip_begins_event = "tavrin-clip";

// replay: a clip into the pipeline already playing (after a flush).
enum class command { go, replay, relock_clock, stop };

bool made_by(GstElement *element, const char *factory_name) {
  GstElementFactory *factory = gst_element_get_factory(element);
  return factory != nullptr &&
         std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0;
}

bool is_auto_sink(GstElement *element) { return made_by(element, "autoaudiosink"); }

// The first element of `element` that is a sink and no bin (autoaudiosink
// counts as one: its child is chosen when it opens), borrowed.
GstElement *find_sink(GstElement *element) {
  if (!GST_IS_BIN(element) || is_auto_sink(element)) {
    return GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) ? element : nullptr;
  }
  GstElement *found = nullptr;
  GstIterator *children = gst_bin_iterate_elements(GST_BIN(element));
  GValue child = G_VALUE_INIT;
  while (found == nullptr && gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
    found = find_sink(GST_ELEMENT(g_value_get_object(&child)));
    g_value_reset(&child);
  }
  g_value_unset(&child);
  gst_iterator_free(children);
  return found;
}

// autoaudiosink, once open, plays into a fakesink when no output worked.
bool fell_back_to_fake_sink(GstElement *auto_sink) {
  bool fake = false;
  GstIterator *children = gst_bin_iterate_elements(GST_BIN(auto_sink));
  GValue child = G_VALUE_INIT;
  while (!fake && gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
    fake = made_by(GST_ELEMENT(g_value_get_object(&child)), "fakesink");
    g_value_reset(&child);
  }
  g_value_unset(&child);
  gst_iterator_free(children);
  return fake;
}

GstElement *make(const char *factory, std::string &missing) {
  GstElement *element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr && missing.empty()) {
    missing = std::string("GStreamer has no element \"") + factory + "\" (a plugin is missing)";
  }
  return element;
}

struct buffer_list_unref {
  void operator()(GstBufferList *list) const { gst_buffer_list_unref(list); }
};
using owned_buffer_list = std::unique_ptr<GstBufferList, buffer_list_unref>;

// What a pipeline's thread is told to do, with the clip to play for replay.
struct order {
  command what;
  owned_buffer_list samples;
  unsigned clip = 0;
};

} // namespace

// The loop is woken through an eventfd when a pipeline has closed; the
// descriptor lives as long as the last thread that may write to it.
struct wake_event {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wake_event() = default;
  wake_event(const wake_event &) = delete;
  wake_event &operator=(const wake_event &) = delete;
  ~wake_event() {
    if (fd >= 0) {
      close(fd);
    }
  }
  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  }
};

struct playback {
  GstElement *pipeline = nullptr;  // owned; released by its thread once in NULL
  GstElement *sink = nullptr;      // the sink element inside the sink bin
  GstElement *output = nullptr;    // the sink bin
  GstElement *converter = nullptr; // audioconvert ! audioresample before it
  GstElement *resampler = nullptr;
  GstElement *source = nullptr;     // the appsrc of a clip in memory
  GstBufferList *samples = nullptr; // the first clip's, for its start
  GstCaps *caps = nullptr;          // what the appsrc of a clip in memory gives
  std::string sink_description;     // what the sink bin was made from
  int fd = -1;
  std::shared_ptr<playback> before; // its sink is closed before this one opens
  std::shared_ptr<wake_event> wake;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<order> commands;
  bool closed = false;
  unsigned queued = 0; // loop side: the number of the latest clip handed to it

  // Kept by the streaming threads, read by the loop; but for `stopped` and
  // `failed`, of the clip numbered `clip`, which the sink is given now.
  std::atomic<unsigned> clip{0};
  std::atomic<bool> stopped{false}; // nothing more passes to the sink
  std::atomic<bool> failed{false};  // an element posted an error
  std::atomic<bool> reached{false};
  std::atomic<long> buffers{0};
  std::atomic<gint64> reached_at_us{0};
  std::atomic<GstClockTime> first_time{GST_CLOCK_TIME_NONE};
  std::atomic<GstClockTime> handed_until{GST_CLOCK_TIME_NONE};

  playback() = default;
  playback(const playback &) = delete;
  playback &operator=(const playback &) = delete;
  ~playback() {
    if (pipeline != nullptr) { // never handed to a thread
      gst_object_unref(pipeline);
    }
    if (samples != nullptr) {
      gst_buffer_list_unref(samples);
    }
    if (caps != nullptr) {
      gst_caps_unref(caps);
    }
    if (fd >= 0) {
      close(fd);
    }
  }

  void send(command what) { send(order{what, nullptr}); }
  void send(order what) {
    const std::lock_guard<std::mutex> held(lock);
    commands.push_back(std::move(what));
    changed.notify_all();
  }
  bool is_closed() {
    const std::lock_guard<std::mutex> held(lock);
    return closed;
  }
  template <typename Clock, typename Duration>
  bool wait_closed(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> held(lock);
    return changed.wait_until(held, deadline, [this] { return closed; });
  }
  void post(const char *name, unsigned about = 0) {
    gst_element_post_message(
        pipeline,
        gst_message_new_application(GST_OBJECT(pipeline),
                                    gst_structure_new(name, "clip", G_TYPE_UINT, about, nullptr)));
  }
};

namespace {

// The sink has rendered a buffer without error: the next one, or the end
// of the stream, has come to its pad.  Streaming thread.
void note_reached(playback &run) {
  if (run.failed || run.reached.exchange(true)) {
    return;
  }
  run.reached_at_us = g_get_monotonic_time();
  run.post(reached_message, run.clip);
}

// The number of a clip's first event, or 0 for any other event.
unsigned clip_event_number(GstEvent *event) {
  guint number = 0;
  const GstStructure *about = gst_event_get_structure(event);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && about != nullptr &&
      gst_structure_has_name(about, clip_begins_event)) {
    gst_structure_get_uint(about, "clip", &number);
  }
  return number;
}

void note_buffer(playback &run, GstBuffer *first, GstBuffer *last) {
  if (run.buffers++ == 0) {
    run.first_time = GST_BUFFER_PTS(first);
  } else {
    note_reached(run);
  }
  if (GST_BUFFER_PTS_IS_VALID(last) && GST_BUFFER_DURATION_IS_VALID(last)) {
    run.handed_until = GST_BUFFER_PTS(last) + GST_BUFFER_DURATION(last);
  }
}

// On the sink's own pad: what reaches the sink, and nothing once stopped.
GstPadProbeReturn watch_sink_input(GstPad *, GstPadProbeInfo *info, gpointer userdata) {
  auto &run = *static_cast<playback *>(userdata);
  const bool data = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM &
                     ~GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0;
  if (data && run.stopped) {
    return GST_PAD_PROBE_DROP;
  }
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    note_buffer(run, buffer, buffer);
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const guint length = gst_buffer_list_length(list);
    if (length > 0) {
      note_buffer(run, gst_buffer_list_get(list, 0), gst_buffer_list_get(list, length - 1));
    }
  } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info); event != nullptr) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && run.buffers > 0) {
      note_reached(run);
    } else if (const unsigned begins = clip_event_number(event)) {
      run.buffers = 0;
      run.reached = false;
      run.first_time = GST_CLOCK_TIME_NONE;
      run.handed_until = GST_CLOCK_TIME_NONE;
      run.clip = begins;
      return GST_PAD_PROBE_DROP; // ours; the sink has no use for it
    }
  }
  return GST_PAD_PROBE_OK;
}

// Only what the loop acts on wakes it: a start posts some thirty messages
// (each element's state changes, stream status, latency), and every
// wake-up is a thread switch on the way to the first sample.  Runs on the
// posting thread, so an error is known before the next buffer's probe.
GstBusSyncReply keep_what_matters(GstBus *, GstMessage *message, gpointer userdata) {
  auto &run = *static_cast<playback *>(userdata);
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR:
    run.failed = true;
    return GST_BUS_PASS;
  case GST_MESSAGE_EOS: // said with the number of the clip it ends
    run.post(ended_message, run.clip);
    gst_message_unref(message);
    return GST_BUS_DROP;
  case GST_MESSAGE_WARNING:
  case GST_MESSAGE_CLOCK_LOST:
  case GST_MESSAGE_APPLICATION:
    return GST_BUS_PASS;
  default:
    break;
  }
  gst_message_unref(message); // a handler that drops a message owns it
  return GST_BUS_DROP;
}

// Links a clip in memory to the sink, now open (autoaudiosink has chosen its
// output, a device has told its formats): straight in when the sink takes
// the samples as they are, which saves negotiating through two converters
// on the way to the first sample; else through them.
bool link_source(playback &run) {
  const owned_pad into(gst_element_get_static_pad(run.output, "sink"));
  GstCaps *taken = gst_pad_query_caps(into.get(), run.caps);
  const bool as_they_are = !gst_caps_is_empty(taken);
  gst_caps_unref(taken);
  if (!as_they_are) {
    return gst_element_link(run.source, run.converter);
  }
  gst_element_unlink(run.resampler, run.output);
  const owned_pad out(gst_element_get_static_pad(run.source, "src"));
  return gst_pad_link_full(out.get(), into.get(), GST_PAD_LINK_CHECK_NOTHING) == GST_PAD_LINK_OK;
}

// The sinks of a pipeline that stays open between clips never lose their
// state: a flush (a clip cut by the next) would otherwise take the pipeline
// back through PAUSED, and its clock with it.  Once open, as autoaudiosink
// has made its child then.
void keep_sinks_playing_through_flushes(GstElement *element) {
  if (GST_IS_BIN(element)) {
    GstIterator *children = gst_bin_iterate_elements(GST_BIN(element));
    GValue child = G_VALUE_INIT;
    while (gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
      keep_sinks_playing_through_flushes(GST_ELEMENT(g_value_get_object(&child)));
      g_value_reset(&child);
    }
    g_value_unset(&child);
    gst_iterator_free(children);
  } else if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) &&
             g_object_class_find_property(G_OBJECT_GET_CLASS(element), "async") != nullptr) {
    g_object_set(element, "async", FALSE, nullptr);
  }
}

// Hands a clip to the appsrc of `run`: its numbered first event, its
// samples, and its end of stream (an event in appsrc's queue, not appsrc's
// own end, which would refuse the next clip).  Never blocks: appsrc queues
// it all.  One buffer at a time, not as a list: a list reaches the sink's
// pad once, so the first buffer's render would show only at the end of the
// clip.  `again`: the pipeline has played a clip before; a flush ends its
// stream (in appsrc and in the sink), and the clip's timestamps count from
// the pipeline's running time now.  A flush waits for a streaming thread
// inside the sink: only where no clip plays, or on the pipeline's thread.
void queue_clip(playback &run, GstBufferList *samples, unsigned clip, bool again) {
  if (again) {
    gst_element_send_event(run.source, gst_event_new_flush_start());
    gst_element_send_event(run.source, gst_event_new_flush_stop(FALSE));
    GstClock *clock = gst_element_get_clock(run.pipeline);
    if (clock != nullptr) {
      const GstClockTime now = gst_clock_get_time(clock);
      const GstClockTime base = gst_element_get_base_time(run.pipeline);
      gst_object_unref(clock);
      const owned_pad out(gst_element_get_static_pad(run.source, "src"));
      gst_pad_set_offset(out.get(), now > base ? static_cast<gint64>(now - base) : 0);
    }
  }
  gst_element_send_event(run.source,
                         gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                              gst_structure_new(clip_begins_event, "clip",
                                                                G_TYPE_UINT, clip, nullptr)));
  const guint count = gst_buffer_list_length(samples);
  for (guint index = 0; index < count; ++index) {
    gst_app_src_push_buffer(GST_APP_SRC(run.source),
                            gst_buffer_ref(gst_buffer_list_get(samples, index)));
  }
  gst_element_send_event(run.source, gst_event_new_eos());
}

// The pipeline's own thread: every state change it goes through, then its
// end.  It may block for good in a sink (a FIFO nobody reads); then nothing
// waits for it but the process's exit.  A spare's thread is started with
// the spare and waits for its start, which then spares the start a thread.
void drive(const std::shared_ptr<playback> &run) {
  bool going = false;
  {
    std::unique_lock<std::mutex> held(run->lock);
    run->changed.wait(held, [&] { return !run->commands.empty(); });
    going = run->commands.front().what == command::go;
    if (going) {
      run->commands.pop_front();
    }
  }
  if (going && run->before) {
    run->before->wait_closed(std::chrono::steady_clock::now() + sink_close_wait);
    run->before.reset();
  }
  GstElement *pipeline = run->pipeline;
  if (going && !run->stopped) {
    // READY first: autoaudiosink chooses its output as it opens.
    const bool opened =
        gst_element_set_state(pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    if (opened && run->source != nullptr) {
      keep_sinks_playing_through_flushes(run->output);
    }
    if (opened && is_auto_sink(run->sink) && fell_back_to_fake_sink(run->sink)) {
      run->post(no_output_message);
    } else if (!opened || (run->source != nullptr && !link_source(*run)) ||
               gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      run->post(failed_message);
    } else if (run->samples != nullptr) {
      // The clock runs from now: the first samples are due at once.
      const owned_buffer_list samples(std::exchange(run->samples, nullptr));
      queue_clip(*run, samples.get(), 1, false);
    }
  }
  for (;;) {
    std::unique_lock<std::mutex> held(run->lock);
    run->changed.wait(held, [&] { return !run->commands.empty(); });
    order next = std::move(run->commands.front());
    run->commands.pop_front();
    held.unlock();
    if (next.what == command::stop) {
      break;
    }
    if (next.what == command::replay) { // what plays is cut, in the sink still open
      queue_clip(*run, next.samples.get(), next.clip, true);
      continue;
    }
    // As GStreamer's own players do: a new clock is chosen going to PLAYING.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  // In NULL the streaming threads are gone and the sink is closed.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  {
    // What is left on the bus goes: a message of ours refers to the
    // pipeline, which would never be freed (a pipeline that failed to open
    // stayed in NULL and never flushed its bus).
    const owned_bus bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus.get(), TRUE);
  }
  gst_object_unref(std::exchange(run->pipeline, nullptr));
  if (run->fd >= 0) {
    close(std::exchange(run->fd, -1));
  }
  {
    const std::lock_guard<std::mutex> held(run->lock);
    run->closed = true;
    run->changed.notify_all();
  }
  run->wake->wake();
}

} // namespace

player::player(sd_event *event, std::string sink_description)
    : event_(sd_event_ref(event)), sink_description_(std::move(sink_description)),
      wake_(std::make_shared<wake_event>()) {
  if (wake_->fd >= 0) {
    sd_event_add_io(event_, &wake_source_, wake_->fd, EPOLLIN, on_wake, this);
  }
}

player::~player() {
  shut_down();
  wake_source_ = sd_event_source_disable_unref(wake_source_);
  sd_event_unref(event_);
}

std::string player::check_sink(const std::string &description) {
  GError *failure = nullptr;
  GstElement *sink = gst_parse_bin_from_description(description.c_str(), TRUE, &failure);
  const owned_error error(failure);
  std::string why;
  if (error != nullptr || sink == nullptr) {
    why = error_text(error.get());
  } else if (const owned_pad input{gst_element_get_static_pad(sink, "sink")}; input == nullptr) {
    why = "it takes no input (no sink pad)";
  }
  if (sink != nullptr) {
    gst_object_unref(sink);
  }
  return why;
}

namespace {

// audioconvert ! audioresample ! the sink bin, added to `run`'s pipeline
// and kept in `run`; false and why not when it cannot be made.
bool add_output(playback &run, const std::string &description, std::string &error) {
  GstElement *converter = make("audioconvert", error);
  GstElement *resampler = make("audioresample", error);
  GError *failure = nullptr;
  GstElement *sink = gst_parse_bin_from_description(description.c_str(), TRUE, &failure);
  const owned_error parse_error(failure);
  if (parse_error != nullptr && error.empty()) {
    error = error_text(parse_error.get());
  }
  for (GstElement *element : {converter, resampler, sink}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(run.pipeline), element);
    }
  }
  if (!error.empty() || sink == nullptr) {
    if (error.empty()) {
      error = "the audio sink cannot be made";
    }
    return false;
  }
  if (!gst_element_link_many(converter, resampler, sink, nullptr)) {
    error = "the audio sink does not take raw audio";
    return false;
  }
  run.output = sink;
  run.converter = converter;
  run.resampler = resampler;
  run.sink = find_sink(sink);
  if (run.sink == nullptr) {
    error = "the audio sink holds no element that plays (no sink element)";
    return false;
  }
  // A filesink left at its default buffering writes each buffer at once,
  // so that a write that fails (a full disk, a pipe nobody reads any more)
  // fails the buffer that the sink is said to have rendered.
  if (made_by(run.sink, "filesink")) {
    gint mode = 0;
    g_object_get(run.sink, "buffer-mode", &mode, nullptr);
    if (mode == -1) {
      gst_util_set_object_arg(G_OBJECT(run.sink), "buffer-mode", "unbuffered");
    }
  }
  const owned_pad input(gst_element_get_static_pad(run.sink, "sink"));
  if (input == nullptr) {
    error = "the audio sink's sink element has no sink pad";
    return false;
  }
  gst_pad_add_probe(input.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    watch_sink_input, &run, nullptr);
  return true;
}

// A pipeline for samples of `caps` in memory, in NULL, with no samples yet:
// appsrc, and the output, linked once the sink is open.
std::shared_ptr<playback> build_memory(GstCaps *caps, const std::string &sink_description,
                                       std::string &error) {
  auto run = std::make_shared<playback>();
  run->pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("memory")));
  run->caps = gst_caps_ref(caps);
  run->sink_description = sink_description;
  run->source = make("appsrc", error);
  if (run->source != nullptr) {
    gst_bin_add(GST_BIN(run->pipeline), run->source);
  }
  if (!add_output(*run, sink_description, error)) {
    return nullptr;
  }
  // The whole clip is queued at once: it is in memory already.
  g_object_set(run->source, "format", GST_FORMAT_TIME, "max-bytes", guint64{0}, "caps", caps,
               nullptr);
  return run;
}

} // namespace

std::string player::start(int fd, player_events events) {
  drop_current();
  let_go_idle();
  auto run = std::make_shared<playback>();
  run->fd = fd;
  run->pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("clip")));
  std::string error;
  GstElement *source = make("fdsrc", error);
  GstElement *decoder = make("decodebin", error);
  for (GstElement *element : {source, decoder}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(run->pipeline), element);
    }
  }
  if (!add_output(*run, sink_description_, error)) {
    return error;
  }
  g_object_set(source, "fd", fd, nullptr);
  if (!gst_element_link(source, decoder)) {
    return "the file cannot be read into the decoder";
  }
  g_signal_connect(decoder, "pad-added", G_CALLBACK(link_audio_pad), run->converter);
  g_signal_connect(decoder, "no-more-pads", G_CALLBACK(check_audio_found), run->converter);
  return begin(std::move(run), std::move(events));
}

std::string player::start_decoded(const decoded_clip &clip, player_events events) {
  if (open_ && can_take(*open_, clip)) {
    return replay(clip, std::move(events));
  }
  drop_current();
  let_go_idle();
  // The spare is built after a start, for the next start of the same format
  // into the same sink; it has never left NULL.
  std::shared_ptr<playback> run = std::move(spare_);
  if (!run || run->sink_description != sink_description_ ||
      !gst_caps_is_equal(run->caps, clip.caps)) {
    if (run) {
      run->send(command::stop);
    }
    std::string error;
    run = build_memory(clip.caps, sink_description_, error);
    if (!run) {
      return error;
    }
  }
  gst_app_src_set_duration(GST_APP_SRC(run->source), clip.duration);
  run->samples = gst_buffer_list_ref(clip.samples);
  run->queued = 1;
  return begin(std::move(run), std::move(events));
}

// Whether the open pipeline `run` can carry `clip`: its format, the sink
// the next start plays into, and nothing gone wrong in it.
bool player::can_take(const playback &run, const decoded_clip &clip) const {
  return idle_usec_ > 0 && run.sink_description == sink_description_ &&
         gst_caps_is_equal(run.caps, clip.caps) && !run.failed && !run.stopped;
}

// The clip into the open pipeline, whose bus the loop still watches: from
// the loop when no clip plays in it (the sink has rendered the last one's
// end of stream, so no streaming thread is inside it), on its thread when
// one plays, which the flush may have to wait for.
std::string player::replay(const decoded_clip &clip, player_events events) {
  idle_timer_ = sd_event_source_disable_unref(idle_timer_);
  start_timeout_ = sd_event_source_disable_unref(start_timeout_);
  const bool overtaking = current_ == open_;
  playing_ = false;
  events_ = {};
  const unsigned number = ++open_->queued;
  if (overtaking) {
    open_->send(
        order{command::replay, owned_buffer_list(gst_buffer_list_ref(clip.samples)), number});
  } else {
    queue_clip(*open_, clip.samples, number, true);
  }
  current_ = open_;
  events_ = std::move(events);
  const int r = sd_event_add_time_relative(event_, &start_timeout_, CLOCK_MONOTONIC,
                                           start_timeout_usec, 0, on_start_timeout, this);
  if (r < 0) {
    drop_current();
    return std::string("event loop: ") + g_strerror(-r);
  }
  return "";
}

// The clip played to its end: its pipeline stays open, watched, for the
// idle time.
void player::keep_open() {
  start_timeout_ = sd_event_source_disable_unref(start_timeout_);
  playing_ = false;
  events_ = {};
  current_.reset();
  if (sd_event_add_time_relative(event_, &idle_timer_, CLOCK_MONOTONIC, idle_usec_, 50'000,
                                 on_idle_timeout, this) < 0) {
    let_go_idle();
  }
}

int player::on_idle_timeout(sd_event_source *, uint64_t, void *userdata) {
  auto &self = *static_cast<player *>(userdata);
  self.idle_timer_ = sd_event_source_disable_unref(self.idle_timer_);
  self.let_go_idle();
  return 0;
}

void player::let_go_idle() {
  if (!open_ || open_ == current_) {
    return;
  }
  idle_timer_ = sd_event_source_disable_unref(idle_timer_);
  unwatch();
  open_->stopped = true;
  std::exchange(open_, nullptr)->send(command::stop);
}

void player::set_sink(std::string description) {
  sink_description_ = std::move(description);
  let_go_idle();
}

void player::set_idle_time(uint64_t usec) {
  idle_usec_ = usec;
  if (usec == 0) {
    let_go_idle();
  }
}

// Builds the next start's pipeline once the loop has nothing else to do.
void player::prepare_spare() {
  if (shut_down_ || prepare_source_ != nullptr || !current_ || current_->caps == nullptr ||
      (spare_ && spare_->sink_description == sink_description_ &&
       gst_caps_is_equal(spare_->caps, current_->caps))) {
    return;
  }
  spare_caps_ = gst_caps_ref(current_->caps);
  if (sd_event_add_defer(event_, &prepare_source_, on_prepare, this) < 0) {
    gst_caps_unref(std::exchange(spare_caps_, nullptr));
    return;
  }
  sd_event_source_set_priority(prepare_source_, SD_EVENT_PRIORITY_IDLE);
}

int player::on_prepare(sd_event_source *, void *userdata) {
  auto &self = *static_cast<player *>(userdata);
  self.prepare_source_ = sd_event_source_disable_unref(self.prepare_source_);
  GstCaps *caps = std::exchange(self.spare_caps_, nullptr);
  std::string error;
  self.drop_spare();
  self.spare_ = build_memory(caps, self.sink_description_, error);
  gst_caps_unref(caps);
  if (self.spare_) {
    self.launch(self.spare_);
  }
  return 0;
}

// Gives `run` its thread, which waits for a command.
void player::launch(const std::shared_ptr<playback> &run) {
  run->wake = wake_;
  drivers_.push_back({std::thread(drive, run), run});
}

// A spare that no start will take: its thread closes it.
void player::drop_spare() {
  if (spare_) {
    std::exchange(spare_, nullptr)->send(command::stop);
  }
}

// Watches the bus of `run`'s pipeline and sets the pipeline going on its
// thread, first thing: the loop's own work here overlaps the thread's.
std::string player::begin(std::shared_ptr<playback> run, player_events events) {
  run->before = last_;
  GstBus *bus = gst_element_get_bus(run->pipeline);
  gst_bus_set_sync_handler(bus, keep_what_matters, run.get(), nullptr);
  if (!run->wake) { // no thread yet: not a spare
    launch(run);
  }
  run->send(command::go);
  last_ = run;
  GPollFD poll_fd{};
  gst_bus_get_pollfd(bus, &poll_fd);
  int r = sd_event_add_io(event_, &bus_source_, poll_fd.fd, EPOLLIN, on_bus, this);
  if (r >= 0) {
    r = sd_event_add_time_relative(event_, &start_timeout_, CLOCK_MONOTONIC, start_timeout_usec, 0,
                                   on_start_timeout, this);
  }
  if (r < 0) {
    bus_source_ = sd_event_source_disable_unref(bus_source_);
    gst_object_unref(bus);
    run->stopped = true;
    run->send(command::stop);
    return std::string("event loop: ") + g_strerror(-r);
  }
  bus_ = bus;
  events_ = std::move(events);
  current_ = std::move(run);
  return "";
}

// Stops watching the bus of the playback watched (the current one, or the
// one kept open).
void player::unwatch() {
  bus_source_ = sd_event_source_disable_unref(bus_source_);
  start_timeout_ = sd_event_source_disable_unref(start_timeout_);
  if (bus_ != nullptr) {
    gst_object_unref(std::exchange(bus_, nullptr));
  }
  playing_ = false;
  events_ = {};
}

std::shared_ptr<playback> player::drop_current() {
  if (!current_) {
    return nullptr;
  }
  unwatch();
  std::shared_ptr<playback> run = std::move(current_);
  if (run == open_) {
    idle_timer_ = sd_event_source_disable_unref(idle_timer_);
    open_.reset();
  }
  run->stopped = true;
  run->send(command::stop);
  return run;
}

void player::stop(std::function<void()> closed) {
  std::shared_ptr<playback> run = drop_current();
  if (!closed) {
    return;
  }
  if (!run) {
    closed();
    return;
  }
  closing_wait &wait = waits_.emplace_back(closing_wait{this, std::move(run), std::move(closed)});
  if (sd_event_add_time_relative(event_, &wait.timer, CLOCK_MONOTONIC, close_wait_usec, 0,
                                 on_close_timeout, &wait) < 0) {
    std::function<void()> now = std::move(wait.closed);
    waits_.pop_back();
    now();
    return;
  }
  reap(); // it may have closed already
}

// Answers the stops whose sinks have closed, and joins the threads that
// have ended (each has, or is about to, once its pipeline is closed).
void player::reap() {
  for (auto wait = waits_.begin(); wait != waits_.end();) {
    if (wait->run->is_closed()) {
      std::function<void()> closed = std::move(wait->closed);
      sd_event_source_disable_unref(wait->timer);
      wait = waits_.erase(wait);
      closed();
    } else {
      ++wait;
    }
  }
  for (auto each = drivers_.begin(); each != drivers_.end();) {
    if (each->run->is_closed()) {
      each->thread.join();
      each = drivers_.erase(each);
    } else {
      ++each;
    }
  }
}

bool player::shut_down() {
  if (shut_down_) {
    return drivers_.empty();
  }
  shut_down_ = true;
  drop_current();
  let_go_idle();
  last_.reset();
  drop_spare();
  prepare_source_ = sd_event_source_disable_unref(prepare_source_);
  if (spare_caps_ != nullptr) {
    gst_caps_unref(std::exchange(spare_caps_, nullptr));
  }
  const auto deadline = std::chrono::steady_clock::now() + exit_wait;
  for (driver &each : drivers_) {
    each.run->wait_closed(deadline);
  }
  for (closing_wait &wait : waits_) {
    sd_event_source_disable_unref(wait.timer);
    wait.closed();
  }
  waits_.clear();
  for (auto each = drivers_.begin(); each != drivers_.end();) {
    if (each->run->is_closed()) {
      each->thread.join();
      each = drivers_.erase(each);
    } else {
      each->thread.detach(); // stuck in a sink: the process's exit ends it
      ++each;
    }
  }
  return drivers_.empty();
}

std::optional<long long> player::position_ms() const {
  if (!current_ || !playing_) {
    return std::nullopt;
  }
  const GstClockTime first = current_->first_time;
  const GstClockTime handed = current_->handed_until;
  const gint64 since_us = g_get_monotonic_time() - current_->reached_at_us;
  GstClockTime at = (first == GST_CLOCK_TIME_NONE ? 0 : first) +
                    static_cast<GstClockTime>(since_us > 0 ? since_us : 0) * GST_USECOND;
  if (handed != GST_CLOCK_TIME_NONE && at > handed) {
    at = handed;
  }
  return static_cast<long long>(at / GST_MSECOND);
}

// Where the current playback's samples end, as far as the sink has been
// handed them: at its end of stream, the clip's length.
std::optional<long long> player::end_ms() const {
  const GstClockTime handed = current_ ? current_->handed_until.load() : GST_CLOCK_TIME_NONE;
  if (handed == GST_CLOCK_TIME_NONE) {
    return position_ms();
  }
  return static_cast<long long>(handed / GST_MSECOND);
}

// Ends this playback and then tells whoever waits: for its start, or for
// its end.
void player::finish(const std::string &error, const std::string &detail) {
  player_events events = std::move(events_);
  const bool was_playing = playing_;
  const std::optional<long long> end = error.empty() ? end_ms() : std::nullopt;
  if (error.empty() && current_ && current_ == open_ && !shut_down_) {
    keep_open();
  } else {
    drop_current();
  }
  if (!was_playing && events.started) {
    events.started(error.empty() ? "the clip ended before it started to play" : error);
  } else if (events.ended) {
    ended_at_ms_ = end;
    events.ended(detail.empty() ? error : error + " (" + detail + ")");
  }
}

void player::handle(GstMessage *message) {
  if (!current_) { // kept open, no clip in it: only a failure matters
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      let_go_idle(); // the next start opens the sink afresh, and says what it meets
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_CLOCK_LOST && open_) {
      open_->send(command::relock_clock);
    }
    return;
  }
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_APPLICATION: {
    const GstStructure *about = gst_message_get_structure(message);
    guint clip = 0;
    gst_structure_get_uint(about, "clip", &clip);
    if (gst_structure_has_name(about, reached_message) && !playing_ && clip == current_->queued) {
      playing_ = true;
      start_timeout_ = sd_event_source_disable_unref(start_timeout_);
      if (current_->source != nullptr && idle_usec_ > 0 && !shut_down_) {
        open_ = current_; // open, and it has played: the next clip may follow
      }
      if (events_.started) {
        std::exchange(events_.started, nullptr)("");
      }
      prepare_spare();
    } else if (gst_structure_has_name(about, ended_message) && clip == current_->queued) {
      if (playing_) {
        finish("");
      } else {
        finish(current_->buffers > 0 ? "no audio reached the sink" : "the clip holds no audio");
      }
    } else if (gst_structure_has_name(about, no_output_message)) {
      finish("no audio output could be opened (autoaudiosink found no sound device or sound "
             "server that works)");
    } else if (gst_structure_has_name(about, failed_message)) {
      finish("the audio sink could not be started");
    }
    break;
  }
  case GST_MESSAGE_ERROR:
  case GST_MESSAGE_WARNING: {
    GError *failure = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &failure, &debug);
    } else {
      gst_message_parse_warning(message, &failure, &debug);
    }
    const owned_error error(failure);
    const std::string detail = debug != nullptr ? debug : "";
    g_free(debug);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      finish(error_text(error.get()), detail);
    } else if (GST_MESSAGE_SRC(message) == GST_OBJECT(current_->sink) &&
               is_auto_sink(current_->sink) && !playing_) {
      // autoaudiosink's word that it falls back to a fake sink: the start
      // fails for that, and says so once.
    } else if (events_.warned) {
      events_.warned(error_text(error.get()) + (detail.empty() ? "" : " (" + detail + ")"));
    }
    break;
  }
  case GST_MESSAGE_CLOCK_LOST:
    current_->send(command::relock_clock);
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
    const owned_message owner(message);
    self.handle(message);
  }
  return 0;
}

int player::on_start_timeout(sd_event_source *, uint64_t, void *userdata) {
  static_cast<player *>(userdata)->finish("the clip did not start to play within 5 seconds");
  return 0;
}

int player::on_wake(sd_event_source *, int fd, uint32_t, void *userdata) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
  static_cast<player *>(userdata)->reap();
  return 0;
}

int player::on_close_timeout(sd_event_source *, uint64_t, void *userdata) {
  auto &wait = *static_cast<closing_wait *>(userdata);
  player &self = *wait.owner;
  std::function<void()> closed = std::move(wait.closed);
  sd_event_source_disable_unref(wait.timer);
  self.waits_.remove_if([&wait](const closing_wait &each) { return &each == &wait; });
  closed();
  return 0;
}

#include "player.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <gst/app/gstappsrc.h>

#include "gst_helpers.h"
#include "pipeline_build.h"
#include "playback.h"
#include "player_timing.h"

using namespace player_timing;

player::player(sd_event *event, std::string sink_description)
    : event_(sd_event_ref(event)), sink_description_(std::move(sink_description)),
      wake_(std::make_shared<wake_event>()) {
  sd_event_source *added = nullptr;
  if (wake_->fd >= 0 && sd_event_add_io(event, &added, wake_->fd, EPOLLIN, on_wake, this) >= 0) {
    wake_source_.reset(added);
  }
}

player::~player() { shut_down(); }

std::string player::check_sink(const std::string &description) { return sink_problem(description); }

// Why the sink takes no more starts: a pipeline into it, given up a while
// ago, still holds it (a FIFO whose reader reads nothing, a device whose
// writes do not return).  Each start into it would leave one more.
std::string player::stalled_sink() const {
  const auto now = std::chrono::steady_clock::now();
  for (const driver &each : drivers_) {
    const playback &run = *each.run;
    if (run.begun && run.stopped && run.sink_description == sink_description_ &&
        now - run.abandoned_at >= stalled_after && !each.run->is_closed()) {
      const auto held_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - run.abandoned_at).count();
      return "the audio sink takes no samples: a clip stopped " + std::to_string(held_ms) +
             " ms ago has still not let go of it";
    }
  }
  return "";
}

std::string player::start(int fd, player_events events) {
  drop_current();
  let_go_idle();
  if (std::string stalled = stalled_sink(); !stalled.empty()) {
    close(fd);
    return stalled;
  }
  std::string error;
  std::shared_ptr<playback> run = build_file(fd, sink_description_, error);
  if (!run) {
    return error;
  }
  return begin(std::move(run), std::move(events));
}

std::string player::start_decoded(const decoded_clip &clip, player_events events) {
  if (open_ && can_take(*open_, clip)) {
    return replay(clip, std::move(events));
  }
  drop_current();
  let_go_idle();
  if (std::string stalled = stalled_sink(); !stalled.empty()) {
    return stalled;
  }
  // The spare is built after a start, for the next start of the same format
  // into the same sink; it has never left NULL.
  std::shared_ptr<playback> run = std::move(spare_);
  if (!run || run->sink_description != sink_description_ ||
      !gst_caps_is_equal(run->caps.get(), clip.caps.get())) {
    if (run) {
      run->send(command::stop);
    }
    std::string error;
    run = build_memory(clip.caps.get(), sink_description_, error);
    if (!run) {
      return error;
    }
  }
  gst_app_src_set_duration(GST_APP_SRC(run->source), clip.duration);
  run->samples.reset(gst_buffer_list_ref(clip.samples.get()));
  run->queued = 1;
  return begin(std::move(run), std::move(events));
}

// Gives `run` its thread, which waits for a command.
void player::launch(const std::shared_ptr<playback> &run) {
  run->wake = wake_;
  drivers_.push_back({std::thread(drive_pipeline, run), run});
}

// Watches the bus of `run`'s pipeline and sets the pipeline going on its
// thread, first thing: the loop's own work here overlaps the thread's.
std::string player::begin(std::shared_ptr<playback> run, player_events events) {
  run->before = last_;
  for (const driver &each : drivers_) {
    if (each.run != run && each.run->begun && each.run->sink_description == run->sink_description &&
        !each.run->is_closed()) {
      run->holding_sink.push_back(each.run);
    }
  }
  run->begun = true;
  owned<GstBus> bus(gst_element_get_bus(run->pipeline.get()));
  gst_bus_set_sync_handler(bus.get(), keep_what_matters, run.get(), nullptr);
  if (!run->wake) { // no thread yet: not a spare
    launch(run);
  }
  run->send(command::go);
  last_ = run;
  GPollFD poll_fd{};
  gst_bus_get_pollfd(bus.get(), &poll_fd);
  sd_event_source *watch = nullptr;
  sd_event_source *timeout = nullptr;
  int r = sd_event_add_io(event_.get(), &watch, poll_fd.fd, EPOLLIN, on_bus, this);
  bus_source_.reset(watch);
  if (r >= 0) {
    r = sd_event_add_time_relative(event_.get(), &timeout, CLOCK_MONOTONIC, start_timeout_usec, 0,
                                   on_start_timeout, this);
    start_timeout_.reset(timeout);
  }
  if (r < 0) {
    bus_source_.reset();
    run->stopped = true;
    run->send(command::stop);
    return std::string("event loop: ") + g_strerror(-r);
  }
  bus_ = std::move(bus);
  events_ = std::move(events);
  current_ = std::move(run);
  return "";
}

// Stops watching the bus watched: the current playback's, or the one kept
// open's.
void player::unwatch() {
  bus_source_.reset();
  start_timeout_.reset();
  replay_timeout_.reset();
  bus_.reset();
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
    idle_timer_.reset();
    open_.reset();
  }
  run->abandoned_at = std::chrono::steady_clock::now();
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
  closing_wait &wait =
      waits_.emplace_back(closing_wait{this, std::move(run), std::move(closed), nullptr});
  sd_event_source *timer = nullptr;
  const int r = sd_event_add_time_relative(event_.get(), &timer, CLOCK_MONOTONIC, close_wait_usec,
                                           0, on_close_timeout, &wait);
  wait.timer.reset(timer);
  if (r < 0) {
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
      wait = waits_.erase(wait); // and its timer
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
  prepare_source_.reset();
  spare_caps_.reset();
  const auto deadline = std::chrono::steady_clock::now() + exit_wait;
  for (driver &each : drivers_) {
    each.run->wait_closed(deadline);
  }
  for (closing_wait &wait : waits_) {
    wait.timer.reset();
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

// What the pipeline's side posts of its own (playback.h): the first
// samples rendered or the end of the stream, of the clip numbered, or why
// the start cannot go on.
void player::handle_report(const GstStructure *about) {
  guint clip = 0;
  gst_structure_get_uint(about, "clip", &clip);
  const bool this_clip = clip == current_->queued; // not one cut before
  if (gst_structure_has_name(about, reached_message) && !playing_ && this_clip) {
    playing_ = true;
    start_timeout_.reset();
    replay_timeout_.reset();
    if (current_->source != nullptr && idle_usec_ > 0 && !shut_down_) {
      open_ = current_; // open, and it has played: the next clip may follow
    }
    if (events_.started) {
      std::exchange(events_.started, nullptr)("");
    }
    prepare_spare();
  } else if (gst_structure_has_name(about, ended_message) && this_clip) {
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
  } else if (gst_structure_has_name(about, sink_held_message)) {
    finish("the audio sink takes no samples: the clip before has not let go of it within a "
           "second");
  }
}

// GStreamer's error ends the playback; its warning is passed on.
void player::handle_problem(GstMessage *message) {
  const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  GError *failure = nullptr;
  gchar *debug = nullptr;
  if (is_error) {
    gst_message_parse_error(message, &failure, &debug);
  } else {
    gst_message_parse_warning(message, &failure, &debug);
  }
  const owned<GError> error(failure);
  const std::string detail = debug != nullptr ? debug : "";
  g_free(debug);
  if (is_error) {
    finish(error_text(error.get()), detail);
  } else if (GST_MESSAGE_SRC(message) == GST_OBJECT(current_->sink) &&
             is_auto_sink(current_->sink) && !playing_) {
    // autoaudiosink's word that it falls back to a fake sink: the start
    // fails for that, and says so once.
  } else if (events_.warned) {
    events_.warned(error_text(error.get()) + (detail.empty() ? "" : " (" + detail + ")"));
  }
}

// One message the bus's sync handler let through, for the current playback
// or the one kept open.
void player::handle(GstMessage *message) {
  if (!current_) { // kept open with no clip in it: only a failure matters
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      let_go_idle(); // the next start opens the sink afresh, and says what it meets
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_CLOCK_LOST && open_) {
      open_->send(command::relock_clock);
    }
    return;
  }
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_APPLICATION:
    handle_report(gst_message_get_structure(message));
    break;
  case GST_MESSAGE_ERROR:
  case GST_MESSAGE_WARNING:
    handle_problem(message);
    break;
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
    const owned<GstMessage> message(gst_bus_pop(self.bus_.get()));
    if (message == nullptr) {
      break;
    }
    self.handle(message.get());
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
  self.waits_.remove_if([&wait](const closing_wait &each) { return &each == &wait; });
  closed();
  return 0;
}

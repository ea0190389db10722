// The pipelines the player keeps for the next start of a clip in memory:
// the one kept open after its clip (its sink open, for the idle time set),
// which the next clip of its format into the same sink is handed to, and
// the spare, built ahead in NULL for a format that has played.
#include "player.h"

#include <utility>

#include <gst/app/gstappsrc.h>

#include "pipeline_build.h"
#include "playback.h"
#include "player_timing.h"

using namespace player_timing;

// Whether the open pipeline `run` can carry `clip`: its format, the sink
// the next start plays into, and nothing gone wrong in it.
bool player::can_take(const playback &run, const decoded_clip &clip) const {
  return idle_usec_ > 0 && run.sink_description == sink_description_ &&
         gst_caps_is_equal(run.caps.get(), clip.caps.get()) && !run.failed && !run.stopped;
}

// The clip into the open pipeline, whose bus the loop watches still: from
// the loop when no clip plays in it (its sink has rendered the last one's
// end of stream, so no streaming thread is inside the sink to wait for),
// through its thread when one plays.
std::string player::replay(const decoded_clip &clip, player_events events) {
  idle_timer_.reset();
  start_timeout_.reset();
  replay_timeout_.reset();
  playing_ = false;
  const unsigned number = ++open_->queued;
  if (current_ == open_) {
    open_->send(order{command::replay,
                      owned<GstBufferList>(gst_buffer_list_ref(clip.samples.get())), number});
    // Its thread flushes the sink first, which waits for a write that
    // does not return (a FIFO whose reader reads nothing): as a start
    // waits for the sink of the clip before, a second at most.
    replay_began_ = std::chrono::steady_clock::now();
    sd_event_source *timer = nullptr;
    if (sd_event_add_time_relative(
            event_.get(), &timer, CLOCK_MONOTONIC,
            std::chrono::duration_cast<std::chrono::microseconds>(stalled_after).count(), 0,
            on_replay_timeout, this) >= 0) {
      replay_timeout_.reset(timer);
    }
  } else {
    queue_clip(*open_, clip.samples.get(), number, true);
  }
  current_ = open_;
  events_ = std::move(events);
  sd_event_source *timeout = nullptr;
  const int r = sd_event_add_time_relative(event_.get(), &timeout, CLOCK_MONOTONIC,
                                           start_timeout_usec, 0, on_start_timeout, this);
  start_timeout_.reset(timeout);
  if (r < 0) {
    drop_current();
    return std::string("event loop: ") + g_strerror(-r);
  }
  return "";
}

// The clip played to its end: its pipeline stays open, its bus watched,
// for the idle time.
void player::keep_open() {
  start_timeout_.reset();
  replay_timeout_.reset();
  playing_ = false;
  events_ = {};
  current_.reset();
  sd_event_source *timer = nullptr;
  const int r = sd_event_add_time_relative(event_.get(), &timer, CLOCK_MONOTONIC, idle_usec_,
                                           50'000, on_idle_timeout, this);
  idle_timer_.reset(timer);
  if (r < 0) {
    let_go_idle();
  }
}

// The clip before, overtaken, still holds the sink: the start fails as one
// that waited for that sink, and the sink counts as held since then.
int player::on_replay_timeout(sd_event_source *, uint64_t, void *userdata) {
  auto &self = *static_cast<player *>(userdata);
  self.replay_timeout_.reset();
  const std::shared_ptr<playback> run = self.current_;
  if (run && !self.playing_) {
    self.finish("the audio sink takes no samples: the clip before has not let go of it within a "
                "second");
    run->abandoned_at = self.replay_began_;
  }
  return 0;
}

int player::on_idle_timeout(sd_event_source *, uint64_t, void *userdata) {
  auto &self = *static_cast<player *>(userdata);
  self.idle_timer_.reset();
  self.let_go_idle();
  return 0;
}

void player::let_go_idle() {
  if (!open_ || open_ == current_) {
    return;
  }
  idle_timer_.reset();
  unwatch();
  open_->abandoned_at = std::chrono::steady_clock::now();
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
       gst_caps_is_equal(spare_->caps.get(), current_->caps.get()))) {
    return;
  }
  sd_event_source *added = nullptr;
  if (sd_event_add_defer(event_.get(), &added, on_prepare, this) < 0) {
    return;
  }
  prepare_source_.reset(added);
  spare_caps_.reset(gst_caps_ref(current_->caps.get()));
  sd_event_source_set_priority(added, SD_EVENT_PRIORITY_IDLE);
}

int player::on_prepare(sd_event_source *, void *userdata) {
  auto &self = *static_cast<player *>(userdata);
  self.prepare_source_.reset();
  const owned<GstCaps> caps = std::move(self.spare_caps_);
  std::string error;
  self.drop_spare();
  self.spare_ = build_memory(caps.get(), self.sink_description_, error);
  if (self.spare_) {
    self.launch(self.spare_);
  }
  return 0;
}

// A spare that no start will take: its thread closes it.
void player::drop_spare() {
  if (spare_) {
    std::exchange(spare_, nullptr)->send(command::stop);
  }
}

// Plays one clip at a time through GStreamer for the service's sd-event
// loop, which never waits on a sink.  This is the loop's side of playing: a
// state machine over the current playback (begin, handle, finish) and the
// pipelines let go of (reap), in player.cpp; the pipelines it keeps for the
// next start (the open one and the spare), in player_reuse.cpp.  The
// pipelines are built in pipeline_build.h, and what the loop shares with a
// pipeline's own threads is in playback.h.
// The loop never waits on a sink: every state change of a pipeline runs
// on a thread of that pipeline's own (opening a device or a FIFO, closing a
// sink whose streaming thread sits in a write), which reports back through
// the pipeline's bus, watched by the loop through its poll descriptor.  A
// pipeline whose sink never closes is abandoned; the next start builds a
// fresh one.  A pipeline carries one format only (a file's: fdsrc into
// decodebin; a clip decoded in memory: appsrc, which may play many of one
// format, below).  Once a clip in memory plays, the next pipeline for its
// format is built while the loop is idle and kept in NULL (its sink
// closed), so that starting it again builds nothing; once its sink is open,
// the clip goes straight in if the sink takes its format as it is.
// A pipeline of a clip in memory stays open (PLAYING, its sink open) after
// its clip, for the idle time set: a start of the same format into the
// same sink hands its samples to it, from the loop when no clip plays in
// it, through its thread when one does (the flush that cuts that clip may
// wait for the sink).  A stop, another format or sink, a failure and the
// end of the idle time let it go.
#ifndef TAVRIN_CLIP_SERVICE_PLAYER_H
#define TAVRIN_CLIP_SERVICE_PLAYER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <systemd/sd-event.h>

#include "clip_cache.h"
#include "gst_owners.h"

struct player_events {
  // Once per start: an empty error once the sink has rendered the clip's
  // first samples without error, else why it cannot play.
  std::function<void(const std::string &error)> started;
  // After a start: the clip played to its end (empty error) or failed
  // midway (GStreamer's message and debug text).
  std::function<void(const std::string &error)> ended;
  // GStreamer's warnings while it starts or plays.
  std::function<void(const std::string &warning)> warned;
};

struct playback;   // one pipeline, shared with the threads that drive it
struct wake_event; // how those threads wake the loop

class player {
public:
  player(sd_event *event, std::string sink_description);
  ~player();
  player(const player &) = delete;
  player &operator=(const player &) = delete;

  // Plays the file open on `fd` (taken over) from its start.  Returns an
  // error when it fails at once; otherwise `events` reports what follows.
  std::string start(int fd, player_events events);
  // The same for samples decoded earlier (referenced, not copied).
  std::string start_decoded(const decoded_clip &clip, player_events events);
  // Stops at once: no event of that playback follows and no more of its
  // samples pass to the sink.  `closed` runs once its sink is closed, or
  // after a short wait for one that does not close.
  void stop(std::function<void()> closed = nullptr);
  bool playing() const { return playing_; }
  // Never asks the sink: computed from when the first samples were
  // rendered, and no further than what the sink has been handed.
  std::optional<long long> position_ms() const;
  // Where the last clip that played to its end ended: its length.
  std::optional<long long> ended_at_ms() const { return ended_at_ms_; }
  // Stops, and waits a moment for every pipeline to close: false when one
  // never did (its thread is left running; GStreamer must stay initialised).
  bool shut_down();

  // The sink the next start plays into (a spare made for another is not
  // used, an open one is let go).
  void set_sink(std::string description);
  // How long a pipeline stays open after its clip (0: it closes then).
  void set_idle_time(uint64_t usec);
  // Lets go of a pipeline kept open with no clip playing in it.
  void let_go_idle();

  // Why `description` cannot be the sink, or "" when it can.
  static std::string check_sink(const std::string &description);

private:
  struct closing_wait {
    player *owner;
    std::shared_ptr<playback> run;
    std::function<void()> closed;
    owned<sd_event_source> timer;
  };
  struct driver {
    std::thread thread;
    std::shared_ptr<playback> run;
  };

  static int on_bus(sd_event_source *, int, uint32_t, void *userdata);
  static int on_start_timeout(sd_event_source *, uint64_t, void *userdata);
  static int on_wake(sd_event_source *, int, uint32_t, void *userdata);
  static int on_close_timeout(sd_event_source *, uint64_t, void *userdata);
  static int on_prepare(sd_event_source *, void *userdata);
  static int on_idle_timeout(sd_event_source *, uint64_t, void *userdata);
  static int on_replay_timeout(sd_event_source *, uint64_t, void *userdata);
  void prepare_spare();
  void launch(const std::shared_ptr<playback> &run);
  void drop_spare();
  std::string begin(std::shared_ptr<playback> run, player_events events);
  void handle(GstMessage *message);
  void handle_report(const GstStructure *about);
  void handle_problem(GstMessage *message);
  std::optional<long long> end_ms() const;
  void finish(const std::string &error, const std::string &detail = "");
  // Lets go of the current playback: its thread closes it.
  std::shared_ptr<playback> drop_current();
  void unwatch();
  bool can_take(const playback &run, const decoded_clip &clip) const;
  std::string replay(const decoded_clip &clip, player_events events);
  void keep_open();
  // Why a start into the sink is refused, or "".
  std::string stalled_sink() const;
  void reap();

  owned<sd_event> event_; // released last
  std::string sink_description_;
  std::shared_ptr<wake_event> wake_;
  owned<sd_event_source> wake_source_; // released before wake_ closes its descriptor
  std::shared_ptr<playback> current_;  // the one that starts or plays
  std::shared_ptr<playback> last_;     // the latest, whose sink a new one waits for
  std::shared_ptr<playback> spare_;    // built for the next clip in memory, in NULL
  std::shared_ptr<playback> open_;     // PLAYING, for the next clip of its format
  owned<sd_event_source> idle_timer_;  // lets `open_` go when no clip plays in it
  // A clip that overtakes another in `open_` waits this long for the sink.
  owned<sd_event_source> replay_timeout_;
  std::chrono::steady_clock::time_point replay_began_{};
  uint64_t idle_usec_ = 0;
  owned<GstCaps> spare_caps_; // the format the spare is about to be built for
  owned<sd_event_source> prepare_source_;
  owned<GstBus> bus_; // the current playback's, or the one kept open
  owned<sd_event_source> bus_source_;
  owned<sd_event_source> start_timeout_;
  bool playing_ = false;
  std::optional<long long> ended_at_ms_;
  player_events events_;
  std::list<closing_wait> waits_;
  std::vector<driver> drivers_;
  bool shut_down_ = false;
};

#endif

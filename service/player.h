// Plays one clip at a time through GStreamer, inside the service's sd-event
// loop: each pipeline's bus is watched through its poll descriptor, so the
// loop sleeps while a clip plays and wakes for GStreamer's messages and for
// D-Bus calls alike.  A file is played by a pipeline built for it; a clip
// decoded in memory by a pipeline built once (appsrc into the sink), left in
// NULL between clips: elements made and linked, the sink closed.
#ifndef TAVRIN_CLIP_SERVICE_PLAYER_H
#define TAVRIN_CLIP_SERVICE_PLAYER_H

#include <functional>
#include <optional>
#include <string>

#include <gst/gst.h>
#include <systemd/sd-event.h>

#include "clip_cache.h"

struct player_events {
  // Once per start: an empty error when playback really started (the
  // pipeline reached PLAYING), else why it could not play.
  std::function<void(const std::string &error)> started;
  // After a start: the clip played to its end (empty error) or failed.
  std::function<void(const std::string &error)> ended;
};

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
  // Stops at once: when it returns, no more audio reaches the sink and no
  // event of that playback follows.
  void stop();
  bool active() const { return current_ != nullptr; }
  bool playing() const { return playing_; }
  std::optional<long long> position_ms() const;
  std::optional<long long> duration_ms() const;
  // Where the last clip that played to its end ended: its length.
  std::optional<long long> ended_at_ms() const { return ended_at_ms_; }

  // Why `description` cannot be the sink, or "" when it can.
  static std::string check_sink(const std::string &description);

private:
  static int on_bus(sd_event_source *, int, uint32_t, void *userdata);
  static int on_start_timeout(sd_event_source *, uint64_t, void *userdata);
  void handle(GstMessage *message);
  void finish(const std::string &error);
  std::string begin(player_events events);
  // A pipeline for samples in memory, built once and kept between clips.
  struct memory_path {
    GstElement *pipeline = nullptr;
    GstElement *source = nullptr; // its appsrc
    GstElement *sink = nullptr;   // the sink bin
  };
  std::string build_memory_path(memory_path &path, bool converting);
  static void drop_memory_path(memory_path &path);
  void drop_memory_paths();
  void learn_direct_caps();
  void tear_down();

  sd_event *event_;
  std::string sink_description_;
  GstElement *pipeline_ = nullptr; // the file's, while one plays
  // Through audioconvert ! audioresample, and straight into the sink for
  // the one format the sink has taken unconverted (`direct_caps_`): their
  // negotiation is most of what a start costs once the clip is in memory.
  memory_path converting_;
  memory_path direct_;
  GstCaps *direct_caps_ = nullptr;
  GstElement *current_ = nullptr; // the one that starts or plays
  GstBus *bus_ = nullptr;
  sd_event_source *bus_source_ = nullptr;
  sd_event_source *start_timeout_ = nullptr;
  int fd_ = -1;
  bool playing_ = false;
  std::optional<long long> ended_at_ms_;
  player_events events_;
};

#endif

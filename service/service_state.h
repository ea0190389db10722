// What the clip service holds while it runs, shared by its start-up
// (clip_service.cpp) and its bus object (clip_object.cpp).
#ifndef TAVRIN_CLIP_SERVICE_SERVICE_STATE_H
#define TAVRIN_CLIP_SERVICE_SERVICE_STATE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "clip_cache.h"
#include "clips.h"
#include "owners.h"
#include "player.h"
#include "service_config.h"

// What the command line chose; the configuration file adds to it.
struct options {
  clip_sources sources;
  std::optional<std::string> sink; // the file's or the default otherwise
  std::string config_file;         // none when empty
};

// Released in the reverse order: the player (answering the stops it holds)
// before the bus, the bus before the loop; the cache before GStreamer's
// deinit, which main calls once the state is gone.
struct service_state {
  owned<sd_event> event;
  owned<sd_bus> bus;
  std::vector<owned<sd_event_source>> signals;
  options command_line;
  service_config config; // as read last
  std::string sink;      // the player's
  std::vector<clip> clips;
  clip_cache decoded;                  // the short clips, ready to play
  std::string current;                 // the clip starting or playing
  owned<sd_bus_message> pending_start; // its StartPlayingClip, until it plays
  owned<sd_event_source> trim;         // gives memory back once calls pause
  std::unique_ptr<player> audio;
};

#endif

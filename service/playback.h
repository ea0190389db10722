// The boundary between the service's loop and a pipeline's own threads: the
// one record both sides of a playback share, and the only functions that
// cross between them.  The loop (player.cpp) builds a playback
// (pipeline_build.cpp), hands it to its pipeline thread and then only sends
// it commands and reads what that thread and the streaming threads have
// written here; the pipeline's side (pipeline_thread.cpp) changes its
// states, watches its sink and reports back through the pipeline's bus and
// the wake event.  Nothing else is shared.
#ifndef TAVRIN_CLIP_SERVICE_PLAYBACK_H
#define TAVRIN_CLIP_SERVICE_PLAYBACK_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "gst_owners.h"

// What the loop asks of a pipeline's thread, in order; replay: a clip into
// the pipeline kept open, cutting the one that plays in it.
enum class command { go, replay, relock_clock, stop };

struct order {
  command what;
  owned<GstBufferList> samples; // for replay
  unsigned clip = 0;            // its number
};

// Application messages the pipeline's threads post on its bus for the
// loop, each with the number of the clip it is about ("clip", a uint).
inline constexpr const char *reached_message = "tavrin-reached";     // first samples rendered
inline constexpr const char *ended_message = "tavrin-ended";         // its end of stream rendered
inline constexpr const char *no_output_message = "tavrin-no-output"; // only a fake sink
inline constexpr const char *failed_message = "tavrin-failed";       // a state change failed
inline constexpr const char *sink_held_message = "tavrin-sink-held"; // an earlier one holds it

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
  // Pipeline thread.
  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  }
};

struct playback;

// One sink element of a playback's output (a tee feeds several): what has
// reached it, kept by its streaming thread.
struct sink_watch {
  playback *run = nullptr;
  std::atomic<long> buffers{0};
  std::atomic<bool> reached{false};
};

struct playback {
  // Built by the loop, in NULL, before its thread has a command; from then
  // on the pipeline thread's (the loop reads only the sink's identity).
  owned<GstElement> pipeline;      // released by its thread once in NULL
  GstElement *sink = nullptr;      // the sink element inside the sink bin
  GstElement *output = nullptr;    // the sink bin
  GstElement *converter = nullptr; // audioconvert ! audioresample before it
  GstElement *resampler = nullptr;
  GstElement *source = nullptr;     // the appsrc of a clip in memory
  owned<GstBufferList> samples;     // a clip in memory, given to appsrc on go
  owned<GstCaps> caps;              // what the appsrc of a clip in memory gives
  std::string sink_description;     // what the sink bin was made from
  int fd = -1;                      // a file's, closed by its thread
  std::shared_ptr<playback> before; // its sink is closed before this one opens
  // The earlier playbacks into the same sink still open when this one
  // began: should one still hold the sink after the wait, this one never
  // opens it (a stalled sink holds one pipeline, not one per start).
  std::vector<std::shared_ptr<playback>> holding_sink;
  std::shared_ptr<wake_event> wake;
  std::deque<sink_watch> sinks; // one per sink element, made with the output

  // The loop's own: whether it was begun, and when it was given up.
  bool begun = false;
  std::chrono::steady_clock::time_point abandoned_at{};

  // The command queue, under `lock`: the loop sends, the thread takes, and
  // says when the pipeline is closed.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<order> commands;
  bool closed = false;

  // The loop's own: the number of the latest clip handed to the pipeline
  // (a pipeline kept open plays many; a file's plays clip 0).
  unsigned queued = 0;

  // Written by the loop, read by the streaming threads.
  std::atomic<bool> stopped{false}; // nothing more passes to the sink

  // Written by the streaming threads, read by the loop.  But for `failed`,
  // of the clip numbered `clip`, the one the sink elements are given now.
  std::atomic<unsigned> clip{0};
  std::atomic<bool> failed{false};  // an element posted an error
  std::atomic<bool> reached{false}; // by every sink element
  std::atomic<std::size_t> sinks_reached{0};
  std::atomic<long> buffers{0}; // at any sink element
  std::atomic<gint64> reached_at_us{0};
  std::atomic<GstClockTime> first_time{GST_CLOCK_TIME_NONE};
  std::atomic<GstClockTime> handed_until{GST_CLOCK_TIME_NONE};

  playback() = default;
  playback(const playback &) = delete;
  playback &operator=(const playback &) = delete;
  ~playback() {
    if (fd >= 0) { // never handed to a thread
      close(fd);
    }
  }

  // Loop to thread.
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
  // Thread to loop, through the pipeline's bus.
  void post(const char *name, unsigned about = 0) {
    gst_element_post_message(
        pipeline.get(),
        gst_message_new_application(GST_OBJECT(pipeline.get()),
                                    gst_structure_new(name, "clip", G_TYPE_UINT, about, nullptr)));
  }
};

// Hands a clip to the appsrc of `run` (its number first, then its samples
// and its end of stream) without waiting: from the loop only when no clip
// plays in the pipeline; `again` flushes what the clip before left (see
// pipeline_thread.cpp).
void queue_clip(playback &run, GstBufferList *samples, unsigned clip, bool again);

// The rest runs on the pipeline's side (pipeline_thread.cpp).

// The pipeline's own thread: waits for `run`'s first command, goes through
// every state change the commands ask for, and closes the pipeline on
// stop.  It may block for good in a sink (a FIFO nobody reads).
void drive_pipeline(const std::shared_ptr<playback> &run);

// On a sink element's own pad, a streaming thread: counts what reaches the
// sink (the userdata, a sink_watch of its playback), and drops it once the
// playback is stopped.
GstPadProbeReturn watch_sink_input(GstPad *, GstPadProbeInfo *info, gpointer sink);

// The pipeline bus's sync handler, on the posting thread: passes on only
// what the loop acts on, and marks `run` (the userdata) failed at once.
GstBusSyncReply keep_what_matters(GstBus *, GstMessage *message, gpointer run);

#endif

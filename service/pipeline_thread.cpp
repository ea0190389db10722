// The pipeline's side of a playback (see playback.h): its own thread, which
// makes every state change, and what runs on its streaming threads.  None
// of it touches the loop's state; it reports through the pipeline's bus and
// the wake event.
#include <chrono>
#include <utility>

#include <gst/app/gstappsrc.h>

#include "gst_helpers.h"
#include "playback.h"

namespace {

// How long a new start's sink waits for the one before it to close.
constexpr auto sink_close_wait = std::chrono::seconds(1);

// The event a clip in memory begins with, with its number: a pipeline kept
// open plays many, each from a flush to its end of stream.
constexpr const char *clip_begins_event = "tavrin-clip";

// A sink element has rendered a buffer without error: the next one, or the
// end of the stream, has come to its pad.  The playback has reached its
// sink once every sink element has.  Streaming thread.
void note_reached(sink_watch &sink) {
  playback &run = *sink.run;
  if (run.failed || sink.reached.exchange(true) || ++run.sinks_reached < run.sinks.size() ||
      run.reached.exchange(true)) {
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

// The sinks of a pipeline that stays open between clips never lose their
// state: a flush (each clip's start) would otherwise take the pipeline back
// through PAUSED, and its clock with it.  Once open, as autoaudiosink has
// made its child then.
void keep_sinks_playing_through_flushes(GstElement *element) {
  if (GST_IS_BIN(element)) {
    const owned<GstIterator> children(gst_bin_iterate_elements(GST_BIN(element)));
    GValue child = G_VALUE_INIT;
    while (gst_iterator_next(children.get(), &child) == GST_ITERATOR_OK) {
      keep_sinks_playing_through_flushes(GST_ELEMENT(g_value_get_object(&child)));
      g_value_reset(&child);
    }
    g_value_unset(&child);
  } else if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) &&
             g_object_class_find_property(G_OBJECT_GET_CLASS(element), "async") != nullptr) {
    g_object_set(element, "async", FALSE, nullptr);
  }
}

// A clip begins at a sink element: what is counted is its own from now on
// (the first sink element to see it starts the playback's count afresh).
void begin_clip(sink_watch &sink, unsigned clip) {
  playback &run = *sink.run;
  sink.buffers = 0;
  sink.reached = false;
  if (run.clip.exchange(clip) != clip) {
    run.buffers = 0;
    run.sinks_reached = 0;
    run.reached = false;
    run.first_time = GST_CLOCK_TIME_NONE;
    run.handed_until = GST_CLOCK_TIME_NONE;
  }
}

void note_buffer(sink_watch &sink, GstBuffer *first, GstBuffer *last) {
  playback &run = *sink.run;
  if (run.buffers++ == 0) {
    run.first_time = GST_BUFFER_PTS(first);
  }
  if (sink.buffers++ > 0) {
    note_reached(sink);
  }
  if (GST_BUFFER_PTS_IS_VALID(last) && GST_BUFFER_DURATION_IS_VALID(last)) {
    run.handed_until = GST_BUFFER_PTS(last) + GST_BUFFER_DURATION(last);
  }
}

// autoaudiosink, once open, plays into a fakesink when no output worked.
bool fell_back_to_fake_sink(GstElement *auto_sink) {
  bool fake = false;
  const owned<GstIterator> children(gst_bin_iterate_elements(GST_BIN(auto_sink)));
  GValue child = G_VALUE_INIT;
  while (!fake && gst_iterator_next(children.get(), &child) == GST_ITERATOR_OK) {
    fake = made_by(GST_ELEMENT(g_value_get_object(&child)), "fakesink");
    g_value_reset(&child);
  }
  g_value_unset(&child);
  return fake;
}

// Links a clip in memory to the sink, now open (autoaudiosink has chosen its
// output, a device has told its formats): straight in when the sink takes
// the samples as they are, which saves negotiating through two converters
// on the way to the first sample; else through them.
bool link_source(playback &run) {
  const owned<GstPad> into(gst_element_get_static_pad(run.output, "sink"));
  const owned<GstCaps> taken(gst_pad_query_caps(into.get(), run.caps.get()));
  if (gst_caps_is_empty(taken.get())) {
    return gst_element_link(run.source, run.converter);
  }
  gst_element_unlink(run.resampler, run.output);
  const owned<GstPad> out(gst_element_get_static_pad(run.source, "src"));
  return gst_pad_link_full(out.get(), into.get(), GST_PAD_LINK_CHECK_NOTHING) == GST_PAD_LINK_OK;
}

// Waits for the first command; true when it is go (and takes it), false
// for a stop, which stays queued.
bool wait_for_go(playback &run) {
  std::unique_lock<std::mutex> held(run.lock);
  run.changed.wait(held, [&] { return !run.commands.empty(); });
  const bool going = run.commands.front().what == command::go;
  if (going) {
    run.commands.pop_front();
  }
  return going;
}

// READY first: autoaudiosink chooses its output as it opens.  Then
// PLAYING, or a message that says why not.
void open_and_play(playback &run) {
  GstElement *pipeline = run.pipeline.get();
  const bool opened = gst_element_set_state(pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  if (opened && run.source != nullptr) {
    keep_sinks_playing_through_flushes(run.output);
  }
  if (opened && is_auto_sink(run.sink) && fell_back_to_fake_sink(run.sink)) {
    run.post(no_output_message);
  } else if (!opened || (run.source != nullptr && !link_source(run)) ||
             gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    run.post(failed_message);
  } else if (run.samples != nullptr) { // the clock runs from now: the first samples are due
    const owned<GstBufferList> samples = std::move(run.samples);
    queue_clip(run, samples.get(), run.queued, false);
  }
}

// Follows the commands until a stop.
void follow_commands(playback &run) {
  for (;;) {
    std::unique_lock<std::mutex> held(run.lock);
    run.changed.wait(held, [&] { return !run.commands.empty(); });
    const order next = std::move(run.commands.front());
    run.commands.pop_front();
    held.unlock();
    if (next.what == command::stop) {
      return;
    }
    if (next.what == command::replay) { // the flush may wait for a sink that writes
      queue_clip(run, next.samples.get(), next.clip, true);
      continue;
    }
    // As GStreamer's own players do: a new clock is chosen going to PLAYING.
    gst_element_set_state(run.pipeline.get(), GST_STATE_PAUSED);
    gst_element_set_state(run.pipeline.get(), GST_STATE_PLAYING);
  }
}

// In NULL the streaming threads are gone and the sink is closed; then the
// loop is told.
void close_pipeline(playback &run) {
  gst_element_set_state(run.pipeline.get(), GST_STATE_NULL);
  {
    // What is left on the bus goes: a message of ours refers to the
    // pipeline, which would never be freed (a pipeline that failed to open
    // stayed in NULL and never flushed its bus).
    const owned<GstBus> bus(gst_element_get_bus(run.pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus.get(), TRUE);
  }
  run.pipeline.reset();
  if (run.fd >= 0) {
    close(std::exchange(run.fd, -1));
  }
  {
    const std::lock_guard<std::mutex> held(run.lock);
    run.closed = true;
    run.changed.notify_all();
  }
  run.wake->wake();
}

} // namespace

// Nothing waits for a thread stuck in a sink but the process's exit.  A
// spare's thread is started with the spare and waits for its start, which
// then spares the start a thread.
void drive_pipeline(const std::shared_ptr<playback> &run) {
  const bool going = wait_for_go(*run);
  const auto deadline = std::chrono::steady_clock::now() + sink_close_wait;
  if (going && run->before) {
    run->before->wait_closed(deadline);
    run->before.reset();
  }
  bool held = false;
  for (const std::shared_ptr<playback> &earlier : run->holding_sink) {
    held = (going && !earlier->wait_closed(deadline)) || held;
  }
  run->holding_sink.clear();
  if (going && !run->stopped) {
    if (held) {
      run->post(sink_held_message);
    } else {
      open_and_play(*run);
    }
  }
  follow_commands(*run);
  close_pipeline(*run);
}

// What reaches the sink, and nothing once stopped.
GstPadProbeReturn watch_sink_input(GstPad *, GstPadProbeInfo *info, gpointer userdata) {
  auto &sink = *static_cast<sink_watch *>(userdata);
  const playback &run = *sink.run;
  const bool data = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM &
                     ~GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0;
  if (data && run.stopped) {
    return GST_PAD_PROBE_DROP;
  }
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    note_buffer(sink, buffer, buffer);
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const guint length = gst_buffer_list_length(list);
    if (length > 0) {
      note_buffer(sink, gst_buffer_list_get(list, 0), gst_buffer_list_get(list, length - 1));
    }
  } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info); event != nullptr) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && sink.buffers > 0) {
      note_reached(sink);
    } else if (const unsigned begins = clip_event_number(event)) {
      begin_clip(sink, begins);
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

// Its end of stream is an event in appsrc's queue, not appsrc's own end,
// which would refuse the next clip.  One buffer at a time, not as a list: a
// list reaches the sink's pad once, so the first buffer's render would
// show only at the end of the clip.  `again`: the pipeline has played a
// clip before; a flush ends what is left of it (in appsrc and in the sink:
// it waits for a streaming thread inside the sink), and the clip's
// timestamps count from the pipeline's running time now.
void queue_clip(playback &run, GstBufferList *samples, unsigned clip, bool again) {
  if (again) {
    gst_element_send_event(run.source, gst_event_new_flush_start());
    gst_element_send_event(run.source, gst_event_new_flush_stop(FALSE));
    const owned<GstClock> clock(gst_element_get_clock(run.pipeline.get()));
    if (clock != nullptr) {
      const GstClockTime now = gst_clock_get_time(clock.get());
      const GstClockTime base = gst_element_get_base_time(run.pipeline.get());
      const owned<GstPad> out(gst_element_get_static_pad(run.source, "src"));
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

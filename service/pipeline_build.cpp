#include "pipeline_build.h"

#include <vector>

#include "gst_helpers.h"

namespace {

// Every element of `element` that is a sink and no bin (autoaudiosink
// counts as one: its child is chosen when it opens), borrowed.
void find_sinks(GstElement *element, std::vector<GstElement *> &found) {
  if (!GST_IS_BIN(element) || is_auto_sink(element)) {
    if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK)) {
      found.push_back(element);
    }
    return;
  }
  const owned<GstIterator> children(gst_bin_iterate_elements(GST_BIN(element)));
  GValue child = G_VALUE_INIT;
  while (gst_iterator_next(children.get(), &child) == GST_ITERATOR_OK) {
    find_sinks(GST_ELEMENT(g_value_get_object(&child)), found);
    g_value_reset(&child);
  }
  g_value_unset(&child);
}

GstElement *make(const char *factory, std::string &missing) {
  GstElement *element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr && missing.empty()) {
    missing = std::string("GStreamer has no element \"") + factory + "\" (a plugin is missing)";
  }
  return element;
}

// A filesink left at its default buffering writes each buffer at once, so
// that a write that fails (a full disk, a pipe nobody reads any more) fails
// the buffer that the sink is said to have rendered.
void unbuffer_file_sink(GstElement *sink) {
  if (made_by(sink, "filesink")) {
    gint mode = 0;
    g_object_get(sink, "buffer-mode", &mode, nullptr);
    if (mode == -1) {
      gst_util_set_object_arg(G_OBJECT(sink), "buffer-mode", "unbuffered");
    }
  }
}

// The sink elements of `run`'s output (several behind a tee), found and
// each watched; false and why not when it has none or one takes no input.
// `run.sink` is the first.
bool watch_sinks(playback &run, std::string &error) {
  std::vector<GstElement *> found;
  find_sinks(run.output, found);
  if (found.empty()) {
    error = "the audio sink holds no element that plays (no sink element)";
    return false;
  }
  run.sink = found.front();
  for (GstElement *sink : found) {
    unbuffer_file_sink(sink);
    const owned<GstPad> input(gst_element_get_static_pad(sink, "sink"));
    if (input == nullptr) {
      error = "the audio sink's sink element has no sink pad";
      return false;
    }
    sink_watch &watch = run.sinks.emplace_back();
    watch.run = &run;
    gst_pad_add_probe(input.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      watch_sink_input, &watch, nullptr);
  }
  return true;
}

// audioconvert ! audioresample ! the sink bin, added to `run`'s pipeline
// and kept in `run`; false and why not when it cannot be made.
bool add_output(playback &run, const std::string &description, std::string &error) {
  GstElement *converter = make("audioconvert", error);
  GstElement *resampler = make("audioresample", error);
  GError *failure = nullptr;
  GstElement *sink = gst_parse_bin_from_description(description.c_str(), TRUE, &failure);
  const owned<GError> parse_error(failure);
  if (parse_error != nullptr && error.empty()) {
    error = error_text(parse_error.get());
  }
  for (GstElement *element : {converter, resampler, sink}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(run.pipeline.get()), element);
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
  run.sink_description = description;
  return watch_sinks(run, error);
}

// A playback of a new, empty pipeline of `name` (floating reference sunk).
std::shared_ptr<playback> new_playback(const char *name) {
  auto run = std::make_shared<playback>();
  run->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(name))));
  return run;
}

} // namespace

std::shared_ptr<playback> build_file(int fd, const std::string &sink_description,
                                     std::string &error) {
  auto run = new_playback("clip");
  run->fd = fd;
  GstElement *source = make("fdsrc", error);
  GstElement *decoder = make("decodebin", error);
  for (GstElement *element : {source, decoder}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(run->pipeline.get()), element);
    }
  }
  if (!add_output(*run, sink_description, error)) {
    return nullptr;
  }
  g_object_set(source, "fd", fd, nullptr);
  if (!gst_element_link(source, decoder)) {
    error = "the file cannot be read into the decoder";
    return nullptr;
  }
  g_signal_connect(decoder, "autoplug-continue", G_CALLBACK(decode_only_audio), nullptr);
  g_signal_connect(decoder, "pad-added", G_CALLBACK(link_audio_pad), run->converter);
  g_signal_connect(decoder, "no-more-pads", G_CALLBACK(check_audio_found), run->converter);
  return run;
}

std::shared_ptr<playback> build_memory(GstCaps *caps, const std::string &sink_description,
                                       std::string &error) {
  auto run = new_playback("memory");
  run->caps.reset(gst_caps_ref(caps));
  run->sink_description = sink_description;
  run->source = make("appsrc", error);
  if (run->source != nullptr) {
    gst_bin_add(GST_BIN(run->pipeline.get()), run->source);
  }
  if (!add_output(*run, sink_description, error)) {
    return nullptr;
  }
  // The whole clip is queued at once: it is in memory already.
  g_object_set(run->source, "format", GST_FORMAT_TIME, "max-bytes", guint64{0}, "caps", caps,
               nullptr);
  return run;
}

std::string sink_problem(const std::string &description) {
  GError *failure = nullptr;
  const owned<GstElement> sink(gst_parse_bin_from_description(description.c_str(), TRUE, &failure));
  const owned<GError> error(failure);
  if (error != nullptr || sink == nullptr) {
    return error_text(error.get());
  }
  if (const owned<GstPad> input{gst_element_get_static_pad(sink.get(), "sink")}; input == nullptr) {
    return "it takes no input (no sink pad)";
  }
  // Built as a start builds it (left in NULL: nothing is opened), so that
  // what a start would refuse never replaces a sink that works.
  const std::shared_ptr<playback> trial = new_playback("trial");
  std::string why;
  add_output(*trial, description, why);
  return why;
}

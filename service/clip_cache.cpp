#include "clip_cache.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include <gst/app/gstappsink.h>

#include "gst_helpers.h"

namespace {

// How long one clip may take to decode before it is left to the file path.
constexpr GstClockTime decode_timeout = 2 * GST_SECOND;

// Filled on the decoder's streaming thread, read once it has ended.
struct collector {
  std::mutex lock;
  GstCaps *caps = nullptr;
  GstBufferList *samples = gst_buffer_list_new();
  std::size_t bytes = 0;
  std::size_t budget = 0;
  bool unusable = false; // over budget, or its format changed midway

  collector() = default;
  collector(const collector &) = delete;
  collector &operator=(const collector &) = delete;
  ~collector() {
    if (caps != nullptr) {
      gst_caps_unref(caps);
    }
    if (samples != nullptr) {
      gst_buffer_list_unref(samples);
    }
  }
};

GstFlowReturn on_sample(GstAppSink *sink, gpointer userdata) {
  auto &into = *static_cast<collector *>(userdata);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) {
    return GST_FLOW_ERROR;
  }
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  GstCaps *caps = gst_sample_get_caps(sample);
  const std::lock_guard<std::mutex> held(into.lock);
  if (into.caps == nullptr && caps != nullptr) {
    into.caps = gst_caps_ref(caps);
  } else if (caps == nullptr || !gst_caps_is_equal(into.caps, caps)) {
    into.unusable = true;
  }
  into.bytes += buffer != nullptr ? gst_buffer_get_size(buffer) : 0;
  into.unusable = into.unusable || buffer == nullptr || into.bytes > into.budget;
  if (!into.unusable) {
    gst_buffer_list_add(into.samples, gst_buffer_ref(buffer));
  }
  gst_sample_unref(sample);
  // Ending the stream early ends a decode that is no use.
  return into.unusable ? GST_FLOW_EOS : GST_FLOW_OK;
}

// The whole of the file open on `fd` (taken over) decoded, if it ends
// cleanly within `budget` bytes of samples.  Blocks while it decodes.
std::optional<decoded_clip> decode(int fd, std::size_t budget) {
  GstElement *pipeline = gst_pipeline_new("decode");
  GstElement *source = gst_element_factory_make("fdsrc", nullptr);
  GstElement *decoder = gst_element_factory_make("decodebin", nullptr);
  GstElement *sink = gst_element_factory_make("appsink", nullptr);
  for (GstElement *element : {source, decoder, sink}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(pipeline), element);
    }
  }
  collector into;
  into.budget = budget;
  std::optional<decoded_clip> decoded;
  if (source != nullptr && decoder != nullptr && sink != nullptr &&
      gst_element_link(source, decoder)) {
    g_object_set(source, "fd", fd, nullptr);
    GstCaps *raw = gst_caps_new_empty_simple("audio/x-raw");
    g_object_set(sink, "caps", raw, "sync", FALSE, nullptr);
    gst_caps_unref(raw);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &into, nullptr);
    g_signal_connect(decoder, "pad-added", G_CALLBACK(link_audio_pad), sink);
    g_signal_connect(decoder, "no-more-pads", G_CALLBACK(check_audio_found), sink);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = nullptr;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
      end = gst_bus_timed_pop_filtered(
          bus, decode_timeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    }
    // Synchronous: the streaming threads are gone when this returns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    const std::lock_guard<std::mutex> held(into.lock);
    if (end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS && !into.unusable &&
        into.caps != nullptr && gst_buffer_list_length(into.samples) > 0) {
      decoded.emplace();
      decoded->caps = std::exchange(into.caps, nullptr);
      decoded->samples = std::exchange(into.samples, nullptr);
      decoded->bytes = into.bytes;
      gint64 duration = 0;
      if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) && duration > 0) {
        decoded->duration = static_cast<GstClockTime>(duration);
      }
    }
    if (end != nullptr) {
      gst_message_unref(end);
    }
    gst_object_unref(bus);
  }
  gst_object_unref(pipeline);
  close(fd);
  return decoded;
}

} // namespace

decoded_clip::decoded_clip(decoded_clip &&other) noexcept
    : caps(std::exchange(other.caps, nullptr)), samples(std::exchange(other.samples, nullptr)),
      bytes(other.bytes), duration(other.duration), identity(other.identity) {}

decoded_clip::~decoded_clip() {
  if (caps != nullptr) {
    gst_caps_unref(caps);
  }
  if (samples != nullptr) {
    gst_buffer_list_unref(samples);
  }
}

void clip_cache::refresh(const std::vector<clip> &clips) {
  std::map<std::string, decoded_clip, std::less<>> kept;
  std::size_t kept_bytes = 0;
  for (const clip &entry : clips) {
    auto held = held_.find(entry.name);
    if (held != held_.end() && held->second.identity == entry.identity &&
        kept.size() < cached_clips_most && kept_bytes + held->second.bytes <= cached_bytes_most) {
      kept_bytes += held->second.bytes;
      kept.emplace(entry.name, std::move(held->second));
    }
  }
  held_ = std::move(kept);
  bytes_ = kept_bytes;
  for (const clip &entry : clips) {
    if (held_.size() >= cached_clips_most || bytes_ >= cached_bytes_most) {
      break;
    }
    // A WAV file's samples take about its size decoded: one that cannot
    // fit is not decoded only to be thrown away.
    if (!entry.duration_ms || *entry.duration_ms > cached_clip_longest_ms ||
        held_.count(entry.name) != 0 ||
        static_cast<std::size_t>(entry.identity.size) > cached_bytes_most - bytes_) {
      continue;
    }
    std::string why;
    const int fd = open_clip(entry, why);
    struct stat opened {};
    if (fd < 0) {
      continue; // it fails again, and says why, when it is played
    }
    if (fstat(fd, &opened) != 0 || !(identity_of(opened) == entry.identity)) {
      close(fd);
      continue;
    }
    if (std::optional<decoded_clip> decoded = decode(fd, cached_bytes_most - bytes_)) {
      decoded->identity = entry.identity;
      bytes_ += decoded->bytes;
      held_.emplace(entry.name, std::move(*decoded));
    }
  }
}

const decoded_clip *clip_cache::find(const std::string &name, const struct stat &opened) const {
  const auto held = held_.find(name);
  return held != held_.end() && held->second.identity == identity_of(opened) ? &held->second
                                                                             : nullptr;
}

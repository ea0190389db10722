#include "clip_cache.h"

#include <unistd.h>

#include <algorithm>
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
  owned<GstCaps> caps;
  owned<GstBufferList> samples{gst_buffer_list_new()};
  std::size_t bytes = 0;
  std::size_t budget = 0;
  GstClockTime end = 0;     // of the last sample so far
  bool unusable = false;    // too long, over budget, or its format changed midway
  bool over_budget = false; // the one reason that is not the file's own
};

GstFlowReturn on_sample(GstAppSink *sink, gpointer userdata) {
  auto &into = *static_cast<collector *>(userdata);
  const owned<GstSample> sample(gst_app_sink_pull_sample(sink));
  if (sample == nullptr) {
    return GST_FLOW_ERROR;
  }
  GstBuffer *buffer = gst_sample_get_buffer(sample.get());
  GstCaps *caps = gst_sample_get_caps(sample.get());
  const std::lock_guard<std::mutex> held(into.lock);
  if (into.caps == nullptr && caps != nullptr) {
    into.caps.reset(gst_caps_ref(caps));
  } else if (caps == nullptr || !gst_caps_is_equal(into.caps.get(), caps)) {
    into.unusable = true;
  }
  into.bytes += buffer != nullptr ? gst_buffer_get_size(buffer) : 0;
  if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
    into.end = std::max(into.end, GST_BUFFER_PTS(buffer) + (GST_BUFFER_DURATION_IS_VALID(buffer)
                                                                ? GST_BUFFER_DURATION(buffer)
                                                                : 0));
  }
  into.over_budget = into.over_budget || into.bytes > into.budget;
  into.unusable = into.unusable || buffer == nullptr || into.over_budget ||
                  into.end > cached_clip_longest_ms * GST_MSECOND;
  if (!into.unusable) {
    gst_buffer_list_add(into.samples.get(), gst_buffer_ref(buffer));
  }
  // Ending the stream early ends a decode that is no use.
  return into.unusable ? GST_FLOW_EOS : GST_FLOW_OK;
}

// Why a decode gave no clip to keep.
enum class not_kept {
  the_file,      // not audio, not decodable, longer than a short clip
  circumstances, // over the budget left, or not done in time: tried again later
};

// The whole of the file open on `fd` (taken over) decoded, if it ends
// cleanly within `budget` bytes of samples; else why not in `why`.  Blocks
// while it decodes.
// Every clip is kept as 16-bit samples at its own rate and channels: the
// format of most clips and sinks already, so that a clip of any format
// starts as a WAV clip does (a sink that takes the samples as they are
// needs no converter), in half the memory of a decoder's float samples.
std::optional<decoded_clip> decode(int fd, std::size_t budget, not_kept &why) {
  why = not_kept::circumstances;
  const owned<GstElement> pipeline(gst_pipeline_new("decode"));
  GstElement *source = gst_element_factory_make("fdsrc", nullptr);
  GstElement *decoder = gst_element_factory_make("decodebin", nullptr);
  GstElement *converter = gst_element_factory_make("audioconvert", nullptr);
  GstElement *sink = gst_element_factory_make("appsink", nullptr);
  for (GstElement *element : {source, decoder, converter, sink}) {
    if (element != nullptr) {
      gst_bin_add(GST_BIN(pipeline.get()), element);
    }
  }
  collector into;
  into.budget = budget;
  std::optional<decoded_clip> decoded;
  if (source != nullptr && decoder != nullptr && converter != nullptr && sink != nullptr &&
      gst_element_link(source, decoder) && gst_element_link(converter, sink)) {
    g_object_set(source, "fd", fd, nullptr);
    const owned<GstCaps> raw(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE",
                                                 "layout", G_TYPE_STRING, "interleaved", nullptr));
    g_object_set(sink, "caps", raw.get(), "sync", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &into, nullptr);
    g_signal_connect(decoder, "autoplug-continue", G_CALLBACK(decode_only_audio), nullptr);
    g_signal_connect(decoder, "pad-added", G_CALLBACK(link_audio_pad), converter);
    g_signal_connect(decoder, "no-more-pads", G_CALLBACK(check_audio_found), converter);
    const owned<GstBus> bus(gst_element_get_bus(pipeline.get()));
    owned<GstMessage> end;
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
      end.reset(gst_bus_timed_pop_filtered(
          bus.get(), decode_timeout,
          static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    }
    // Synchronous: the streaming threads are gone when this returns.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    const std::lock_guard<std::mutex> held(into.lock);
    if (end != nullptr && GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_EOS && !into.unusable &&
        into.caps != nullptr && gst_buffer_list_length(into.samples.get()) > 0) {
      decoded.emplace();
      decoded->caps = std::move(into.caps);
      decoded->samples = std::move(into.samples);
      decoded->bytes = into.bytes;
      // From the samples themselves: a compressed stream read from a
      // descriptor only has an estimate of its length.
      decoded->duration = into.end > 0 ? into.end : GST_CLOCK_TIME_NONE;
    } else if (end != nullptr && !into.over_budget) {
      why = not_kept::the_file; // it ended, or failed, of itself
    }
  }
  close(fd);
  return decoded;
}

} // namespace

void clip_cache::refresh(std::vector<clip> &clips) {
  std::map<std::string, decoded_clip, std::less<>> kept;
  cache_budget budget;
  for (const clip &entry : clips) {
    auto held = held_.find(entry.name);
    if (held != held_.end() && held->second.identity == entry.identity &&
        budget.admits(held->second.bytes)) {
      budget.take(held->second.bytes);
      kept.emplace(entry.name, std::move(held->second));
    }
  }
  held_ = std::move(kept);
  // A file that was no short clip is not decoded again while it is unchanged.
  std::map<std::string, file_identity, std::less<>> refused;
  for (const clip &entry : clips) {
    const auto before = refused_.find(entry.name);
    if (before != refused_.end() && before->second == entry.identity) {
      refused.emplace(entry.name, entry.identity);
    }
  }
  for (clip &entry : clips) {
    if (budget.full()) {
      break;
    }
    if (held_.count(entry.name) != 0 || refused.count(entry.name) != 0 ||
        !worth_decoding(budget, entry.identity.size, entry.duration_ms)) {
      continue;
    }
    std::string why;
    struct stat opened {};
    const int fd = open_clip(entry, opened, why);
    if (fd < 0) {
      continue; // it fails again, and says why, when it is played
    }
    if (!(identity_of(opened) == entry.identity)) {
      close(fd);
      continue;
    }
    ++budget.tried;
    not_kept why_not = not_kept::circumstances;
    if (std::optional<decoded_clip> decoded = decode(fd, budget.bytes_left(), why_not)) {
      decoded->identity = entry.identity;
      budget.take(decoded->bytes);
      held_.emplace(entry.name, std::move(*decoded));
    } else if (why_not == not_kept::the_file) {
      refused.emplace(entry.name, entry.identity);
    }
  }
  refused_ = std::move(refused);
  for (clip &entry : clips) {
    const auto held = held_.find(entry.name);
    if (!entry.duration_ms && held != held_.end() &&
        GST_CLOCK_TIME_IS_VALID(held->second.duration)) {
      entry.duration_ms =
          static_cast<long long>((held->second.duration + GST_MSECOND / 2) / GST_MSECOND);
    }
  }
}

const decoded_clip *clip_cache::find(const std::string &name, const struct stat &opened) const {
  const auto held = held_.find(name);
  return held != held_.end() && held->second.identity == identity_of(opened) ? &held->second
                                                                             : nullptr;
}

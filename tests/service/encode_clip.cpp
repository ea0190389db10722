// encode-clip: writes a tone encoded by a GStreamer encoder, for the clip
// service's tests of formats other than WAV (the repository holds no audio).
//
//   encode-clip ENCODER MS CHANNELS RATE FILE
//
// ENCODER is a pipeline description such as "flacenc" or
// "vorbisenc ! oggmux"; the tone is MS milliseconds of 16-bit samples.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gst/gst.h>

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "Usage: encode-clip ENCODER MS CHANNELS RATE FILE\n");
    return 2;
  }
  gst_init(nullptr, nullptr);
  const int ms = std::atoi(argv[2]);
  const int rate = std::atoi(argv[4]);
  const std::string description = "audiotestsrc wave=sine num-buffers=" + std::to_string(ms / 10) +
                                  " samplesperbuffer=" + std::to_string(rate / 100) +
                                  " ! audio/x-raw,format=S16LE,rate=" + std::to_string(rate) +
                                  ",channels=" + argv[3] + " ! audioconvert ! " + argv[1] +
                                  " ! filesink location=" + argv[5];
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "encode-clip: %s\n", error != nullptr ? error->message : "no pipeline");
    return 1;
  }
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *end = nullptr;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    end = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  }
  const bool written = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end != nullptr) {
    gst_message_unref(end);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!written) {
    std::fprintf(stderr, "encode-clip: %s failed\n", description.c_str());
    return 1;
  }
  return 0;
}

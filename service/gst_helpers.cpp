/*
 * Steers decodebin to one audio stream, beside small checks on elements and errors.
 * decode_only_audio judges from a pad's caps whether decoding goes on, link_audio_pad joins an
 * audio pad to `downstream`, and check_audio_found reports an error if that join is absent. The
 * last two share no variable: both read the link on the "sink" pad of `downstream`.
 */
#include "gst_helpers.h"

#include <cstring>

bool made_by(GstElement *element, const char *factory_name) {
  GstElementFactory *factory = gst_element_get_factory(element);
  return factory != nullptr &&
         std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0;
}

bool is_auto_sink(GstElement *element) { return made_by(element, "autoaudiosink"); }

std::string error_text(const GError *error) {
  const char *message = error != nullptr ? error->message : nullptr;
  return message != nullptr && *message != '\0' ? message : "GStreamer gave no reason";
}

void link_audio_pad(GstElement *, GstPad *pad, gpointer downstream) {
  // A pad has no current caps before they are negotiated; the query then tells what it could
  // carry.
  owned<GstCaps> caps(gst_pad_get_current_caps(pad));
  if (caps == nullptr) {
    caps.reset(gst_pad_query_caps(pad, nullptr));
  }
  const GstStructure *format = caps != nullptr && !gst_caps_is_empty(caps.get())
                                   ? gst_caps_get_structure(caps.get(), 0)
                                   : nullptr;
  const bool audio =
      format != nullptr && g_str_has_prefix(gst_structure_get_name(format), "audio/");
  const owned<GstPad> input(gst_element_get_static_pad(GST_ELEMENT(downstream), "sink"));
  // A second audio stream finds the input taken and is left alone.
  if (audio && !gst_pad_is_linked(input.get())) {
    gst_pad_link(pad, input.get()); // refused unless downstream takes it
  }
}

gboolean decode_only_audio(GstElement *, GstPad *, GstCaps *caps, gpointer) {
  const GstStructure *format =
      caps != nullptr && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  // Missing or empty caps rule nothing out, so decoding goes on.
  if (format == nullptr || g_str_has_prefix(gst_structure_get_name(format), "audio/")) {
    return TRUE;
  }
  GList *demuxers =
      gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DEMUXER, GST_RANK_MARGINAL);
  // FALSE accepts a demuxer whose caps merely overlap these. The filter returns a new list, so
  // both are freed.
  GList *taking = gst_element_factory_list_filter(demuxers, caps, GST_PAD_SINK, FALSE);
  const bool container = taking != nullptr;
  gst_plugin_feature_list_free(taking);
  gst_plugin_feature_list_free(demuxers);
  return container ? TRUE : FALSE;
}

void check_audio_found(GstElement *decoder, gpointer downstream) {
  const owned<GstPad> input(gst_element_get_static_pad(GST_ELEMENT(downstream), "sink"));
  if (!gst_pad_is_linked(input.get())) {
    GST_ELEMENT_ERROR(decoder, STREAM, WRONG_TYPE, ("The file holds no audio stream."), (nullptr));
  }
}

// Small GStreamer helpers the player and the decoder share: owners for
// GStreamer's and GLib's references, and decodebin's pad handlers.
#ifndef TAVRIN_CLIP_SERVICE_GST_HELPERS_H
#define TAVRIN_CLIP_SERVICE_GST_HELPERS_H

#include <memory>
#include <string>

#include <gst/gst.h>

struct error_free {
  void operator()(GError *error) const { g_error_free(error); }
};
// One owner per GError: the text is read from it, never freed with it.
using owned_error = std::unique_ptr<GError, error_free>;

struct object_unref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
using owned_pad = std::unique_ptr<GstPad, object_unref>;
using owned_bus = std::unique_ptr<GstBus, object_unref>;
using owned_element = std::unique_ptr<GstElement, object_unref>;

struct message_unref {
  void operator()(GstMessage *message) const { gst_message_unref(message); }
};
using owned_message = std::unique_ptr<GstMessage, message_unref>;

// GStreamer's message in `error`, or a word that it gave none.
std::string error_text(const GError *error);

// decodebin's "pad-added" handler: its first audio stream is linked to the
// sink pad of `downstream`; other streams stay unlinked.  Runs on a
// streaming thread.
void link_audio_pad(GstElement *decoder, GstPad *pad, gpointer downstream);

// decodebin's "no-more-pads" handler: an error when no audio stream was
// linked to `downstream` (a file whose streams are all there but none is
// audio, a picture, say).
void check_audio_found(GstElement *decoder, gpointer downstream);

#endif

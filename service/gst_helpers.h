// Small GStreamer helpers the player and the decoder share: what made an
// element, GStreamer's error text, and decodebin's pad handlers.
#ifndef TAVRIN_CLIP_SERVICE_GST_HELPERS_H
#define TAVRIN_CLIP_SERVICE_GST_HELPERS_H

#include <string>

#include <gst/gst.h>

#include "gst_owners.h"

// Whether `element` was made by the factory named `factory_name`.
bool made_by(GstElement *element, const char *factory_name);
bool is_auto_sink(GstElement *element);

// GStreamer's message in `error`, or a word that it gave none.
std::string error_text(const GError *error);

// decodebin's "pad-added" handler: its first audio stream is linked to the
// sink pad of `downstream`; other streams stay unlinked.  Runs on a
// streaming thread.
void link_audio_pad(GstElement *decoder, GstPad *pad, gpointer downstream);

// decodebin's "autoplug-continue" handler: only audio, and what a demuxer
// takes apart, is decoded further; a picture or a video stream is left as
// it is (never decoded: a small picture can be gigabytes of pixels), and
// so is no audio.
gboolean decode_only_audio(GstElement *decoder, GstPad *pad, GstCaps *caps, gpointer);

// decodebin's "no-more-pads" handler: an error when no audio stream was
// linked to `downstream` (a file whose streams are all there but none is
// audio, a picture, say).
void check_audio_found(GstElement *decoder, gpointer downstream);

#endif

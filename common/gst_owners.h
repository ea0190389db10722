// The owners of owners.h for GStreamer's and GLib's references, for the
// clip service (the library and the command have no GStreamer).
#ifndef TAVRIN_COMMON_GST_OWNERS_H
#define TAVRIN_COMMON_GST_OWNERS_H

#include <gst/gst.h>

#include "owners.h"

template <> struct owner_release<GstElement> {
  void operator()(GstElement *held) const { gst_object_unref(held); }
};
template <> struct owner_release<GstPad> {
  void operator()(GstPad *held) const { gst_object_unref(held); }
};
template <> struct owner_release<GstClock> {
  void operator()(GstClock *held) const { gst_object_unref(held); }
};
template <> struct owner_release<GstBus> {
  void operator()(GstBus *held) const { gst_object_unref(held); }
};
template <> struct owner_release<GstCaps> {
  void operator()(GstCaps *held) const { gst_caps_unref(held); }
};
template <> struct owner_release<GstBufferList> {
  void operator()(GstBufferList *held) const { gst_buffer_list_unref(held); }
};
template <> struct owner_release<GstSample> {
  void operator()(GstSample *held) const { gst_sample_unref(held); }
};
template <> struct owner_release<GstMessage> {
  void operator()(GstMessage *held) const { gst_message_unref(held); }
};
template <> struct owner_release<GstIterator> {
  void operator()(GstIterator *held) const { gst_iterator_free(held); }
};
// The text is read from a GError, never freed with it.
template <> struct owner_release<GError> {
  void operator()(GError *held) const { g_error_free(held); }
};

#endif

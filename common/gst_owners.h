// The owners of owners.h for GStreamer's and GLib's references, for the
// clip service (the library and the command have no GStreamer).
#ifndef TAVRIN_COMMON_GST_OWNERS_H
#define TAVRIN_COMMON_GST_OWNERS_H

#include <gst/gst.h>

#include "owners.h"

TAVRIN_OWNER_RELEASE(GstElement, gst_object_unref);
TAVRIN_OWNER_RELEASE(GstPad, gst_object_unref);
TAVRIN_OWNER_RELEASE(GstBus, gst_object_unref);
TAVRIN_OWNER_RELEASE(GstCaps, gst_caps_unref);
TAVRIN_OWNER_RELEASE(GstBufferList, gst_buffer_list_unref);
TAVRIN_OWNER_RELEASE(GstMessage, gst_message_unref);
TAVRIN_OWNER_RELEASE(GstIterator, gst_iterator_free);
// The text is read from a GError, never freed with it.
TAVRIN_OWNER_RELEASE(GError, g_error_free);

#endif

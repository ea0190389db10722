// One owner per type for sd-bus and sd-event references, as systemd's
// _cleanup_ helpers give one release per type: `owned<sd_bus>` flushes,
// closes and drops a connection, `owned<sd_event_source>` disables and
// drops a source, on every path out of its scope.  Used by the library, the
// clip service, the test rig and the benchmark alike; the GStreamer types
// are in gst_owners.h, so that what includes this needs no GStreamer.
#ifndef TAVRIN_COMMON_OWNERS_H
#define TAVRIN_COMMON_OWNERS_H

#include <memory>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

// How a reference of T is let go: one specialisation per type, below and
// in gst_owners.h.
template <typename T> struct owner_release;

template <typename T> using owned = std::unique_ptr<T, owner_release<T>>;

// A connection is flushed before it closes: what was queued on it is sent.
template <> struct owner_release<sd_bus> {
  void operator()(sd_bus *held) const { sd_bus_flush_close_unref(held); }
};
template <> struct owner_release<sd_bus_message> {
  void operator()(sd_bus_message *held) const { sd_bus_message_unref(held); }
};
template <> struct owner_release<sd_bus_slot> {
  void operator()(sd_bus_slot *held) const { sd_bus_slot_unref(held); }
};
template <> struct owner_release<sd_event> {
  void operator()(sd_event *held) const { sd_event_unref(held); }
};
// Disabled first: its callback never runs again, even while sd-event
// still holds the source.
template <> struct owner_release<sd_event_source> {
  void operator()(sd_event_source *held) const { sd_event_source_disable_unref(held); }
};

#endif

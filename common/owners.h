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

// How a reference of T is let go; specialised once per type below.
template <typename T> struct owner_release;

template <typename T> using owned = std::unique_ptr<T, owner_release<T>>;

#define TAVRIN_OWNER_RELEASE(type, release)                                                        \
  template <> struct owner_release<type> {                                                         \
    void operator()(type *held) const { release(held); }                                           \
  }

// A connection is flushed before it closes: what was queued on it is sent.
TAVRIN_OWNER_RELEASE(sd_bus, sd_bus_flush_close_unref);
TAVRIN_OWNER_RELEASE(sd_bus_message, sd_bus_message_unref);
TAVRIN_OWNER_RELEASE(sd_bus_slot, sd_bus_slot_unref);
TAVRIN_OWNER_RELEASE(sd_event, sd_event_unref);
// Disabled first: a source may outlive its owner's reference in sd-event.
TAVRIN_OWNER_RELEASE(sd_event_source, sd_event_source_disable_unref);

#endif

/*
 * Makes one method call on the clip service by seven routes and reports the outcome as a single
 * number, so that the routes can be compared like for like. find_client picks a row of a static
 * table, the row's make builds a client, and call() then runs one of the three *_call_on helpers
 * or the library. Fresh variants connect and disconnect inside call(); kept ones connect in the
 * constructor and release in the destructor. Failures are not explained: whatever goes wrong, the
 * caller sees -1.
 */
#include "clients.h"

#include <cstdlib>
#include <cstring>

#include <dbus/dbus.h>
#include <gio/gio.h>
#include <systemd/sd-bus.h>

#include "owners.h"
#include "tavrin.h"

namespace bench {
namespace {

constexpr const char *name = "com.korvel.Tavrin";
constexpr const char *path = "/com/korvel/Tavrin";
constexpr const char *interface = "com.korvel.Tavrin";

// Decides the signature for all clients: GetMetadata is sent without arguments, and any other
// member is taken to want one string, the clip.
bool has_argument(const char *member) { return std::strcmp(member, "GetMetadata") != 0; }

// Counts bytes, not characters, so "playing a" gives 9. An empty reply gives 0, which is a
// success; -1 is kept for a missing text.
long length_of_copy(const char *text) {
  if (text == nullptr) {
    return -1;
  }
  char *copy = strdup(text); // every client hands its caller a copy
  const long length = static_cast<long>(std::strlen(copy));
  std::free(copy);
  return length;
}

class library_client final : public client {
public:
  long call(const char *member, const char *clip) override {
    // The member's text never reaches the library; it just selects which of the two functions
    // runs.
    if (!has_argument(member)) {
      char *text = tavrin_get_metadata();
      const long length = text != nullptr ? static_cast<long>(std::strlen(text)) : -1;
      std::free(text);
      return length;
    }
    char *response = nullptr;
    const int status = tavrin_play_clip(clip, &response);
    const long length =
        status >= 0 && response != nullptr ? static_cast<long>(std::strlen(response)) : -1;
    // response starts as null and is freed on failure too, since free accepts null.
    std::free(response);
    return length;
  }
};

long sd_bus_call_on(sd_bus *bus, const char *member, const char *clip) {
  // Both start out empty so that the cleanup at the end is valid on every path, a failed call
  // included.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  long length = -1;
  const int r =
      has_argument(member)
          ? sd_bus_call_method(bus, name, path, interface, member, &error, &reply, "s", clip)
          : sd_bus_call_method(bus, name, path, interface, member, &error, &reply, "");
  const char *text = nullptr;
  // The r test comes first because reply is still null after a failed call. text points into
  // reply, so it must be measured before the unref below.
  if (r >= 0 && sd_bus_message_read(reply, "s", &text) >= 0) {
    length = length_of_copy(text);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return length;
}

class sd_bus_fresh final : public client {
public:
  long call(const char *member, const char *clip) override {
    sd_bus *bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    // Takes ownership before r is checked; a failed open leaves bus null, and a null owner
    // releases nothing. The result is computed before the owner is destroyed, so flushing and
    // closing are part of what call() costs.
    const owned<sd_bus> connection(bus);
    return r < 0 ? -1 : sd_bus_call_on(bus, member, clip);
  }
};

class sd_bus_kept final : public client {
public:
  sd_bus_kept() {
    sd_bus *bus = nullptr;
    // A failed open is not reported here: bus_ stays null and every later call() returns -1, with
    // no new attempt to connect.
    sd_bus_open_system(&bus);
    bus_.reset(bus);
  }
  long call(const char *member, const char *clip) override {
    return bus_ != nullptr ? sd_bus_call_on(bus_.get(), member, clip) : -1;
  }

private:
  owned<sd_bus> bus_;
};

GDBusConnection *gdbus_connect() {
  // Connecting by address gives a private connection. g_bus_get_sync would hand out the
  // process-wide shared one, and a fresh client would then not be fresh.
  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GDBusConnection *connection =
      address == nullptr
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
  g_free(address);
  return connection;
}

long gdbus_call_on(GDBusConnection *connection, const char *member, const char *clip) {
  GVariant *reply = g_dbus_connection_call_sync(
      connection, name, path, interface, member,
      has_argument(member) ? g_variant_new("(s)", clip) : nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) {
    return -1;
  }
  const gchar *text = nullptr;
  // "&s" borrows the string from reply instead of copying it, hence no g_free and the unref only
  // after measuring.
  g_variant_get(reply, "(&s)", &text);
  const long length = length_of_copy(text);
  g_variant_unref(reply);
  return length;
}

class gdbus_fresh final : public client {
public:
  long call(const char *member, const char *clip) override {
    GDBusConnection *connection = gdbus_connect();
    if (connection == nullptr) {
      return -1;
    }
    const long length = gdbus_call_on(connection, member, clip);
    // Closes explicitly and waits for it, so the teardown is over before call() returns.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return length;
  }
};

class gdbus_kept final : public client {
public:
  gdbus_kept() : connection_(gdbus_connect()) {}
  ~gdbus_kept() override {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  long call(const char *member, const char *clip) override {
    return connection_ != nullptr ? gdbus_call_on(connection_, member, clip) : -1;
  }

private:
  GDBusConnection *connection_;
};

long libdbus_call_on(DBusConnection *connection, const char *member, const char *clip) {
  DBusMessage *message = dbus_message_new_method_call(name, path, interface, member);
  if (message == nullptr) {
    return -1;
  }
  if (has_argument(member)) {
    // libdbus wants the address of the string pointer, not the pointer itself.
    dbus_message_append_args(message, DBUS_TYPE_STRING, &clip, DBUS_TYPE_INVALID);
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, message,
                                                                 DBUS_TIMEOUT_USE_DEFAULT, &error);
  // Sending does not take over the caller's reference, so it is dropped here whether or not a
  // reply came.
  dbus_message_unref(message);
  long length = -1;
  const char *text = nullptr;
  // An error reply arrives as null with error filled in. When reply is set, error is still unset,
  // as dbus_message_get_args requires. text belongs to reply.
  if (reply != nullptr &&
      dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
    length = length_of_copy(text);
  }
  if (reply != nullptr) {
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  return length;
}

DBusConnection *libdbus_connect() {
  // Private, because libdbus forbids closing the shared connection that dbus_bus_get returns.
  DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr);
  if (connection != nullptr) {
    // Bus connections from libdbus end the process on disconnect by default; a lost bus should
    // cost a failed call, not the whole run.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
  }
  return connection;
}

class libdbus_fresh final : public client {
public:
  long call(const char *member, const char *clip) override {
    DBusConnection *connection = libdbus_connect();
    if (connection == nullptr) {
      return -1;
    }
    const long length = libdbus_call_on(connection, member, clip);
    // A private connection must be closed before its last reference goes.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return length;
  }
};

class libdbus_kept final : public client {
public:
  libdbus_kept() : connection_(libdbus_connect()) {}
  ~libdbus_kept() override {
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  long call(const char *member, const char *clip) override {
    return connection_ != nullptr ? libdbus_call_on(connection_, member, clip) : -1;
  }

private:
  DBusConnection *connection_;
};

// Gives every class the same plain function pointer type for the table. Kept clients connect in
// here, ahead of their first call.
template <typename T> std::unique_ptr<client> make() { return std::make_unique<T>(); }

} // namespace

const std::vector<client_kind> &client_kinds() {
  // Built once and never changed, so pointers from find_client stay valid. The order matters: the
  // second row is the one the others are measured against.
  static const std::vector<client_kind> kinds = {
      {"library", "libtavrin", make<library_client>},
      {"sd-bus-fresh", "sd-bus, fresh connection", make<sd_bus_fresh>},
      {"sd-bus-kept", "sd-bus, kept connection", make<sd_bus_kept>},
      {"gdbus-fresh", "GDBus, fresh connection", make<gdbus_fresh>},
      {"gdbus-kept", "GDBus, kept connection", make<gdbus_kept>},
      {"libdbus-fresh", "libdbus, fresh connection", make<libdbus_fresh>},
      {"libdbus-kept", "libdbus, kept connection", make<libdbus_kept>},
  };
  return kinds;
}

const client_kind *find_client(const std::string &wanted) {
  for (const client_kind &kind : client_kinds()) {
    if (wanted == kind.name) {
      return &kind;
    }
  }
  return nullptr;
}

} // namespace bench

// A status notifier watcher written for the window tests, with the host's
// side of the items it was given, on a connection of its own to the test
// program's private session bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/ui/control_window_fixture.h"

namespace uitest {

using namespace std::chrono_literals;

// Plays both ends a status notifier item talks to on the session bus: the watcher it registers
// with, and the host that reads its properties and calls its methods. A test calls Start, runs the
// loop until a service name lands in `registered`, then passes that name to the calling helpers.
// Those helpers share one pattern: send an asynchronous call, let a callback fill a local result
// through the user data pointer, and run the loop until it does. The interface description here
// decides which incoming calls and property reads GLib hands to the two static handlers.
inline constexpr const char* kWatcherXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'>"
    "   <arg name='service' type='s' direction='in'/>"
    "  </method>"
    "  <method name='RegisterStatusNotifierHost'>"
    "   <arg name='service' type='s' direction='in'/>"
    "  </method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    " </interface>"
    "</node>";

// A watcher of status notifier items on a connection of its own, and the
// host's side of the items it was given. Every call it makes is answered by
// this same thread's loop, so all of them are asynchronous and waited for by
// running the loop. User-interface thread.
class TestWatcher {
 public:
  // Opens a separate connection instead of the process-wide shared one, so the watcher is a bus
  // client of its own, with its own unique name. The message bus flag makes GLib do the bus's
  // opening handshake, without which no names could be owned.
  TestWatcher() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  }
  // Stop comes first because unregistering the object needs the connection still there.
  ~TestWatcher() {
    Stop();
    g_dbus_node_info_unref(node_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Takes the watcher's name; true once it is held.
  bool Start() {
    static const GDBusInterfaceVTable vtable = {
        &TestWatcher::MethodCall, &TestWatcher::GetProperty, nullptr, {}};
    // The object goes up before the name is requested, so an item that reacts to the name
    // appearing finds something to register with.
    registration_ =
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<TestWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    // The name is granted through a callback that this thread's loop delivers, so without running
    // the loop `owned_` would stay false.
    return PumpUntil([&] { return owned_; });
  }
  // Zeroed ids make a repeated Stop skip what is already released; the destructor calls it again
  // after a test has. Clearing `owned_` makes a later Start wait for the name afresh. `registered`
  // is left alone, so a test that reuses the watcher clears it itself.
  void Stop() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    owner_ = 0;
    registration_ = 0;
    owned_ = false;
    Pump(50ms);
  }

  // A method of the item that registered as `service`; true when answered.
  bool CallItem(const std::string& service, const char* method, GVariant* parameters) {
    bool answered = false;
    g_dbus_connection_call(
        connection_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer flag) {
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          *static_cast<bool*>(flag) = reply != nullptr;
          if (reply != nullptr) g_variant_unref(reply);
        },
        &answered);
    PumpUntil([&] { return answered; }, 2s);
    return answered;
  }

  // A method of any object of `service`; its reply, or null when it failed.
  GVariant* Call(const std::string& service, const char* path, const char* interface,
                 const char* method, GVariant* parameters) {
    struct Outcome {
      // Kept apart from the reply, because a failed call also has to end the wait while its reply
      // stays null.
      bool done = false;
      GVariant* reply = nullptr;
    } outcome;
    g_dbus_connection_call(
        connection_, service.c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          out->done = true;
        },
        &outcome);
    PumpUntil([&] { return outcome.done; }, 5s);
    return outcome.reply;
  }

  // A property of the item; null when it cannot be read.
  GVariant* ItemProperty(const std::string& service, const char* name) {
    struct Outcome {
      bool done = false;
      GVariant* value = nullptr;
    } outcome;
    g_dbus_connection_call(
        connection_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) {
            // Unpacking takes off the variant wrapper and gives a new reference that outlives the
            // reply: a title arriving as (<'Quietlark'>) comes out as the plain string
            // 'Quietlark'.
            g_variant_get(reply, "(v)", &out->value);
            g_variant_unref(reply);
          }
          out->done = true;
        },
        &outcome);
    PumpUntil([&] { return outcome.done; }, 5s);
    return outcome.value;
  }

  // Expects a property of string type. The marker text for an unreadable one makes a comparison
  // fail with a telling message.
  std::string StringProperty(const std::string& service, const char* name) {
    GVariant* value = ItemProperty(service, name);
    if (value == nullptr) return "<unreadable>";
    // Copied before the unref, since the characters belong to the value.
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
  }

  // Whether the bus name is held by anyone.
  bool NameHasOwner(const std::string& name) {
    struct Outcome {
      bool done = false;
      // A gboolean, not a bool, because unpacking "b" writes a whole gboolean through the pointer.
      gboolean owned = FALSE;
    } outcome;
    g_dbus_connection_call(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) {
            g_variant_get(reply, "(b)", &out->owned);
            g_variant_unref(reply);
          }
          out->done = true;
        },
        &outcome);
    PumpUntil([&] { return outcome.done; }, 5s);
    return outcome.owned != FALSE;
  }

  // Only ever appended to: a service registering twice appears twice, and one whose name leaves
  // the bus stays listed.
  std::vector<std::string> registered;  // the services, in order

 private:
  static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    // Registering a host is accepted too, but nothing is recorded for it.
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // The string is borrowed from the parameters; storing it as a std::string makes the copy
      // that outlasts this call.
      g_variant_get(parameters, "(&s)", &service);
      self->registered.emplace_back(service);
    }
    // Both declared methods return nothing, so an empty reply fits either; without it the caller
    // would wait until its timeout. This also gives up the invocation, which must not be touched
    // afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Each value must have the type the interface description declares: b, i, and as for the
  // remaining property.
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer) {
    const std::string name = property;
    // Reports a host because the test itself acts as one through the calling helpers.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Zero means nothing is registered, and likewise for `owner_`; GLib hands out nonzero ids on
  // success.
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

}  // namespace uitest

/*
 * Plays the desktop's tray on the session bus, so that tests can see an application's tray icon
 * and use its menu. The constructor starts a thread with its own GLib main loop, which connects to
 * the bus, exports the watcher object and claims the watcher's name. Applications then register
 * their items through `on_method_call`, which stores them under `mutex_` for `items`. For a stored
 * item, `menu` and `click` first read its "Menu" property and then call the object at that path
 * from the test's thread.
 */
#include "fakes/fake_tray_host.hpp"

#include <chrono>
#include <cstdlib>
#include <future>

namespace tulvik::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string text_of(GVariant* dict, const char* key, const std::string& fallback) {
  const gchar* value = nullptr;
  // "&s" lends a pointer into `dict`, which the returned string copies. A missing key or a value
  // of another type gives the fallback.
  return g_variant_lookup(dict, key, "&s", &value) ? value : fallback;
}

bool flag_of(GVariant* dict, const char* key, bool fallback) {
  gboolean value = FALSE;
  return g_variant_lookup(dict, key, "b", &value) ? value != FALSE : fallback;
}

// A dbusmenu layout node, "(ia{sv}av)".
TrayMenuNode node_of(GVariant* layout) {
  TrayMenuNode node;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand over new references to the properties and children, which are released at
  // the end.
  g_variant_get(layout, "(i@a{sv}@av)", &node.id, &properties, &children);
  node.type = text_of(properties, "type", "standard");
  node.label = text_of(properties, "label", "");
  // A dbusmenu item may leave out properties that have their default value, so a missing `enabled`
  // or `visible` means true.
  node.enabled = flag_of(properties, "enabled", true);
  node.visible = flag_of(properties, "visible", true);
  node.children_display = text_of(properties, "children-display", "");
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children come boxed as variants ("av"), so each takes two steps to reach, and both
    // references are released.
    GVariant* child = g_variant_get_variant(boxed);
    node.children.push_back(node_of(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return node;
}

}  // namespace

FakeTrayHost::FakeTrayHost() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus no thread is started, and the destructor has nothing to undo.
  if (address == nullptr) return;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> owned;
  std::future<bool> outcome = owned.get_future();
  auto serve = [this, address = std::string(address), &owned] {
    // GDBus delivers calls to the context that is the thread's default when an object is
    // registered. This must therefore come before the registration, or the calls would go to the
    // global context, which this loop does not run.
    g_main_context_push_thread_default(context_);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // A private connection, unlike the shared one from `g_bus_get_sync`, can be closed in the
    // destructor without affecting other users in the process.
    bus_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    if (bus_ == nullptr) {
      owned.set_value(false);
    } else {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
      // The object is exported before the name is requested, so an application that reacts to the
      // name's appearance finds the watcher there. GDBus keeps its own reference to the interface
      // description, so `info` can be released next.
      g_dbus_connection_register_object(bus_, kWatcherPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 result = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      // If another tray host owns the name, the reply is 3 instead of 1 and the outcome is false;
      // a failed call leaves 0, with the same result.
      owned.set_value(result == 1 /* primary owner */);
    }
    // The loop runs even after a failed connection, so that the thread ends the same way in all
    // cases: by the quit from `stop`. Calls that arrived earlier wait in the context until now.
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  };
  // The quit goes through the loop's context, so that it also ends a loop that has not started yet.
  auto stop = [this] {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  };
  thread_ = std::make_unique<ServerThread>(serve, stop);
  // `get` is reached only when the result is ready, so the constructor waits at most 20 seconds
  // here.
  ready_ = outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready && outcome.get();
}

FakeTrayHost::~FakeTrayHost() {
  if (!thread_) return;
  // The thread must end first, since its loop still uses the connection, the loop object and the
  // context released below.
  thread_.reset();
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<TrayItem> FakeTrayHost::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Runs on the loop's thread, with `self` being the host passed at registration.
void FakeTrayHost::on_method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                  gpointer self) {
  auto* host = static_cast<FakeTrayHost*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // The string is borrowed from `parameters`. From the sender ":1.42", "/org/item" gives the
    // item (":1.42", "/org/item"), while a bus name is kept with the default path
    // "/StatusNotifierItem".
    g_variant_get(parameters, "(&s)", &service);
    // An item names itself by its object path (on the caller's connection) or by a bus name.
    TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
    {
      // The item is stored before the signal goes out, so a listener that then reads the list of
      // registered items finds it.
      std::lock_guard lock(host->mutex_);
      host->items_.push_back(item);
    }
    std::string announced = item.bus_name + item.path;
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", announced.c_str()), nullptr);
  }
  // A null value is an empty reply. RegisterStatusNotifierHost gets it as well, since a call left
  // unanswered would keep its caller waiting until a timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeTrayHost::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* property, GError**, gpointer self) {
  auto* host = static_cast<FakeTrayHost*>(self);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems, as GDBus turns away reads of properties that
  // the XML does not declare. The entries have the form announced in the signal, such as
  // ":1.42/org/item".
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const TrayItem& item : host->items()) {
    g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
  }
  return g_variant_builder_end(&names);
}

// Blocks the calling thread for up to 10 seconds and returns null on an error, a timeout or a
// reply of another type. The caller owns the reply; the floating `parameters` are consumed by the
// call.
GVariant* FakeTrayHost::call(const TrayItem& item, const std::string& path, const char* interface,
                             const char* method, GVariant* parameters, const char* reply_type) const {
  return g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), path.c_str(), interface, method, parameters,
                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

std::optional<std::string> FakeTrayHost::text_property(const TrayItem& item, const std::string& name) const {
  GVariant* reply = call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // "Menu" is an object path and titles are strings, and both are read the same way. A property of
  // another type gives no value.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::optional<TrayMenuNode> FakeTrayHost::menu(const TrayItem& item) const {
  std::optional<std::string> path = text_property(item, "Menu");
  if (!path) return std::nullopt;
  // Asks for the layout from the root (id 0) to unlimited depth (-1); the empty name list requests
  // all properties.
  GVariant* reply = call(item, *path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (reply == nullptr) return std::nullopt;
  // Element 0 of the reply is the layout's revision, so the root node is element 1.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  TrayMenuNode root = node_of(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return root;
}

bool FakeTrayHost::click(const TrayItem& item, int32_t id) const {
  std::optional<std::string> path = text_property(item, "Menu");
  if (!path) return false;
  // `id` is the one that `menu` reports for the node. The integer 0 and the timestamp 0 are
  // fillers for the event's data and time. An answer shows that the item took the event, not that
  // the action behind it has finished.
  GVariant* reply = call(item, *path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tulvik::testing

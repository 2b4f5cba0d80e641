// FakeTrayHost: a stand-in for the tray of a desktop session, on the D-Bus session bus of the test. It
// owns org.kde.StatusNotifierWatcher (reporting a tray host as registered), records the items that
// register with it, and reads and drives them as a tray host does: an item's properties
// (org.kde.StatusNotifierItem), its exported menu (com.canonical.dbusmenu GetLayout) and a click on a
// menu entry (Event "clicked"). The watcher answers on a thread of its own.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/server_thread.hpp"

namespace tulvik::testing {

// A registered item: the bus name that registered it and its object path.
struct TrayItem {
  std::string bus_name;
  std::string path;
};

// One entry of an exported menu, with the properties a tray host shows.
struct TrayMenuNode {
  int32_t id = 0;
  std::string type;  // "standard" or "separator"
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string children_display;  // "submenu" for a submenu
  std::vector<TrayMenuNode> children;
};

class FakeTrayHost {
 public:
  // `ready()` is false without a session bus or when another watcher owns the name.
  FakeTrayHost();
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ready() const { return ready_; }
  std::vector<TrayItem> items() const;

  // A text property of the item ("Id", "Title", "IconName", "IconThemePath", "Status", …), or none.
  std::optional<std::string> text_property(const TrayItem& item, const std::string& name) const;
  // The root of the item's menu (its children are the menu's entries), or none.
  std::optional<TrayMenuNode> menu(const TrayItem& item) const;
  // Clicks the menu entry `id`; false when the item refused the event.
  bool click(const TrayItem& item, int32_t id) const;

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer self);
  // A method call on the item's bus name, answered with a reply of `reply_type`, or null.
  GVariant* call(const TrayItem& item, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type) const;

  bool ready_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<TrayItem> items_;
  std::unique_ptr<ServerThread> thread_;
};

}  // namespace tulvik::testing

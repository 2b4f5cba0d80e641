/*
 * Gives the host's hooks empty bodies, so callers can invoke them without a build check.
 */
#include "host/gtk/variant.hpp"

namespace tulvik::gtk {

void adjust_settings(Settings&) {}

void configure_network(WebKitWebContext*, WebKitWebsiteDataManager*) {}

void add_test_controls(GtkHost&) {}

void watch_page(const WindowSpec&, WebKitWebView*) {}

}  // namespace tulvik::gtk

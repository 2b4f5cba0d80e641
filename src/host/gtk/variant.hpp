// What differs between the product build of the host and the test build that the desktop tests run.
// The product build does nothing in any of these functions.
//
// The test build reads, at start-up:
// - TULVIK_TEST_PROXY: an http proxy URL through which the web views make every request;
// - TULVIK_TEST_CERT and TULVIK_TEST_CERT_HOSTS: a PEM certificate and the comma-separated hosts for
//   which the web views trust it;
// - TULVIK_TEST_CHAT_URL: opens a window labelled "chat" on that URL;
// - TULVIK_TEST_UNREACHABLE_RETRY_MS: the wait between the main window's loads of its web service while
//   the unreachable page shows, in milliseconds, in place of the settings' `unreachable_retry`;
// - TULVIK_TEST_UNREACHABLE_TIMEOUT_MS: how long a load of the web service may go unanswered before the
//   unreachable page shows, in milliseconds, in place of the settings' `unreachable_load_timeout`;
// - TULVIK_TEST_PAGE_TEXT: a file that, each time a page of the main window has loaded, is replaced by
//   the page's address, a line break and the text of its body;
// and shows the main window (and gives it the focus) on SIGUSR2.
#pragma once

#include <webkit2/webkit2.h>

#include "host/host.hpp"

namespace tulvik::gtk {

class GtkHost;

// Runs on the settings handed to the host, before the host is made.
void adjust_settings(Settings& settings);

void configure_network(WebKitWebContext* context, WebKitWebsiteDataManager* data);

// Runs once the configured windows exist.
void add_test_controls(GtkHost& host);

// Runs for each window once its web view exists.
void watch_page(const WindowSpec& spec, WebKitWebView* view);

}  // namespace tulvik::gtk

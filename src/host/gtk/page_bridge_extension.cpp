// The page bridge, a module that WebKit loads into each web process (see host/install_layout.hpp).
//
// It gives the top frame's page `window.webkit.messageHandlers.tulvik.postMessage(text)`, which sends the
// text to the host as a "tulvik" message of the page, and hands the host's reply, "[callback, ok, value]"
// as JSON text, to the core interface (`window.__TULVIK_INTERNALS__.answer`). Frames below the top get
// nothing. Page and host are one message apart, and no script of the host runs beside the page's.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>

namespace {

constexpr const char* kChannel = "tulvik";
constexpr const char* kStateKey = "tulvik-page-bridge";

// Run once in each new document of the top frame, with the function that sends a text to the host.
// Defines the channel and returns the function that hands an answer to the core interface.
constexpr const char* kChannelScript = R"JS((function (send) {
  var parse = JSON.parse;
  var channel = { postMessage: function (text) { send(String(text)); } };
  var handlers = {}, webkit = {};
  Object.defineProperty(handlers, 'tulvik', { value: channel });
  Object.defineProperty(webkit, 'messageHandlers', { value: handlers });
  Object.defineProperty(window, 'webkit', { value: webkit });
  return function (answer) {
    var internals = window.__TULVIK_INTERNALS__;
    if (!internals) return;
    var parts = parse(answer);
    internals.answer(parts[0], parts[1], parts[2]);
  };
}))JS";

// One page's bridge: its current document, numbered so that neither a call nor an answer crosses from
// one document to another, and that document's answer function.
struct PageState {
  uint64_t document = 0;
  JSCValue* deliver = nullptr;
};

void free_state(gpointer data) {
  auto* state = static_cast<PageState*>(data);
  if (state->deliver != nullptr) g_object_unref(state->deliver);
  delete state;
}

PageState& state_of(WebKitWebPage* page) {
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
  if (state == nullptr) {
    state = new PageState;
    g_object_set_data_full(G_OBJECT(page), kStateKey, state, free_state);
  }
  return *state;
}

// What a document's send function knows: its page, which may be gone by the time a script calls it
// (another page of the process can keep the function), and the document it was made for.
struct Sender {
  GWeakRef page;
  uint64_t document = 0;
};

void free_sender(gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  g_weak_ref_clear(&sender->page);
  delete sender;
}

// The host's reply to one call, handed to the page when it is still the document that made the call.
void on_reply(GObject* source, GAsyncResult* result, gpointer document) {
  auto* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  if (reply == nullptr) return;
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  PageState& state = state_of(page);
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) &&
      state.deliver != nullptr && state.document == reinterpret_cast<uintptr_t>(document)) {
    JSCValue* answer = jsc_value_function_call(state.deliver, G_TYPE_STRING,
                                               g_variant_get_string(parameters, nullptr), G_TYPE_NONE);
    g_object_unref(answer);
    // What the page's own answer handler threw is the page's; it must not stay on the context.
    jsc_context_clear_exception(jsc_value_get_context(state.deliver));
  }
  g_object_unref(reply);
}

// Sends a call of the page to the host, while the document that holds this function is the page's.
void send(const char* text, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&sender->page));
  if (page == nullptr) return;
  if (state_of(page).document == sender->document) {
    WebKitUserMessage* message = webkit_user_message_new(kChannel, g_variant_new_string(text));
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply,
                                         reinterpret_cast<gpointer>(static_cast<uintptr_t>(sender->document)));
  }
  g_object_unref(page);
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageState& state = state_of(page);
  ++state.document;
  if (state.deliver != nullptr) g_object_unref(state.deliver);
  state.deliver = nullptr;

  auto* owner = new Sender;
  g_weak_ref_init(&owner->page, page);
  owner->document = state.document;
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* sender = jsc_value_new_function(context, "send", G_CALLBACK(send), owner, free_sender, G_TYPE_NONE, 1,
                                            G_TYPE_STRING);
  JSCValue* setup = jsc_context_evaluate(context, kChannelScript, -1);
  if (jsc_value_is_function(setup)) {
    state.deliver = jsc_value_function_call(setup, JSC_TYPE_VALUE, sender, G_TYPE_NONE);
  }
  g_object_unref(setup);
  g_object_unref(sender);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}

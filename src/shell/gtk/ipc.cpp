// The IPC bridge: the page's window.webkit.messageHandlers.ipc.postMessage({ cmd, args })
// returns a Promise that settles with the reply of the command or of the shell's facility.
//
// The message travels as bytes only: the bridge's document-start script posts its JSON text to
// the application's own address (kMessagePath, answered in schemes.cpp), and settles with the
// answer's text. No value of the web view's engine is made or kept in this process for a
// message or its reply, so a reply may come at any time, of any size.

#include <string>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

// Runs first in every document the view loads: postMessage posts the message and resolves with
// the answer's JSON value, or rejects with an Error carrying the answer's message.
std::string bridge_script()
{
    return std::string(R"js(
(function () {
  var ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!ipc) return;
  var address = ")js") + kAppOrigin + kMessagePath + R"js(";
  // The page's own changes to fetch do not see or change the bridge's traffic.
  var send = window.fetch.bind(window);
  function settle(response) {
    return response.text().then(function (text) {
      if (!response.ok) throw new Error(text);
      return JSON.parse(text);
    });
  }
  function dropped() {
    throw new Error("The request was dropped without a reply");
  }
  Object.defineProperty(ipc, "postMessage", {
    value: function (message) {
      var body;
      try {
        body = JSON.stringify(message);
      } catch (error) {
        return Promise.reject(error instanceof Error ? error : new Error(String(error)));
      }
      // A text body keeps the request a simple one, which a page of the development server may
      // send to this address without asking first.
      return send(address, { method: "POST", body: body === undefined ? "" : body, cache: "no-store" })
        .then(settle, dropped);
    },
  });
  // The handler's script object is made on demand and may be collected, taking the override
  // with it; a hidden reference keeps this one alive for the page's life, and the page's own
  // client calls through it.
  Object.defineProperty(window, "__ambrelIpcHandler", { value: ipc });
})();
)js";
}

// The engine hands a script message to this process as a value of its own: a document that
// posts one has no bridge script (the empty document the view shows before the page), and is
// answered at once, without a look at the message.
gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer)
{
    webkit_script_message_reply_return_error_message(reply, kNoBridge);
    return TRUE;
}

struct PendingReply {
    std::function<void(Reply)> deliver;
    Reply reply;
};

gboolean deliver(gpointer data)
{
    auto* pending = static_cast<PendingReply*>(data);
    pending->deliver(std::move(pending->reply));
    return G_SOURCE_REMOVE;
}

} // namespace

void serve_message(WindowShell& shell, const std::string& json_text, const Replier& replier)
{
    nlohmann::json message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        replier(fail("The request is not a JSON object with a command name"));
        return;
    }
    CommandRequest request{message["cmd"].get<std::string>(),
                           message.contains("args") ? std::move(message["args"]) : nlohmann::json::object(),
                           replier};
    if (request.name.starts_with("shell:")) {
        serve_facility(shell, request.name, request.args, replier);
        return;
    }
    // Only the application's own page may run its commands.
    if (!shell.own_page()) {
        replier(fail(kNotOwnPage));
        return;
    }
    if (!shell.handler || !shell.handler(request))
        replier(fail(command_not_found(request.name)));
}

Replier on_main_thread(std::function<void(Reply)> deliver_reply)
{
    return [deliver_reply](Reply result) {
        // Runs at once when called on the main thread, else from the main loop.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, new PendingReply{deliver_reply, std::move(result)},
                                   [](gpointer p) { delete static_cast<PendingReply*>(p); });
    };
}

void register_ipc(WindowShell&, WebKitUserContentManager* manager)
{
    g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
    const std::string source = bridge_script();
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace ambrel::shell::gtk

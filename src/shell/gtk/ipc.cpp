// The IPC bridge: the page's window.webkit.messageHandlers.ipc.postMessage({ cmd, args })
// returns a Promise that settles with the reply of the command or of the shell's facility.

#include <memory>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

MessageReply::MessageReply(WebKitScriptMessageReply* reply, JSCContext* values)
    : reply_(webkit_script_message_reply_ref(reply)), values_(values)
{
}

MessageReply::~MessageReply()
{
    // Every call of the page settles, even one whose reply was lost on the way.
    if (!answered_)
        webkit_script_message_reply_return_error_message(reply_, "The request was dropped without a reply");
    webkit_script_message_reply_unref(reply_);
}

void MessageReply::resolve_json(const std::string& json)
{
    if (answered_)
        return;
    answered_ = true;
    // The JSON text travels to the page as one string, which the bridge script parses: passing
    // a large list as a tree of values costs the web view seconds, a string a copy. The text is
    // handed over as bytes (valid UTF-8, no NUL), which the engine takes several times faster.
    // The reply copies the value out of its context at once.
    GBytesPtr bytes(g_bytes_new(json.data(), json.size()));
    GRef<JSCValue> value = GRef<JSCValue>::adopt(jsc_value_new_string_from_bytes(values_, bytes.get()));
    webkit_script_message_reply_return_value(reply_, value.get());
}

void MessageReply::reject(const std::string& message)
{
    if (answered_)
        return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, message.c_str());
}

namespace {

// Runs first in every page: the handler's promise resolves with the reply's JSON value.
constexpr const char* kBridgeScript = R"js(
(function () {
  var ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!ipc) return;
  var post = ipc.postMessage.bind(ipc);
  Object.defineProperty(ipc, "postMessage", {
    value: function (message) {
      return post(message).then(function (text) { return JSON.parse(text); });
    },
  });
  // The handler's script object is made on demand and may be collected, taking the override
  // with it; a hidden reference keeps this one alive for the page's life.
  Object.defineProperty(window, "__ambrelIpcHandler", { value: ipc });
})();
)js";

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

void serve_message(WindowShell& shell, const std::string& json_text, std::shared_ptr<MessageReply> reply)
{
    const Replier replier = main_thread_replier(reply);
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(json_text);
    } catch (const std::exception&) {
        replier(fail("The request is not a JSON object with a command name"));
        return;
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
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

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* shell = static_cast<WindowShell*>(data);
    // The message's value and its context are the engine's: read here, and not kept. The engine
    // destroys that context once it has been idle a while, which a slow command outlasts.
    GUnique<char> json(jsc_value_to_json(value, 0));
    // The reply is released on the main thread, whichever thread lets go of it last.
    std::shared_ptr<MessageReply> held(new MessageReply(reply, shell->reply_values.get()), [](MessageReply* r) {
        g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
            delete static_cast<MessageReply*>(p);
            return G_SOURCE_REMOVE;
        }, r);
    });
    std::string text = json ? json.get() : "null";
    shell->when_ready([shell, text = std::move(text), held] { serve_message(*shell, text, held); });
    return TRUE;
}

} // namespace

Replier on_main_thread(std::function<void(Reply)> deliver_reply)
{
    return [deliver_reply](Reply result) {
        // Runs at once when called on the main thread, else from the main loop.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, new PendingReply{deliver_reply, std::move(result)},
                                   [](gpointer p) { delete static_cast<PendingReply*>(p); });
    };
}

Replier main_thread_replier(std::shared_ptr<MessageReply> reply)
{
    return on_main_thread([reply](Reply result) {
        if (result)
            reply->resolve_json(*result);
        else
            reply->reject(result.error());
    });
}

void register_ipc(WindowShell& shell, WebKitUserContentManager* manager)
{
    shell.reply_values = GRef<JSCContext>::adopt(jsc_context_new());
    g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace ambrel::shell::gtk

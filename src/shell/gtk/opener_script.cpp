// The opener's page script: a click that the page has not handled, with the primary button and
// without Meta or Alt, on a link to an http:, https:, mailto: or tel: address that would open a
// new window (target "_blank", or Ctrl or Shift held) opens it in the default application.

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

constexpr const char* kOpenerScript = R"js(
(function () {
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    while (node && !(node.tagName === 'A' && node.href)) node = node.parentElement;
    if (!node) return;
    var url;
    try { url = new URL(node.href, document.baseURI); } catch (e) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    var newWindow = node.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    event.preventDefault();
    window.webkit.messageHandlers.ipc.postMessage({ cmd: 'shell:opener.open_url', args: { url: url.href } })
      .catch(function () {});
  });
})();
)js";

} // namespace

void add_opener_script(WebKitUserContentManager* manager)
{
    WebKitUserScript* script = webkit_user_script_new(kOpenerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace ambrel::shell::gtk

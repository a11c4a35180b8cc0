// Builder::run for GTK 3 + WebKitGTK: the window "main", its web view, the event loop.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

void WindowShell::when_ready(std::function<void()> work)
{
    if (ready)
        work();
    else
        held.push_back(std::move(work));
}

void WindowShell::release_held()
{
    ready = true;
    auto pending = std::move(held);
    held.clear();
    for (auto& work : pending)
        work();
}

bool WindowShell::has(Facility facility) const
{
    for (auto f : facilities)
        if (f == facility)
            return true;
    return false;
}

bool WindowShell::own_page() const
{
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && is_own_page(uri, context.config.dev_url);
}

void run_page_script(WindowShell& shell, const std::string& script)
{
    webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

namespace {

#ifdef AMBREL_WEBDRIVER
// Test builds only: whether WebKitWebDriver started the program ("--automation").
bool automation_requested()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = all.find('\0');
    while (start != std::string::npos && start + 1 < all.size()) {
        const std::size_t end = all.find('\0', start + 1);
        if (all.compare(start + 1, end - start - 1, "--automation") == 0)
            return true;
        start = end;
    }
    return false;
}

// Test builds only: holds the setup hook back for this many milliseconds while the event loop
// runs and the page loads, so the page can send requests before the hook has returned.
unsigned setup_delay_ms()
{
    const char* value = std::getenv("AMBREL_TEST_SETUP_DELAY_MS");
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : 0;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data)
{
    return static_cast<WindowShell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Ambrel");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}
#endif

void run_setup(WindowShell& shell)
{
    if (shell.setup) {
        if (auto done = shell.setup(); !done)
            fatal_startup_error("Failed to setup app: error encountered during setup hook: " + done.error());
    }
    shell.release_held();
}

void on_destroy(GtkWidget*, gpointer)
{
    gtk_main_quit();
}

void on_view_close(WebKitWebView*, gpointer data)
{
    auto* shell = static_cast<WindowShell*>(data);
    gtk_widget_destroy(shell->window);
}

void create_window(WindowShell& shell, bool automation)
{
    const WindowConfig& config = shell.context.config.windows.front();
    shell.window_label = config.label;

    GRef<WebKitWebContext> web_context = GRef<WebKitWebContext>::adopt(webkit_web_context_new());
#ifdef AMBREL_WEBDRIVER
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), &shell);
    }
#endif
    register_schemes(shell, web_context.get());

    GRef<WebKitUserContentManager> manager = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    register_ipc(shell, manager.get());
    if (shell.has(Facility::opener))
        add_opener_script(manager.get());

    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                              "user-content-manager", manager.get(), "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // "Inspect Element" only where the page comes from the development server.
    webkit_settings_set_enable_developer_extras(settings, shell.context.config.dev_url ? TRUE : FALSE);
    // The view has no zoom key bindings of its own; none are added here.
    // The page is one flat layout whose only motion is a few small status icons. With accelerated
    // compositing each of their steps recomposites the whole window, which under software rendering
    // costs several times the repaint of the icons themselves; painted directly, a step repaints
    // only what changed, and the web process keeps far less memory.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!shell.window)
        fatal_startup_error("Failed to setup app: the window \"" + config.label + "\" could not be created");
    gtk_window_set_title(GTK_WINDOW(shell.window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(shell.window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(shell.window), config.resizable);

    const auto& icon = shell.context.default_icon_rgba;
    GRef<GdkPixbuf> pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(shell.window), pixbuf.get());

    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    g_signal_connect(shell.window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
    connect_drag_and_drop(shell);
    install_default_menu(shell);

    const std::string url = shell.context.config.dev_url ? *shell.context.config.dev_url
                                                         : std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(shell.view, url.c_str());
    gtk_widget_show_all(shell.window);
    gtk_window_present(GTK_WINDOW(shell.window));
    // The setup hook runs next, before the event loop would send the display what the window
    // asked for: the window may already be shown by then, and the focus that follows it would
    // come only after the hook, taken from whatever the user turned to meanwhile.
    gdk_display_flush(gtk_widget_get_display(shell.window));
}

} // namespace

} // namespace ambrel::shell::gtk

namespace ambrel::shell {

void Builder::run(AppContext context)
{
    using namespace gtk;
    // The program reads no command-line arguments.
    if (!gtk_init_check(nullptr, nullptr))
        fatal_startup_error("error while running the application: cannot open the display");
    if (context.config.windows.empty() || !context.assets)
        fatal_startup_error("error while running the application: the context names no window or page");

    // Lives until the process ends.
    auto* shell = new WindowShell{};
    shell->context = std::move(context);
    shell->facilities = std::move(facilities_);
    shell->handler = std::move(handler_);
    shell->setup = std::move(setup_);
    shell->scope = std::move(scope_);

    if (instance_key_ && !claim_single_instance(*shell, *instance_key_, held_elsewhere_)) {
        std::fflush(nullptr);
        _exit(0);
    }

    bool automation = false;
#ifdef AMBREL_WEBDRIVER
    automation = automation_requested();
#endif
    create_window(*shell, automation);

    unsigned delay = 0;
#ifdef AMBREL_WEBDRIVER
    delay = setup_delay_ms();
    shell->page_before_setup = delay > 0;
#endif
    if (delay == 0) {
        run_setup(*shell);
    } else {
        g_timeout_add(delay, [](gpointer data) -> gboolean {
            run_setup(*static_cast<WindowShell*>(data));
            return G_SOURCE_REMOVE;
        }, shell);
    }

    gtk_main();
    // The window is closed: nothing of the application runs at exit.
    std::fflush(nullptr);
    _exit(0);
}

} // namespace ambrel::shell

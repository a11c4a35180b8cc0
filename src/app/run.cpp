#include "app/run.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <pthread.h>

#include "app/command_table.hpp"
#include "commands/sites.hpp"
#include "db/sites.hpp"
#include "files/paths.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "state/store_lock.hpp"

namespace ambrel::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    const shell::AssetTable* assets;
    std::optional<shell::AppContext> context;
};

void* build_context_thread(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "build-context");
    try {
        job->context = shell::build_context(*job->assets);
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
shell::AppContext build_context_on_own_thread(const shell::AssetTable& assets)
{
    ContextJob job{&assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int error = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (error != 0)
        shell::fatal_startup_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    if (!job.context)
        shell::fatal_startup_error("The generated application context failed while it was being created");
    return std::move(*job.context);
}

// The sync folders of the connected sites: where the opener may open local paths.
Result<std::vector<std::filesystem::path>> sync_folders(AppState& state)
{
    auto guard = AMBREL_TRY(state.db.lock());
    auto sites = AMBREL_TRY(db::list_sites(guard.conn()));
    std::vector<std::filesystem::path> folders;
    for (const auto& site : sites)
        folders.emplace_back(site.local_root);
    return folders;
}

} // namespace

void run()
{
    // The one application state, registered by the setup hook; it lives as long as the process.
    auto state = std::make_shared<std::unique_ptr<AppState>>();

    // One process for each store, whatever the session bus says: the store's lock is taken before
    // the window or anything that cleans up after an earlier run (the setup hook, the scans), and
    // the state keeps it. A failure to take it here is the setup hook's to report.
    auto lock = std::make_shared<StoreLock>();
    bool held_elsewhere = false;
    auto data_dir = app_data_dir();
    if (data_dir) {
        if (auto taken = lock_store(*data_dir); taken && *taken)
            *lock = std::move(**taken);
        else if (taken)
            held_elsewhere = true;
    }
#ifdef AMBREL_WEBDRIVER
    // Test builds only: stops the process right after it took the store's lock, as a busy machine
    // may hold it up there, until a test lets it go on (SIGCONT).
    if (lock->fd && std::getenv("AMBREL_TEST_STOP_AFTER_LOCK"))
        ::raise(SIGSTOP);
#endif

    shell::Builder builder;
    builder.facility(shell::Facility::dialog)
        .facility(shell::Facility::opener)
        .command_handler([state](shell::CommandRequest& request) { return command_handler(**state, request); })
        .setup([state, lock]() -> Status {
            auto dir = AMBREL_TRY(app_data_dir());
            if (!lock->fd) {
                auto taken = AMBREL_TRY(lock_store(dir));
                if (!taken)
                    return fail(kAlreadyRunning);
                *lock = std::move(*taken);
            }
            *state = AMBREL_TRY(init_app_state(dir, std::move(*lock)));
            // Keychain items of sites removed just before an earlier run ended.
            (void)commands::resume_credential_removals(**state);
            return {};
        })
        .path_scope([state]() -> Result<std::vector<std::filesystem::path>> {
            if (!*state)
                return std::vector<std::filesystem::path>{};
            return sync_folders(**state);
        });

    // A second launch on the same store hands over to the first where their session bus meets,
    // and otherwise says that the first runs. While it waits for the first to appear on the bus
    // it looks at the lock again: once the first has ended, the store is this launch's to start
    // on. Without a data folder the setup hook fails anyway.
    if (data_dir) {
        std::error_code error;
        auto folder = std::filesystem::weakly_canonical(*data_dir, error);
        std::optional<shell::HeldElsewhere> elsewhere;
        if (held_elsewhere)
            elsewhere = shell::HeldElsewhere{kAlreadyRunning, [lock, dir = *data_dir] {
                                                 auto taken = lock_store(dir);
                                                 if (!taken || !*taken)
                                                     return true;
                                                 *lock = std::move(**taken);
                                                 return false;
                                             }};
        builder.single_instance(files::path_to_string(error ? *data_dir : folder), std::move(elsewhere));
    }

    builder.run(build_context_on_own_thread(shell::embedded_assets()));
}

} // namespace ambrel::app

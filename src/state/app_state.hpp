#pragma once
// AppState: the database connection behind the application's one mutex, then the HTTP client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "db/connection.hpp"
#include "files/content.hpp"
#include "models/result.hpp"
#include "state/answer_cache.hpp"
#include "state/background.hpp"
#include "state/in_flight.hpp"
#include "state/refresh_links.hpp"
#include "state/scan_index.hpp"
#include "state/store_lock.hpp"
#include "wp/http_client.hpp"

namespace ambrel {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

class DbMutex;

// Exclusive use of the connection. A guard destroyed while an exception unwinds, or one
// told so with poison(), leaves the mutex poisoned for ever.
class DbGuard {
public:
    DbGuard(DbGuard&& other) noexcept;
    DbGuard& operator=(DbGuard&&) = delete;
    DbGuard(const DbGuard&) = delete;
    ~DbGuard();

    db::Connection& conn();
    db::Connection* operator->() { return &conn(); }
    void poison();
    // Gives the lock back before the guard's end (e.g. before a network request).
    void unlock();

private:
    friend class DbMutex;
    DbGuard(DbMutex& owner, std::unique_lock<std::mutex> lock);
    DbMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

class DbMutex {
public:
    explicit DbMutex(db::Connection conn) : conn_(std::move(conn)) {}
    // Fails with "poisoned lock: another task failed inside" once a holder failed inside.
    Result<DbGuard> lock();
    bool poisoned() const;

private:
    friend class DbGuard;
    std::mutex mutex_;
    db::Connection conn_;
    std::atomic<bool> poisoned_{false};
};

struct AppState {
    // The store's lock, when start-up took it: held as long as the state, and given back after
    // the connection has closed.
    StoreLock store_lock;
    DbMutex db;
    std::unique_ptr<wp::HttpClient> http;
    // Media items whose attachment is being changed (uploaded, replaced, trashed, restored or
    // deleted for good): a second such command on one item waits for the first.
    InFlightSet pushes;
    // How long an upload whose answer was lost may still be stored by WordPress (a proxy that gave
    // up, a process killed while WordPress worked): until then it is looked for, never sent again.
    std::chrono::milliseconds lost_upload_wait = std::chrono::minutes(10);
    // Sites whose folder scan is running: a second scan of one site waits for the first.
    InFlightSet scans;
    // What each site's last scan left, for the next one to compare with. Only while holding the
    // database lock.
    ScanIndexes scan_indexes;
    // The sites (by id and sync folder) whose folder a scan went through since start-up: a
    // download first lets the scan link the files already in the folder. Only while holding the
    // database lock.
    std::set<std::pair<std::string, std::string>> scanned_folders;
    // What each site's last refresh read of its rows, for the next one while the store is
    // unchanged since. Only while holding the database lock.
    RefreshLinks refresh_links;
    // What the last refresh of each site never listed whole could read of it, for the uploads it
    // holds back. Only while holding the database lock.
    ShortListings short_listings;
    // The text of recent media list answers, while the store's change counter holds.
    AnswerCache answers;
    // When this process began to use the store, on the clock file times come from: when it took
    // the store's lock, or else when its state began to be built. The application's temporary
    // files older than this belong to no run still going; one made since (by this process's start,
    // or by a process that shares the store without the lock) is never taken for a killed run's.
    std::int64_t started_ns = files::file_clock_now_ns();
    // Clean-up the window does not wait for (a removed site's keychain item).
    Background background;
};

// The application data folder: $XDG_DATA_HOME (default ~/.local/share) + app.ambrel.companion.
// Fails with "unknown path" when no home folder is known.
Result<std::filesystem::path> app_data_dir();

// The start-up hook: creates the data folder, opens "ambrel.sqlite3" in it, runs the schema,
// migrations and data migration, builds the HTTP client and forms the state, which keeps `lock`.
// The application takes the store's lock (lock_store) before it; tools and tests that share a
// store with a process of their own pass none.
Result<std::unique_ptr<AppState>> init_app_state(const std::filesystem::path& data_dir, StoreLock lock = {});

} // namespace ambrel

#include "state/app_state.hpp"

#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "db/media.hpp"
#include "db/schema.hpp"
#include "files/io_error.hpp"

namespace ambrel {

namespace {

constexpr const char* kAppIdentifier = "app.ambrel.companion";
constexpr const char* kDatabaseFile = "ambrel.sqlite3";

std::optional<std::filesystem::path> home_dir()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home);
    // No HOME: the password database's entry of the current user.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

} // namespace

// ---- DbGuard ----

DbGuard::DbGuard(DbMutex& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions())
{
}

DbGuard::DbGuard(DbGuard&& other) noexcept
    : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_)
{
}

DbGuard::~DbGuard()
{
    // A holder that is unwinding failed while holding the lock: what it left may be half done.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true);
}

db::Connection& DbGuard::conn() { return owner_->conn_; }

void DbGuard::poison()
{
    if (owner_ != nullptr)
        owner_->poisoned_.store(true);
}

void DbGuard::unlock()
{
    if (lock_.owns_lock())
        lock_.unlock();
}

// ---- DbMutex ----

Result<DbGuard> DbMutex::lock()
{
    if (poisoned_.load())
        return fail(kPoisonedLock);
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) // the previous holder failed while this caller waited
        return fail(kPoisonedLock);
    return DbGuard(*this, std::move(lock));
}

bool DbMutex::poisoned() const { return poisoned_.load(); }

// ---- Start-up ----

Result<std::filesystem::path> app_data_dir()
{
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const auto home = home_dir();
        if (!home)
            return fail("unknown path");
        base = *home / ".local" / "share";
    }
    return base / kAppIdentifier;
}

Result<std::unique_ptr<AppState>> init_app_state(const std::filesystem::path& data_dir, StoreLock lock)
{
    const std::int64_t started_ns = lock.fd ? lock.taken_ns : files::file_clock_now_ns();
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec); // new folders get 0777 before the umask
    if (ec)
        return fail(files::os_error_text(ec));

    // On any failure below, the connection closes as it goes out of scope.
    auto conn = AMBREL_TRY(db::Connection::open(data_dir / kDatabaseFile));
    AMBREL_TRY(db::migrate(conn));
    // No page holds a change counter of this process yet: the removals kept for pages that did
    // are no longer needed (a page asking with an older counter is answered the whole list).
    AMBREL_TRY(db::forget_media_removals(conn));
    auto http = AMBREL_TRY(wp::HttpClient::create());
    auto state = std::unique_ptr<AppState>(new AppState{std::move(lock), DbMutex(std::move(conn)), std::move(http)});
    state->started_ns = started_ns;
    return state;
}

} // namespace ambrel

#include "credentials/keychain.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "credentials/glib_handles.hpp"

namespace ambrel::credentials {

namespace {

constexpr const char* kPrefix = "Credential store error: ";

// Items are addressed by these two attributes alone, so any Secret Service client that
// knows them finds the same item.
const SecretSchema* schema()
{
    static const SecretSchema kSchema = {
        "app.ambrel.companion.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

// A cancellable that a watcher thread cancels once the time limit has passed.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), limit_(limit), watcher_([this] { watch(); })
    {
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }

    GCancellable* cancellable() const { return cancellable_.get(); }
    bool expired() const { return expired_.load(); }
    std::chrono::milliseconds limit() const { return limit_; }

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, limit_, [this] { return finished_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_.get());
        }
    }

    glib::Ref<GCancellable> cancellable_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::atomic<bool> expired_{false};
    std::thread watcher_;
};

std::string store_error(std::string_view detail)
{
    return kPrefix + std::string(detail);
}

std::string failure_text(const Deadline& deadline, const glib::Error& error)
{
    if (deadline.expired()) {
        return store_error("the Secret Service did not answer within " +
                           std::to_string(deadline.limit().count()) + " ms");
    }
    return store_error(error ? error->message : "the Secret Service failed without a reason");
}

// The item's address: service and account, checked before anything is sent. D-Bus carries
// only valid UTF-8, and a NUL would cut the account short and name another site's item.
Result<glib::HashTable> address(const std::string& account)
{
    if (account.find('\0') != std::string::npos || !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
        return fail(store_error("the account name is not valid UTF-8 text"));
    glib::HashTable attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), g_strdup(kService));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), g_strdup(account.c_str()));
    return attributes;
}

// Whether the bytes are UTF-8 text. A NUL is a character like any other here (the password
// was saved with it), so each run between NULs is checked on its own.
bool is_utf8_text(const std::string& text)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = text.find('\0', start);
        const std::size_t end = nul == std::string::npos ? text.size() : nul;
        if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr))
            return false;
        if (nul == std::string::npos)
            return true;
        start = nul + 1;
    }
}

Result<glib::Ref<SecretService>> connect(const Deadline& deadline)
{
    glib::Error error;
    glib::Ref<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), glib::out(error)));
    if (!service)
        return fail(failure_text(deadline, error));
    return service;
}

} // namespace

std::string account_for(const std::string& site_id, const std::string& username)
{
    return site_id + ":" + username;
}

Status save(const std::string& site_id, const std::string& username, const std::string& password,
            std::chrono::milliseconds time_limit)
{
    const std::string account = account_for(site_id, username);
    glib::HashTable attributes = AMBREL_TRY(address(account));
    Deadline deadline(time_limit);
    glib::Ref<SecretService> service = AMBREL_TRY(connect(deadline));

    // A locked keyring is reported, not unlocked: an unlock prompt that nobody answers can
    // outlast any cancellation.
    glib::Error error;
    glib::Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), glib::out(error)));
    if (error)
        return fail(failure_text(deadline, error));
    if (!collection)
        return fail(store_error("the keyring has no default collection to keep the password in"));
    if (secret_collection_get_locked(collection.get()))
        return fail(store_error("the keyring is locked"));

    glib::Value value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    const std::string label = "Ambrel password for " + account;
    gboolean stored = secret_service_store_sync(service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), deadline.cancellable(),
                                                glib::out(error));
    if (!stored)
        return fail(failure_text(deadline, error));
    return {};
}

Result<std::string> load(const std::string& site_id, const std::string& username, std::chrono::milliseconds time_limit)
{
    glib::HashTable attributes = AMBREL_TRY(address(account_for(site_id, username)));
    Deadline deadline(time_limit);
    glib::Ref<SecretService> service = AMBREL_TRY(connect(deadline));

    // No unlocking here either (see save): a locked item is found and reported as locked.
    glib::Error error;
    glib::ObjectList items(secret_service_search_sync(service.get(), schema(), attributes.get(),
                                                      SECRET_SEARCH_LOAD_SECRETS, deadline.cancellable(),
                                                      glib::out(error)));
    if (error)
        return fail(failure_text(deadline, error));
    if (!items)
        return fail(store_error(kNoMatch));

    // A locked item is there but unreadable: that is a failure of the store, not "no item".
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item))
        return fail(store_error("the keyring holding the password is locked"));
    glib::Value value(secret_item_get_secret(item));
    if (!value)
        return fail(store_error("the password could not be read from the keyring"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string password(bytes ? bytes : "", length);
    if (!is_utf8_text(password))
        return fail(store_error("Password data is not valid UTF-8"));
    return password;
}

Status check_account(const std::string& site_id, const std::string& username)
{
    AMBREL_TRY(address(account_for(site_id, username)));
    return {};
}

Status remove(const std::string& site_id, const std::string& username, std::chrono::milliseconds time_limit)
{
    glib::HashTable attributes = AMBREL_TRY(address(account_for(site_id, username)));
    Deadline deadline(time_limit);
    glib::Ref<SecretService> service = AMBREL_TRY(connect(deadline));

    // Locked items are found too (nothing is unlocked here, see save), so that one the
    // deletion cannot reach is reported instead of passing for gone.
    glib::Error error;
    glib::ObjectList items(secret_service_search_sync(service.get(), schema(), attributes.get(), SECRET_SEARCH_ALL,
                                                      deadline.cancellable(), glib::out(error)));
    if (error)
        return fail(failure_text(deadline, error));
    for (GList* entry = items.get(); entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item))
            return fail(store_error("the keyring holding the password is locked"));
        if (!secret_item_delete_sync(item, deadline.cancellable(), glib::out(error)))
            return fail(failure_text(deadline, error));
    }
    return {};
}

} // namespace ambrel::credentials

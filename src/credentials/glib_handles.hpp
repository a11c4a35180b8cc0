#pragma once
// Owning handles for the GLib and libsecret objects the keychain code meets: a unique_ptr with
// the right release function for each, and an out-pointer that adopts a GError.
// Included only by the libsecret backend's source files.

#include <libsecret/secret.h>

#include <memory>

namespace ambrel::credentials::glib {

struct ObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, SecretValueUnref>;

// A list of GObjects, each released with the list.
struct ObjectListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

// Hands a GError** to a C call and adopts what it stores: call(..., out(error)).
class ErrorOut {
public:
    explicit ErrorOut(Error& target) : target_(target) {}
    ~ErrorOut() { target_.reset(raw_); }
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    operator GError**() { return &raw_; }

private:
    Error& target_;
    GError* raw_ = nullptr;
};

inline ErrorOut out(Error& target)
{
    return ErrorOut(target);
}

} // namespace ambrel::credentials::glib

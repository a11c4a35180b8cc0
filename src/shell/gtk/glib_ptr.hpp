#pragma once
// Owning pointers for GLib memory and GObjects, so no code frees or unrefs by hand.

#include <memory>
#include <utility>

#include <glib-object.h>

namespace ambrel::shell::gtk {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
template <class T>
using GUnique = std::unique_ptr<T, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct GStrvDeleter {
    void operator()(char** v) const { g_strfreev(v); }
};
using GStrv = std::unique_ptr<char*, GStrvDeleter>;

// An owned reference to a GObject (or anything with a ref and unref function).
template <class T>
class GRef {
public:
    GRef() = default;
    static GRef adopt(T* p) { return GRef(p); }
    static GRef ref(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    GRef(const GRef& other) : p_(other.p_ ? static_cast<T*>(g_object_ref(other.p_)) : nullptr) {}
    GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GRef& operator=(GRef other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    ~GRef()
    {
        if (p_)
            g_object_unref(p_);
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit GRef(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// Collects a GError** out-parameter.
class GErrorOut {
public:
    operator GError**() { return &error_; }
    ~GErrorOut()
    {
        if (error_)
            g_error_free(error_);
    }
    explicit operator bool() const { return error_ != nullptr; }
    const char* message() const { return error_ ? error_->message : ""; }

private:
    GError* error_ = nullptr;
};

} // namespace ambrel::shell::gtk

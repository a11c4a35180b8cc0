/*
 * Computes SHA-256 hashes of byte streams and files with OpenSSL, and reads modification times. A
 * file is opened once, its metadata taken from that descriptor, and its bytes fed chunk by chunk
 * into the same stream class that serves other callers. Setup trouble in the stream stays silent
 * until finish, which is where it is reported.
 */
#include "files/content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "files/unique_fd.hpp"
#include "models/ids.hpp"

namespace ambrel::files {

namespace {

constexpr std::size_t kMaxChunk = 1 << 20;
constexpr std::size_t kMinChunk = 4096;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The SHA-256 implementation, fetched once from the default provider.
const EVP_MD* sha256_method()
{
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return method;
}

} // namespace

struct Sha256Stream::Context {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> md{EVP_MD_CTX_new()};
    bool started = false;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>())
{
    // A constructor has no result to return, so a failed allocation or initialisation is kept in
    // this flag for finish to report.
    context_->started = context_->md && EVP_DigestInit_ex2(context_->md.get(), sha256_method(), nullptr) == 1;
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Context.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes)
{
    if (context_ && context_->started && !bytes.empty())
        EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size());
}

Result<std::string> Sha256Stream::finish()
{
    if (!context_ || !context_->started)
        return fail("SHA-256 digest could not be started");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool finished = EVP_DigestFinal_ex(context_->md.get(), digest, &length) == 1;
    // Released before the outcome is checked, so the stream is spent either way: a second finish
    // fails and a later update does nothing.
    context_.reset();
    if (!finished)
        return fail("SHA-256 digest could not be finished");

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256:";
    // For SHA-256 this is 7 + 2 * 32 = 71 characters. Each byte gives its high half first, so 0xAF
    // becomes "af".
    text.reserve(7 + 2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

Result<std::string> sha256_file(const std::filesystem::path& path)
{
    auto hashed = AMBREL_TRY(sha256_file_and_stat(path));
    // A member of a local is not moved on return by itself; without the move the string would be
    // copied.
    return std::move(hashed.hash);
}

Result<HashedFile> sha256_file_and_stat(const std::filesystem::path& path)
{
    // c_str() ends at the first NUL, so such a path would open a different file.
    AMBREL_TRY(check_no_nul(path));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(os_error_text(errno));

    // A buffer as large as the file (plus one byte to see its end), at most 1 MiB.
    HashedFile hashed;
    std::size_t chunk = kMaxChunk;
    struct stat info;
    // Asking the descriptor, not the path, ties the metadata to the very file being read, even if
    // the path is replaced meanwhile. A failure here is not fatal: info stays empty and the chunk
    // stays at its maximum.
    if (::fstat(fd.get(), &info) == 0) {
        hashed.info = info;
        if (S_ISREG(info.st_mode)) {
            // An empty file gets 4096 bytes, one of 10000 bytes gets 10001, and one of 5 MiB gets
            // 1 MiB.
            chunk = std::clamp(static_cast<std::size_t>(info.st_size) + 1, kMinChunk, kMaxChunk);
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk);

    Sha256Stream digest;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.get(), chunk);
        if (n < 0) {
            // A signal arrived before anything was read, so the same read is tried again.
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        if (n == 0)
            break;
        digest.update({reinterpret_cast<const char*>(buffer.get()), static_cast<std::size_t>(n)});
    }
    hashed.hash = AMBREL_TRY(digest.finish());
    return hashed;
}

std::optional<std::string> modified_at(const std::filesystem::path& path)
{
    if (!check_no_nul(path))
        return std::nullopt;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // tv_sec is already the whole second at or before the time: the fraction is dropped.
    return models::format_utc(std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec)));
}

} // namespace ambrel::files

/*
 * Writes, copies and places files through a temporary file that takes its final name only at the
 * end. WholeFileWriter::create() opens the temporary file, bytes arrive through write() or
 * straight into fd(), and a commit flushes, closes, renames and then flushes the folder, in that
 * order. The pending_ flag means the writer still owes its temporary file a rename or a removal,
 * and discard() acts on it when a commit step fails or the writer is destroyed. The copy functions
 * at the end fill such a writer from a source file and commit it.
 */
#include "files/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "files/rename.hpp"

namespace ambrel::files {

namespace fs = std::filesystem;

namespace {

// Bounds the retries in create() when a generated name already exists.
constexpr int kCreateAttempts = 16;
constexpr std::string_view kTempPrefix = ".ambrel-";
constexpr std::string_view kTempSuffix = ".part";
// Each byte becomes two hex digits, so a temporary name is 8 + 16 + 5 = 29 characters long;
// is_whole_file_temp_name() relies on the same constants.
constexpr std::size_t kTempRandomBytes = 8;
constexpr std::size_t kCopyChunk = 1 << 20;
// How many written bytes may wait in memory before their write-back to disk is started.
constexpr std::uint64_t kWriteBackWindow = 8 << 20;

// Keeps the low 8 bits of each draw and writes them as two digits, high half first: 0xA7 gives
// "a7". The digits must stay lower case, because is_whole_file_temp_name() accepts no others.
std::string random_hex(std::size_t bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned value = random() & 0xFF;
        text += kHex[value >> 4];
        text += kHex[value & 0x0F];
    }
    return text;
}

Status copy_with_read_write(int from, int to)
{
    // The buffer is left uninitialised, since only the n bytes that read() filled are ever written
    // out.
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyChunk);
    for (;;) {
        ssize_t n = ::read(from, buffer.get(), kCopyChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(os_error_text(errno));
        if (n == 0)
            return {};
        std::size_t done = 0;
        // write() may take fewer bytes than offered, so the rest is offered again from where it
        // stopped; moving on to the next read early would lose bytes.
        while (done < static_cast<std::size_t>(n)) {
            ssize_t written = ::write(to, buffer.get() + done, static_cast<std::size_t>(n) - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return fail(os_error_text(errno));
            done += static_cast<std::size_t>(written);
        }
    }
}

// Copies in the kernel where it can, otherwise through a buffer.
Status copy_contents(int from, int to)
{
    // The buffered fallback is taken only while nothing has been copied. Once a part has gone
    // through, the same error codes are reported as failures.
    bool copied_any = false;
    for (;;) {
        // Null offsets make the kernel use and advance both descriptors' own positions, so each
        // call goes on where the last one ended. One call asks for at most 64 MiB; a result of 0
        // means the end of the source.
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk * 64, 0);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (n == 0)
            return {};
        if (errno == EINTR)
            continue;
        if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return copy_with_read_write(from, to);
        return fail(os_error_text(errno));
    }
}

} // namespace

WholeFileWriter::WholeFileWriter(fs::path destination, fs::path temp_path, UniqueFd fd)
    : destination_(std::move(destination)), temp_path_(std::move(temp_path)), fd_(std::move(fd))
{
}

// Takes over the duty to remove the temporary file: the source's pending_ becomes false, so its
// destructor leaves alone the file that now belongs to the new writer.
WholeFileWriter::WholeFileWriter(WholeFileWriter&& other) noexcept
    : destination_(std::move(other.destination_)), temp_path_(std::move(other.temp_path_)),
      fd_(std::move(other.fd_)), pending_(std::exchange(other.pending_, false)), flushed_(other.flushed_),
      written_(other.written_), written_back_(other.written_back_)
{
}

WholeFileWriter::~WholeFileWriter()
{
    discard();
}

// Does nothing once pending_ is false, so it may run again from the destructor after a failed
// commit has already called it, and it cannot touch a file that was renamed into place.
void WholeFileWriter::discard()
{
    if (!pending_)
        return;
    pending_ = false;
    fd_.reset();
    ::unlink(temp_path_.c_str());
}

fs::path temporary_name_beside(const fs::path& destination)
{
    return destination.parent_path() /
           (std::string(kTempPrefix) + random_hex(kTempRandomBytes) + std::string(kTempSuffix));
}

// Tries fresh random names until one is free. O_EXCL makes open() fail with EEXIST rather than
// open a file that is already there; any other error ends the search at once. Mode 0666 is
// narrowed by the process's umask. The destination itself is not looked at here.
Result<WholeFileWriter> WholeFileWriter::create(const fs::path& destination)
{
    AMBREL_TRY(check_no_nul(destination));
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        fs::path temp = temporary_name_beside(destination);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return WholeFileWriter(destination, std::move(temp), UniqueFd(fd));
        if (errno != EEXIST)
            return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

Status WholeFileWriter::write(const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    // Goes on after short and interrupted writes until the whole buffer is taken. After a failure,
    // the bytes already accepted stay in the temporary file and are counted in written_.
    while (size > 0) {
        ssize_t written = ::write(fd_.get(), bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return fail(os_error_text(errno));
        bytes += written;
        size -= static_cast<std::size_t>(written);
        written_ += static_cast<std::uint64_t>(written);
    }
    // New bytes undo an earlier flush(), so the next one must call fsync again.
    flushed_ = false;
    if (written_ - written_back_ >= kWriteBackWindow) {
        // Only a hint to start writing: the flush before the rename is what makes it durable.
        (void)::sync_file_range(fd_.get(), static_cast<off_t>(written_back_),
                                static_cast<off_t>(written_ - written_back_), SYNC_FILE_RANGE_WRITE);
        written_back_ = written_;
    }
    return {};
}

Status WholeFileWriter::flush()
{
    // A writer that was moved from, committed or discarded has nothing to flush and answers with
    // EBADF.
    if (!pending_ || !fd_)
        return fail(os_error_text(EBADF));
    if (!flushed_ && ::fsync(fd_.get()) != 0)
        return fail(os_error_text(errno));
    flushed_ = true;
    return {};
}

Status WholeFileWriter::flush_together(std::span<WholeFileWriter* const> writers)
{
    // Devices whose syncfs succeeded. A device is left out when its syncfs fails, so its files
    // fall through to their own fsync in the second loop.
    std::vector<dev_t> flushed_devices;
    for (WholeFileWriter* writer : writers) {
        if (writer->flushed_)
            continue;
        struct stat info;
        if (!writer->pending_ || !writer->fd_ || ::fstat(writer->fd_.get(), &info) != 0)
            continue; // flush() below reports it
        if (std::ranges::find(flushed_devices, info.st_dev) != flushed_devices.end())
            continue;
        if (::syncfs(writer->fd_.get()) != 0)
            continue;
        flushed_devices.push_back(info.st_dev);
    }
    for (WholeFileWriter* writer : writers) {
        struct stat info;
        // The file system was flushed as a whole, so flush() can skip the fsync for this file. It
        // still runs, to report a writer that is no longer usable.
        if (!writer->flushed_ && writer->fd_ && ::fstat(writer->fd_.get(), &info) == 0 &&
            std::ranges::find(flushed_devices, info.st_dev) != flushed_devices.end())
            writer->flushed_ = true;
        AMBREL_TRY(writer->flush());
    }
    return {};
}

Status WholeFileWriter::flush_and_close()
{
    if (auto flushed = flush(); !flushed) {
        discard();
        return flushed;
    }
    // close() can report a late write error, so its result counts as a failure of the commit. The
    // errno is saved first because discard() makes system calls that may overwrite it.
    if (fd_.close() != 0) {
        int error = errno;
        discard();
        return fail(os_error_text(error));
    }
    return {};
}

Status WholeFileWriter::rename_into_place()
{
    AMBREL_TRY(flush_and_close());
    if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) {
        int error = errno;
        discard();
        return fail(os_error_text(error));
    }
    // The temporary name is gone now. Clearing the flag keeps the destructor from unlinking that
    // path.
    pending_ = false;
    return {};
}

bool is_whole_file_temp_name(std::string_view name)
{
    // The length is checked first, so the prefix and suffix cannot overlap and the digits cut out
    // below are exactly 16 characters.
    if (name.size() != kTempPrefix.size() + 2 * kTempRandomBytes + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
        !name.ends_with(kTempSuffix))
        return false;
    const std::string_view digits = name.substr(kTempPrefix.size(), 2 * kTempRandomBytes);
    return std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// When only the folder flush fails, the new file already stands at the destination even though an
// error is returned.
Status WholeFileWriter::commit()
{
    AMBREL_TRY(rename_into_place());
    return flush_folder(destination_.parent_path());
}

Result<bool> WholeFileWriter::commit_no_replace()
{
    AMBREL_TRY(flush_and_close());
    auto placed = rename_no_replace(temp_path_, destination_);
    // Covers both a failed rename and a taken name (false); either way the temporary file is
    // removed before the answer is passed on.
    if (!placed || !*placed) {
        discard();
        return placed;
    }
    pending_ = false;
    AMBREL_TRY(flush_folder(destination_.parent_path()));
    return true;
}

Status flush_folder(const fs::path& folder)
{
    // A bare file name such as "photo.jpg" has an empty parent path, which stands for the current
    // folder.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return fail(os_error_text(errno));
    return {};
}

namespace {

// A writer holding a whole copy of the source's bytes and permission bits, not yet committed.
Result<WholeFileWriter> copied_writer(const fs::path& source, const fs::path& target)
{
    AMBREL_TRY(check_no_nul(source));
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from)
        return fail(os_error_text(errno));
    struct stat info;
    // The type is read from the open descriptor, not from the path, so it describes the very file
    // whose bytes are copied.
    if (::fstat(from.get(), &info) != 0)
        return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return fail("the source path is neither a regular file nor a symlink to a regular file");
    WholeFileWriter writer = AMBREL_TRY(WholeFileWriter::create(target));
    // From here on an early return destroys the writer, which removes the partial copy.
    AMBREL_TRY(copy_contents(from.get(), writer.fd()));
    // Set after the bytes are in, because writing to a file can clear its set-user-ID and
    // set-group-ID bits. This also replaces the mode that the umask narrowed in create().
    if (::fchmod(writer.fd(), info.st_mode & 07777) != 0)
        return fail(os_error_text(errno));
    return writer;
}

} // namespace

Status copy_file_whole(const fs::path& source, const fs::path& target)
{
    WholeFileWriter writer = AMBREL_TRY(copied_writer(source, target));
    return writer.commit();
}

// The target name is tested only at the commit, so a taken name is found after the source has been
// copied in full to the temporary file.
Result<bool> copy_file_whole_no_replace(const fs::path& source, const fs::path& target)
{
    WholeFileWriter writer = AMBREL_TRY(copied_writer(source, target));
    return writer.commit_no_replace();
}

} // namespace ambrel::files

#pragma once
// Writing a file whole: the bytes go to a hidden temporary file in the destination's own
// folder, which is flushed to disk and then renamed into place, and the folder is flushed after
// the rename; so after a crash the destination holds the old file or the whole new one, never
// an empty or partial one. A writer that is dropped without commit() removes its temporary
// file, so no half-written file ever lies at a final path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "files/unique_fd.hpp"
#include "models/result.hpp"

namespace ambrel::files {

class WholeFileWriter {
public:
    // Creates ".ambrel-{random}.part" beside the destination (the folder must exist).
    static Result<WholeFileWriter> create(const std::filesystem::path& destination);

    WholeFileWriter(WholeFileWriter&& other) noexcept;
    WholeFileWriter& operator=(WholeFileWriter&&) = delete;
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;
    ~WholeFileWriter();

    Status write(const void* data, std::size_t size);
    Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
    // The open temporary file, for callers that write or copy into it directly.
    int fd() const { return fd_.get(); }
    const std::filesystem::path& temp_path() const { return temp_path_; }
    const std::filesystem::path& destination() const { return destination_; }

    // Bytes written through write().
    std::uint64_t size() const { return written_; }

    // Flushes the temporary file's bytes to disk, once (rename_into_place() does it when it
    // was not done).
    Status flush();

    // Flushes and closes the temporary file and renames it to the destination, replacing what
    // lies there. The folder is left to flush_folder(): a caller placing several files in one
    // folder flushes it once. On failure the temporary file is removed and the destination is
    // untouched.
    Status rename_into_place();

    // rename_into_place(), then flush_folder() of the destination's folder.
    Status commit();
    // The same for a new file at a free name: answers false, the temporary file removed and
    // nothing replaced, when something lies at the destination by now.
    Result<bool> commit_no_replace();

    // Flushes the temporary files of several writers with one flush of each file system they
    // lie on (syncfs) instead of one disk flush per file; file by file where that fails.
    static Status flush_together(std::span<WholeFileWriter* const> writers);

private:
    WholeFileWriter(std::filesystem::path destination, std::filesystem::path temp_path, UniqueFd fd);
    void discard();
    Status flush_and_close();

    std::filesystem::path destination_;
    std::filesystem::path temp_path_;
    UniqueFd fd_;
    bool pending_ = true;
    bool flushed_ = false;
    // Bytes written, and how far the disk was asked to write them back: a large file is
    // written back while it arrives, so the flush at the end has little left to wait for.
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0;
};

// A fresh temporary name beside the destination, ".ambrel-{16 hex digits}.part", for files that
// wait in the destination's folder before they are renamed into place.
std::filesystem::path temporary_name_beside(const std::filesystem::path& destination);

// Whether a file name is one of the temporary names above, ".ambrel-{16 hex digits}.part". No file
// is ever placed under such a name (the free-name searches pass over it), so a stale one found
// in a sync folder was left by the application.
bool is_whole_file_temp_name(std::string_view name);

// Flushes a folder's entries (names created, renamed or removed in it) to disk.
Status flush_folder(const std::filesystem::path& folder);

// Copies the source's bytes and permission bits to the target through a WholeFileWriter:
// the target appears only complete.
Status copy_file_whole(const std::filesystem::path& source, const std::filesystem::path& target);
// The same for a target that must be free: false, nothing written, when something lies there.
Result<bool> copy_file_whole_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace ambrel::files

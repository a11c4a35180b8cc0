#pragma once
// Writing a file whole: the bytes go to a hidden temporary file in the destination's own
// folder, which is renamed into place only once complete. A writer that is dropped without
// commit() removes its temporary file, so no half-written file ever lies at a final path.

#include <cstddef>
#include <filesystem>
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

    // Closes the temporary file and renames it to the destination, replacing what lies
    // there. On failure the temporary file is removed and the destination is untouched.
    Status commit();

private:
    WholeFileWriter(std::filesystem::path destination, std::filesystem::path temp_path, UniqueFd fd);
    void discard();

    std::filesystem::path destination_;
    std::filesystem::path temp_path_;
    UniqueFd fd_;
    bool pending_ = true;
};

// Whether a file name is one of the temporary names above, ".ambrel-{16 hex digits}.part".
bool is_whole_file_temp_name(std::string_view name);

// Copies the source's bytes and permission bits to the target through a WholeFileWriter:
// the target appears only complete.
Status copy_file_whole(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace ambrel::files

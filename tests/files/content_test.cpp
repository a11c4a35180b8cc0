// Content hashes and modification times.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "files/content.hpp"
#include "files/io_error.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Hashes the whole buffer in one EVP_Digest call, so its result owes nothing to how sha256_file
// cuts a file into reads.
std::string one_shot_sha256(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text = "sha256:";
    // Holds two hex digits and the NUL that snprintf adds. The digest bytes are unsigned, so 0x0A
    // prints as "0a" and no byte grows beyond two digits.
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Sha256File, KnownDigests)
{
    test::TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    EXPECT_EQ(sha256_file(dir / "empty"),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_file(dir / "abc"),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, FilesAcrossChunkBoundaries)
{
    test::TempDir dir;
    // Sizes around the read chunk: the digest must not depend on how the file is cut.
    for (std::size_t size : {std::size_t{4095}, std::size_t{65536}, std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
        std::string bytes(size, '\0');
        // The pattern repeats after 1792 bytes, which divides no power of two, so neighbouring
        // chunks of such a size differ and swapping them would change the digest. Byte 7, for
        // example, is 7 * 131 + 1 = 918, kept as 150.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        write_file(dir / "big", bytes);
        auto hash = sha256_file(dir / "big");
        ASSERT_TRUE(hash) << hash.error();
        EXPECT_EQ(*hash, one_shot_sha256(bytes)) << "size " << size;
        // 7 characters of "sha256:" and 64 hex digits for the 32 digest bytes.
        EXPECT_EQ(hash->size(), 71u);
    }
}

TEST(Sha256File, FailuresCarryTheSystemText)
{
    test::TempDir dir;
    EXPECT_EQ(sha256_file(dir / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(sha256_file(dir.path()).error(), "Is a directory (os error 21)");
    write_file(dir / "a", "x");
    // The s literal keeps the embedded NUL. Passed on as a C string, the path would end at "a", an
    // existing file, and hash without any error.
    EXPECT_EQ(sha256_file((dir / "a").string() + "\0/b"s).error(), kNulInPath);
}

TEST(ModifiedAt, DropsTheFractionOfASecond)
{
    test::TempDir dir;
    write_file(dir / "a.jpg", "x");
    // 2024-03-05T10:04:05.999Z
    struct timespec times[2] = {{1709633045, 999'000'000}, {1709633045, 999'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.jpg").c_str(), times, 0), 0);
    EXPECT_EQ(modified_at(dir / "a.jpg"), "2024-03-05T10:04:05Z");

    fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
    // The link itself was made just now, so the 2024 time can only come from the file it points
    // to.
    EXPECT_EQ(modified_at(dir / "link.jpg"), "2024-03-05T10:04:05Z");
    EXPECT_EQ(modified_at(dir / "missing.jpg"), std::nullopt);
}

} // namespace
} // namespace ambrel::files

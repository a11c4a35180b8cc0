// The multipart form of a local file: name, media type, header text and read failures.

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "wp/file_form.hpp"

namespace ambrel::wp {
namespace {

using testing::Scratch;

// Checks how a path on disk becomes the file part of a multipart form. Most tests write a file
// through a Scratch, pass its path to file_form and compare the name, media type, size, headers or
// error text that comes back. Escaping is also checked on escape_form_file_name alone, so a wrong
// header can be traced either to the escaping or to how part_headers puts the lines together.
TEST(FileForm, NameAndMediaTypeFromThePath)
{
    Scratch scratch;
    struct Case { std::string name; std::string file_name; std::string type; };
    const Case cases[] = {
        {"photo.JPG", "photo.JPG", "image/jpeg"},
        {"photo.jpg", "photo.jpg", "image/jpeg"},
        {"image.png", "image.png", "image/png"},
        {"image.WebP", "image.WebP", "image/webp"},
        {"README", "README", "application/octet-stream"},
        {".profile", ".profile", "application/octet-stream"},
        {"..hidden.png", "..hidden.png", "image/png"},
        {"archive.tar.gz", "archive.tar.gz", "application/x-gzip"},
        {"trailing.", "trailing.", "application/octet-stream"},
        {"unknown.xyz", "unknown.xyz", "application/octet-stream"},
        {"caf\xC3\xA9.pdf", "caf\xC3\xA9.pdf", "application/pdf"},
        {"bad\xFFname.png", "upload.bin", "image/png"},
        {"bad.\xFFpng", "upload.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // The content is five bytes long, which the size check relies on. A name that is not valid
        // UTF-8 is replaced by upload.bin, but the type still follows the path's own extension:
        // "bad\xFFname.png" stays image/png, while "bad.\xFFpng" has the bad byte in the extension
        // itself and falls back to application/octet-stream.
        auto form = file_form(scratch.write(c.name, "bytes"));
        ASSERT_TRUE(form) << c.name << ": " << form.error();
        EXPECT_EQ(form->file_name, c.file_name) << c.name;
        EXPECT_EQ(form->media_type, c.type) << c.name;
        EXPECT_EQ(form->size, 5u);
    }
}

TEST(FileForm, FileNameEscaping)
{
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"say \"hi\".jpg", "say \\\"hi\\\".jpg"},
        {"back\\slash.jpg", "back\\\\slash.jpg"},
        {"two\r\nlines.jpg", "two%0D%0Alines.jpg"},
        {"x\"\r\nContent-Type: text/html\r\n\r\n", "x\\\"%0D%0AContent-Type: text/html%0D%0A%0D%0A"},
    };
    // Quotes and backslashes gain a backslash, while CR and LF become %0D and %0A, so the result
    // never holds a raw line end.
    for (const auto& c : cases)
        EXPECT_EQ(escape_form_file_name(c.in), c.out);
}

TEST(FileForm, PartHeadersCannotBeSplitByTheName)
{
    Scratch scratch;
    auto form = file_form(scratch.write("evil\"\r\nX-Injected: 1.jpg", "data"));
    ASSERT_TRUE(form) << form.error();
    // The only line ends expected are the two that close the headers; the CR LF inside the name
    // must not add a third.
    EXPECT_EQ(form->part_headers(),
              "Content-Disposition: form-data; name=\"file\"; filename=\"evil\\\"%0D%0AX-Injected: 1.jpg\"\r\n"
              "Content-Type: image/jpeg\r\n");
}

TEST(FileForm, EmptyFileIsAnEmptyPart)
{
    Scratch scratch;
    auto form = file_form(scratch.write("empty.txt", ""));
    ASSERT_TRUE(form) << form.error();
    // A file without content is a success of size 0, and its type comes from the name.
    EXPECT_EQ(form->size, 0u);
    EXPECT_EQ(form->media_type, "text/plain");
}

TEST(FileForm, UnreadablePathsFailWithTheSystemText)
{
    Scratch scratch;
    // The texts carry Linux errno numbers, so they hold only on a platform with the same values
    // and wording.
    EXPECT_EQ(file_form(scratch.root() / "missing.jpg").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(file_form(scratch.root()).error(), "Is a directory (os error 21)");
    // The path goes through a regular file as if it were a directory.
    EXPECT_EQ(file_form(scratch.write("plain", "x") / "below").error(), "Not a directory (os error 20)");
}

} // namespace
} // namespace ambrel::wp

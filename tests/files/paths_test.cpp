// Names and paths of the sync folder: placement, the "Trash" test, relative paths, path texts,
// numbered names and which files the scan takes.

#include <gtest/gtest.h>

#include <fstream>

#include "files/paths.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The last name that remains decides. An empty component or a "." at the end is passed over, so
// "2024/05/." gives "05". A final ".." or a name made only of white space gives "media-file"
// instead of falling back to the folder before it.
TEST(FilenameFromRelativePath, TakesTheLastNameOrFallsBack)
{
    struct Case {
        std::string relative;
        std::string name;
    };
    // White space here includes the Unicode kinds (U+00A0, U+3000, U+2003), but not the zero-width
    // U+200B, which stands as a name. Spaces around a real name are kept. The last row needs its
    // `s` suffix: without it the string would end at the NUL and the case would only test
    // "2024/evil.php".
    const Case cases[] = {
        {"2024/05/photo.jpg", "photo.jpg"},
        {"/photo.jpg", "photo.jpg"},
        {"///photo.jpg", "photo.jpg"},
        {"2024/05/", "05"},
        {"2024/05/.", "05"},
        {"2024/..", "media-file"},
        {"..", "media-file"},
        {"", "media-file"},
        {"/", "media-file"},
        {"   ", "media-file"},
        {"2024/ \t", "media-file"},
        {"2024/\u00A0\u3000\u2003", "media-file"},
        {"\u200B", "\u200B"},
        {" my photo .jpg ", " my photo .jpg "},
        {"../../etc/passwd", "passwd"},
        // A NUL would cut the name short at the file system: it is replaced, never kept.
        {"2024/evil.php\0.jpg"s, "evil.php_.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filename_from_relative_path(c.relative), c.name) << "relative path: " << c.relative;
}

// Only the last name of the relative path is joined to the folder, so neither subfolders nor ".."
// steps can lead out of it.
TEST(MediaLocalPath, StaysDirectlyInTheFolder)
{
    EXPECT_EQ(media_local_path("/Users/u/Site", "../../etc/passwd"), fs::path("/Users/u/Site/passwd"));
    EXPECT_EQ(media_local_path("/Users/u/Site", "2024/05/photo.jpg"), fs::path("/Users/u/Site/photo.jpg"));
    EXPECT_EQ(trash_media_local_path("/Users/u/Site", "2024/05/photo.jpg"), fs::path("/Users/u/Site/Trash/photo.jpg"));
    // The fallback name is chosen before joining; a plain join of ".." would name the site folder
    // itself.
    EXPECT_EQ(trash_media_local_path("/Users/u/Site", ".."), fs::path("/Users/u/Site/Trash/media-file"));
}

TEST(IsInTrash, ComparesWholeComponents)
{
    struct Case {
        std::string root;
        std::string path;
        bool inside;
    };
    // "Trash" must be the first component below the root, in exactly this case, and the folder
    // itself counts as inside. "/S/Trash2" and "/S-old" would pass a plain text prefix test, while
    // doubled slashes and "." must make no difference.
    const Case cases[] = {
        {"/S", "/S/Trash/photo.jpg", true},
        {"/S", "/S/Trash", true},
        {"/S/", "/S//Trash/./a.jpg", true},
        {"/S", "/S/Trash/sub/a.jpg", true},
        {"/S", "/S/Trash2/a.jpg", false},
        {"/S", "/S/a.jpg", false},
        {"/S", "/S-old/Trash/a.jpg", false},
        {"/S", "/S/trash/a.jpg", false},
        {"/S", "/S/sub/Trash/a.jpg", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_in_trash(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST(RelativeUploadPath, StripsTheFolderComponentByComponent)
{
    struct Case {
        std::string root;
        std::string path;
        std::optional<std::string> relative;
    };
    // The root itself gives an empty text, whereas a path outside gives nullopt, so callers must
    // keep the two apart. The \xff byte comes back as U+FFFD: the result is text for display or
    // sending, and no longer names that file on disk.
    const Case cases[] = {
        {"/S", "/S/a.jpg", "a.jpg"},
        {"/S", "/S/sub/deeper/a.jpg", "sub/deeper/a.jpg"},
        {"/S/", "/S//sub/./a.jpg", "sub/a.jpg"},
        {"/S", "/S", ""},
        {"/S", "/S-old/a.jpg", std::nullopt},
        {"/S", "/T/a.jpg", std::nullopt},
        {"/S", "/S/bad\xff.jpg", "bad\xEF\xBF\xBD.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relative_upload_path(c.root, c.path), c.relative) << c.root << " " << c.path;
}

TEST(PathToString, ReplacesEachInvalidSequence)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Literals such as "a\xFF" "b" are split because a hex escape takes every hex digit that
    // follows, and "b" is one. The last row is four bytes that would encode a value above
    // U+10FFFF.
    const Case cases[] = {
        {"/S/caf\xC3\xA9.jpg", "/S/caf\xC3\xA9.jpg"},
        {"/S/\xF0\x9F\x93\xB7.png", "/S/\xF0\x9F\x93\xB7.png"},
        {"a\xFF" "b", "a" + replacement + "b"},
        // A truncated three-byte sequence is one replacement, then the next byte stands.
        {"a\xE2\x82" "b", "a" + replacement + "b"},
        // Surrogates and over-long forms are invalid byte by byte.
        {"\xED\xA0\x80", replacement + replacement + replacement},
        {"\xC0\xAF", replacement + replacement},
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_to_string(c.bytes), c.text);
        // Text comes back unchanged exactly when the bytes are valid, so one table checks both
        // functions.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

TEST(NumberedPath, PutsTheNumberBeforeTheLastExtension)
{
    struct Case {
        std::string desired;
        unsigned n;
        std::string numbered;
    };
    // A leading dot starts no extension, so ".hidden" takes its number at the end. A stem with
    // invalid bytes becomes "media-file", and an invalid extension is dropped.
    const Case cases[] = {
        {"/S/photo.jpg", 1, "/S/photo-1.jpg"},
        {"/S/archive.tar.gz", 12, "/S/archive.tar-12.gz"},
        {"/S/README", 1, "/S/README-1"},
        {"/S/.hidden", 3, "/S/.hidden-3"},
        {"/S/Trash/a.jpg", 999, "/S/Trash/a-999.jpg"},
        {"/S/bad\xff.jpg", 1, "/S/media-file-1.jpg"},
        {"/S/photo.\xff", 1, "/S/photo-1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numbered_path(c.desired, c.n), fs::path(c.numbered)) << c.desired;
}

// Names longer than a file name may be (255 bytes) are cut in the stem, at a character boundary,
// and keep their extension; so are the numbered names made from them.
TEST(FitFileName, ShortensLongNamesKeepingTheExtensionAndWholeCharacters)
{
    const std::string e_acute = "\u00E9"; // two bytes
    struct Case {
        const char* what;
        std::string name;
        std::string fitted;
    };
    // The ".jpg" leaves 251 of the 255 bytes for the stem: 125 two-byte characters fill 250,
    // giving a name of 254 bytes. An extension of 301 bytes leaves no room for a stem, so that
    // name is cut at its end like one without an extension.
    const Case cases[] = {
        {"fits", std::string(251, 'a') + ".jpg", std::string(251, 'a') + ".jpg"},
        {"ascii", std::string(300, 'a') + ".jpg", std::string(251, 'a') + ".jpg"},
        // 251 bytes of two-byte characters would end inside one: the last whole one is kept.
        {"two-byte characters", [&] { std::string n; for (int i = 0; i < 150; ++i) n += e_acute; return n + ".jpg"; }(),
         [&] { std::string n; for (int i = 0; i < 125; ++i) n += e_acute; return n + ".jpg"; }()},
        {"no extension", std::string(300, 'b'), std::string(255, 'b')},
        {"an extension too long to keep", "a." + std::string(300, 'x'), "a." + std::string(253, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fit_file_name(c.name), c.fitted);
        // The folders in front don't count towards the limit; only the last name is fitted.
        EXPECT_EQ(filename_from_relative_path("2026/12/" + c.name), c.fitted);
    }

    // This name is already exactly 255 bytes. Adding "-12" takes three from the stem: 248 + 3 + 4
    // = 255.
    const fs::path longest = "/S/" + std::string(251, 'a') + ".jpg";
    EXPECT_EQ(numbered_path(longest, 12), fs::path("/S/" + std::string(248, 'a') + "-12.jpg"));
    EXPECT_EQ(numbered_path("/S/photo.jpg", 12), fs::path("/S/photo-12.jpg"));
}

TEST(IsMediaCandidate, TakesVisibleRegularFilesOfAnyKind)
{
    test::TempDir dir;
    for (const char* name : {"photo.jpg", "notes.txt", "README", "thumbs.db", "Thumbs.db", ".DS_Store"})
        std::ofstream(dir / name) << "x";
    fs::create_directory(dir / "folder.jpg");
    fs::create_symlink(dir / "photo.jpg", dir / "link.jpg");
    // A symlink can be created without its target, which gives a link that leads nowhere.
    fs::create_symlink(dir / "missing.jpg", dir / "dangling.jpg");

    struct Case {
        std::string name;
        bool candidate;
    };
    // Links are judged by what they lead to, and a folder is refused despite its ".jpg" name.
    // "Thumbs.db" is left out by its exact spelling, so "thumbs.db" is still taken.
    const Case cases[] = {
        {"photo.jpg", true},   {"notes.txt", true},     {"README", true},        {"thumbs.db", true},
        {"link.jpg", true},    {"Thumbs.db", false},    {".DS_Store", false},    {"folder.jpg", false},
        {"dangling.jpg", false}, {"missing.jpg", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_media_candidate(dir / c.name), c.candidate) << c.name;
}

TEST(SameFile, NeedsBothToExist)
{
    test::TempDir dir;
    std::ofstream(dir / "a.jpg") << "x";
    fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
    EXPECT_TRUE(same_file(dir / "a.jpg", dir / "." / "a.jpg"));
    EXPECT_TRUE(same_file(dir / "a.jpg", dir / "link.jpg"));
    // Equal path texts aren't enough: identity is that of an existing file, so a missing file
    // isn't even the same as itself.
    EXPECT_FALSE(same_file(dir / "b.jpg", dir / "b.jpg"));
    EXPECT_FALSE(same_file(dir / "a.jpg", dir / "b.jpg"));
}

} // namespace
} // namespace ambrel::files

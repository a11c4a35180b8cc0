// Preparing a replacement file: the extension rule as a table, real conversions checked by
// decoding what was written, the decoder's limit, and placing a replacement at a local path.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/image_convert.hpp"
#include "commands/replacement.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrel::commands;

// A file that cannot be opened reads as an empty string rather than an error, so comparing two
// reads proves something only when the file is known to exist.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the next line of a test can already read it. A failed open goes unreported.
void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A flat-coloured image (JPEG keeps flat colour almost exactly), optionally with alpha.
DecodedImage flat_image(std::uint32_t size, int channels, std::vector<std::uint8_t> colour)
{
    DecodedImage image;
    image.width = image.height = size;
    image.channels = channels;
    // `colour` must hold one byte per channel, because it is appended whole for each pixel: size 8
    // with 3 channels gives 8 * 8 * 3 = 192 bytes.
    for (std::uint32_t i = 0; i < size * size; ++i)
        image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    return image;
}

// A gradient, so lossless formats have something to preserve.
DecodedImage gradient_rgb(std::uint32_t width, std::uint32_t height)
{
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    // Pixels go in row by row, three bytes each. The casts would wrap above 255, but at the 37 x
    // 23 size used below the largest values are 36 * 7 = 252 and 22 * 5 = 110.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            image.pixels.insert(image.pixels.end(), {std::uint8_t(x * 7), std::uint8_t(y * 5), std::uint8_t(x ^ y)});
    return image;
}

// Points TMPDIR at a private folder, so that a test can count the temporary files the code under
// test leaves behind. The environment belongs to the whole process, so the old value has to be put
// back after each test.
class Replacement : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder must exist before temp_files() runs, since directory_iterator throws on a
        // missing one.
        fs::create_directories(tmp_);
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv below. nullopt records that the variable was unset, which differs from being
        // empty.
        old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override
    {
        // A variable that was unset is removed again instead of being left as an empty string.
        if (old_tmpdir_)
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::vector<fs::path> temp_files() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp_))
            found.push_back(entry.path());
        return found;
    }
    // The format comes from the argument and not from the name, so a test can write JPEG bytes
    // under a .png name. The check is an EXPECT because ASSERT macros need a function returning
    // void; after a failed encoding the path is still returned.
    fs::path write_image(const std::string& name, const DecodedImage& image, ImageFormat format)
    {
        const fs::path path = dir_ / name;
        EXPECT_TRUE(encode_image(image, format, path).has_value());
        return path;
    }

    // Must stay declared before tmp_, whose initialiser uses it. Sources lie directly in dir_ and
    // temporary files in the subfolder, so temp_files() does not count the sources.
    ambrel::test::TempDir dir_;
    fs::path tmp_ = dir_ / "tmp";
    std::optional<std::string> old_tmpdir_;
};

// The extension is what follows the last dot of the final name, in lower case and without the dot.
// A trailing "/" or "/." is passed over, a leading dot starts no extension, and a byte that is not
// valid UTF-8 or an extension of nothing but white space gives none. Other white space is kept:
// "x. png" gives " png".
TEST(FileExtension, FollowsTheFinalNameOfThePath)
{
    const struct {
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        {"photo.JPG", "jpg"},       {"/a/b/new.Jpeg", "jpeg"}, {"archive.tar.GZ", "gz"},
        {"photo", std::nullopt},    {"photo.", std::nullopt},  {".bashrc", std::nullopt},
        {".hidden.png", "png"},     {"photo. ", std::nullopt}, {"dir.d/photo", std::nullopt},
        {"a/photo.png/", "png"},    {"a/photo.png/.", "png"},  {"a/..", std::nullopt},
        {"", std::nullopt},         {"x.\xff", std::nullopt},  {"x. png", " png"},
        {"x.\xC2\xA0", std::nullopt}, {"x.\xE3\x80\x80\t", std::nullopt}, // no-break, ideographic space
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_extension(c.path), c.expected) << c.path;
}

TEST_F(Replacement, ExtensionRuleTable)
{
    // The message names the extension of the file being replaced, not that of the new one:
    // photo.png <- new.jpg asks about .png.
    const std::string same_extension =
        "Replacement must keep the same file extension to preserve existing WordPress post URLs. "
        "Approve conversion to .png or add this as new media instead.";
    const std::string gif_message =
        "Replacement must keep the same file extension to preserve existing WordPress post URLs. "
        "Approve conversion to .gif or add this as new media instead.";
    // Real bytes for each name, so that a conversion, if one is attempted, can run.
    write_image("new.jpg", flat_image(8, 3, {10, 20, 30}), ImageFormat::jpeg);
    write_image("new.jpeg", flat_image(8, 3, {10, 20, 30}), ImageFormat::jpeg);
    write_image("new.png", flat_image(8, 4, {10, 20, 30, 255}), ImageFormat::png);
    // The rows using this file and new.gif expect a refusal, so neither needs to hold a complete
    // image.
    write_bytes(dir_ / "new", "no extension");
    write_bytes(dir_ / "new.gif", "GIF89a");

    // `none` is a success with an empty optional: the replacement can be sent as it is. `copy`
    // means the same bytes under the other spelling of the extension, as between jpg and jpeg,
    // which happens even where `allow` is false.
    enum Outcome { none, copy, converted, error };
    const struct {
        const char* current;
        const char* replacement;
        bool allow;
        Outcome outcome;
        std::string message;
        // Read only for `copy` and `converted`; the other outcomes leave it empty.
        const char* temp_extension;
    } cases[] = {
        {"photo.JPG", "new.jpg", false, none, "", ""},
        {"photo.jpg", "new.jpeg", false, copy, "", "jpg"},
        {"photo.jpeg", "new.jpg", true, copy, "", "jpeg"},
        {"photo.png", "new.jpg", false, error, same_extension, ""},
        {"photo.png", "new.jpg", true, converted, "", "png"},
        {"anim.gif", "new.png", false, error, gif_message, ""},
        {"anim.gif", "new.png", true, error, kCannotConvert, ""},
        {"photo.png", "new.gif", true, error, kCannotConvert, ""},
        {"photo", "new", true, error, kCurrentNoExtension, ""},
        {"photo.", "new.jpg", true, error, kCurrentNoExtension, ""},
        {"photo.jpg", "new", true, error, kReplacementNoExtension, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " <- " + c.replacement + (c.allow ? " (allowed)" : ""));
        // Only the replacement gets a path inside dir_. The current file is given as a bare name
        // that this test writes nowhere, so its extension is what decides.
        const fs::path source = dir_ / c.replacement;
        const std::string source_bytes = read_bytes(source);
        const auto result = prepare_replacement_upload(source, c.current, c.allow);
        EXPECT_EQ(read_bytes(source), source_bytes) << "the replacement itself is never changed";
        // ASSERT comes first because error() may only be asked of a failed result. It also leaves
        // the whole test, so the rows after a failing one do not run.
        if (c.outcome == error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.message);
            EXPECT_TRUE(temp_files().empty());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        if (c.outcome == none) {
            EXPECT_FALSE(result->has_value());
            EXPECT_TRUE(temp_files().empty());
            continue;
        }
        // Two layers are unwrapped here: the outer result says whether preparing worked, the inner
        // optional whether a temporary file was made.
        ASSERT_TRUE(result->has_value());
        const fs::path prepared = **result;
        EXPECT_EQ(prepared.parent_path(), tmp_);
        const std::string name = prepared.filename().string();
        EXPECT_EQ(name.rfind("ambrel-replacement-", 0), 0u) << name;
        EXPECT_EQ(prepared.extension().string(), std::string(".") + c.temp_extension);
        // Prefix, 36 characters, the dot and the extension: for jpg that is 19 + 36 + 1 + 3 = 59.
        EXPECT_EQ(name.size(), std::string("ambrel-replacement-").size() + 36 + 1 + std::string(c.temp_extension).size());
        // A copy has to match byte for byte. The table's one conversion targets photo.png, which
        // is why the format below can be fixed.
        if (c.outcome == copy)
            EXPECT_EQ(read_bytes(prepared), source_bytes);
        else
            EXPECT_TRUE(decode_image(prepared, ImageFormat::png).has_value());
        // Removing the file in each round keeps the emptiness checks of later rows meaningful.
        cleanup_prepared_replacement(*result);
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(Replacement, BytesThatDoNotMatchTheExtension)
{
    // JPEG bytes under a .png name: uploaded unchecked when the extensions are equal, a
    // decoding failure (libpng's text) with nothing left behind when a conversion is needed.
    const fs::path disguised = write_image("new.png", flat_image(8, 3, {1, 2, 3}), ImageFormat::jpeg);
    // Conversion is allowed here, yet nothing is prepared: equal extensions settle the matter
    // before the permission counts.
    const auto equal = prepare_replacement_upload(disguised, "photo.png", true);
    ASSERT_TRUE(equal.has_value());
    EXPECT_FALSE(equal->has_value());

    const auto converted = prepare_replacement_upload(disguised, "photo.jpg", true);
    ASSERT_FALSE(converted.has_value());
    // Only a fragment is looked for, since the full wording belongs to the library.
    EXPECT_NE(converted.error().find("PNG"), std::string::npos) << converted.error();
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Replacement, TransparentPngBecomesJpegWithAlphaDropped)
{
    // Fully transparent pixels keep their colour: no compositing onto a background.
    const fs::path png = write_image("new.png", flat_image(16, 4, {200, 30, 40, 0}), ImageFormat::png);
    const auto prepared = prepare_replacement_upload(png, "photo.jpg", true);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ASSERT_TRUE(prepared->has_value());
    const std::string bytes = read_bytes(**prepared);
    ASSERT_GE(bytes.size(), 3u);
    // A JPEG stream begins with these bytes, so the file was really encoded again and not just
    // renamed.
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");

    const auto decoded = decode_image(**prepared, ImageFormat::jpeg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->channels, 3);
    EXPECT_EQ(decoded->width, 16u);
    // One step per RGB pixel, with a tolerance of 4 because JPEG is lossy. Compositing at alpha 0
    // would leave only the background: on black, green would be 0 instead of 30, well outside the
    // tolerance.
    for (std::size_t i = 0; i < decoded->pixels.size(); i += 3) {
        EXPECT_NEAR(decoded->pixels[i], 200, 4);
        EXPECT_NEAR(decoded->pixels[i + 1], 30, 4);
        EXPECT_NEAR(decoded->pixels[i + 2], 40, 4);
    }
    cleanup_prepared_replacement(*prepared);
}

TEST_F(Replacement, JpegBecomesPngAndWebpWithEveryPixelKept)
{
    const fs::path jpeg = write_image("new.jpg", gradient_rgb(37, 23), ImageFormat::jpeg);
    // JPEG already altered the gradient when it was written, so the reference is the decoded JPEG
    // and not the original pixels.
    const auto source_pixels = decode_image(jpeg, ImageFormat::jpeg);
    ASSERT_TRUE(source_pixels.has_value());

    for (const auto& [current, format] : {std::pair{"photo.png", ImageFormat::png},
                                          std::pair{"photo.webp", ImageFormat::webp}}) {
        SCOPED_TRACE(current);
        const auto prepared = prepare_replacement_upload(jpeg, current, true);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        ASSERT_TRUE(prepared->has_value());
        const auto decoded = decode_image(**prepared, format);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->width, 37u);
        EXPECT_EQ(decoded->height, 23u);
        EXPECT_EQ(decoded->channels, 3);
        // Exact equality holds only if both targets are encoded without loss; a lossy WebP would
        // fail here.
        EXPECT_EQ(decoded->pixels, source_pixels->pixels);
        cleanup_prepared_replacement(*prepared);
    }
}

TEST_F(Replacement, SixteenBitPngKeepsItsDepthAsPngAndIsReducedForJpeg)
{
    DecodedImage deep;
    deep.width = deep.height = 4;
    // Grey plus alpha. At 16 bits each sample takes two bytes, so a pixel is 4 bytes and the image
    // 4 * 4 * 4 = 64.
    deep.channels = 2;
    deep.bit_depth = 16;
    for (int i = 0; i < 16; ++i) {
        // The samples are appended in the machine's own byte order. Both bytes of the grey are
        // equal, but those of the alpha differ, so a swap in just one of encoder and decoder would
        // show in the round trip.
        const std::uint16_t grey = 0xC8C8, alpha = 0x1234;
        deep.pixels.insert(deep.pixels.end(), reinterpret_cast<const std::uint8_t*>(&grey),
                           reinterpret_cast<const std::uint8_t*>(&grey) + 2);
        deep.pixels.insert(deep.pixels.end(), reinterpret_cast<const std::uint8_t*>(&alpha),
                           reinterpret_cast<const std::uint8_t*>(&alpha) + 2);
    }
    const fs::path png = write_image("deep.png", deep, ImageFormat::png);
    const auto round_trip = decode_image(png, ImageFormat::png);
    ASSERT_TRUE(round_trip.has_value()) << round_trip.error();
    EXPECT_EQ(round_trip->bit_depth, 16);
    EXPECT_EQ(round_trip->pixels, deep.pixels);

    const auto jpeg = convert_replacement_image(png, "jpeg");
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const auto decoded = decode_image(*jpeg, ImageFormat::jpeg);
    ASSERT_TRUE(decoded.has_value());
    // Grey is widened to three colour channels and the alpha is gone. The sample 0xC8C8 comes down
    // to 0xC8 whether it is scaled (51400 / 257 = 200) or cut to its high byte.
    EXPECT_EQ(decoded->channels, 3);
    EXPECT_NEAR(decoded->pixels[0], 0xC8, 2);

    const auto webp = convert_replacement_image(png, "webp");
    ASSERT_FALSE(webp.has_value());
    EXPECT_EQ(webp.error(), "The WebP encoder does not support 16-bit samples");
    // The JPEG is removed first, so that the count below speaks for the failed WebP encoding
    // alone.
    cleanup_prepared_replacement(*jpeg);
    EXPECT_TRUE(temp_files().empty()) << "a failed encoding leaves no file";
}

TEST_F(Replacement, DecoderRefusesImagesAboveItsLimit)
{
    const fs::path png = write_image("big.png", flat_image(64, 4, {1, 2, 3, 4}), ImageFormat::png);
    const fs::path jpeg = write_image("big.jpg", flat_image(64, 3, {1, 2, 3}), ImageFormat::jpeg);
    const fs::path webp = write_image("big.webp", flat_image(64, 3, {1, 2, 3}), ImageFormat::webp);
    // The limit is inclusive and counts decoded bytes: 64 * 64 * 4 = 16384 is exactly what this
    // RGBA image needs.
    EXPECT_TRUE(decode_image(png, ImageFormat::png, 64 * 64 * 4).has_value());
    EXPECT_TRUE(decode_image(webp, ImageFormat::webp, 64 * 64 * 3).has_value());
    for (const auto& [path, format] : {std::pair{png, ImageFormat::png}, std::pair{jpeg, ImageFormat::jpeg},
                                       std::pair{webp, ImageFormat::webp}}) {
        // 12287 is one byte short for the RGB images, which need 12288, and further short for the
        // RGBA PNG.
        const auto refused = decode_image(path, format, 64 * 64 * 3 - 1);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().rfind("Memory limit exceeded", 0), 0u) << refused.error();
    }
}

TEST_F(Replacement, ConversionFailuresCarryTheCodecOrSystemText)
{
    // The first two bytes are a proper JPEG start, so the failure has to come from what follows
    // them.
    write_bytes(dir_ / "broken.jpg", "\xFF\xD8 not really a jpeg");
    const auto broken = convert_replacement_image(dir_ / "broken.jpg", "png");
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(broken.error().empty());

    const auto missing = convert_replacement_image(dir_ / "missing.png", "jpg");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // No new.png exists in this test, so getting this error instead of the missing-file text shows
    // that the target format is checked before the source is opened.
    EXPECT_EQ(convert_replacement_image(dir_ / "new.png", "gif").error(), kCannotConvert);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Replacement, PlacingAReplacement)
{
    const fs::path source = dir_ / "new.jpg";
    write_bytes(source, "new bytes");

    // Onto itself, also written another way: nothing happens.
    ASSERT_TRUE(place_replacement_file(source, dir_ / "." / "new.jpg").has_value());
    EXPECT_EQ(read_bytes(source), "new bytes");

    // Into a missing folder, over an existing file; the source stays.
    const fs::path target = dir_ / "site" / "sub" / "photo.jpg";
    ASSERT_TRUE(place_replacement_file(source, target).has_value());
    EXPECT_EQ(read_bytes(target), "new bytes");
    // The target exists by now, so the second placement has to overwrite it.
    write_bytes(source, "newer");
    ASSERT_TRUE(place_replacement_file(source, target).has_value());
    EXPECT_EQ(read_bytes(target), "newer");
    EXPECT_TRUE(fs::exists(source));

    // A folder and a missing path are refused with the same wording.
    const auto folder = place_replacement_file(dir_ / "site", target);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), (dir_ / "site").string() + " is not a file.");
    const auto missing = place_replacement_file(dir_ / "gone.jpg", target);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), (dir_ / "gone.jpg").string() + " is not a file.");
    // The source is checked before the target is touched, so both refusals leave the earlier
    // content in place.
    EXPECT_EQ(read_bytes(target), "newer");
}

TEST_F(Replacement, CleanupIgnoresWhatIsNotThere)
{
    // This is what a caller passes on when preparing made no temporary file.
    cleanup_prepared_replacement(std::nullopt);
    cleanup_prepared_replacement(tmp_ / "ambrel-replacement-missing.jpg");
    const fs::path made = temp_replacement_path("webp");
    EXPECT_FALSE(fs::exists(made)) << "the path alone creates nothing";
    // Two calls with the same extension give different names, so replacements prepared side by
    // side do not overwrite each other.
    EXPECT_NE(made, temp_replacement_path("webp"));
    write_bytes(made, "x");
    cleanup_prepared_replacement(made);
    EXPECT_FALSE(fs::exists(made));
}

} // namespace

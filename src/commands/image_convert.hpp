#pragma once
// Decoding and encoding of the three image formats a replacement can be converted between:
// JPEG (libjpeg-turbo), PNG (libpng) and WebP (libwebp). The codec headers stay in the .cpp.
//
// Failures carry the codec's own text (libjpeg's message, libpng's message, libwebp's status)
// or, for opening and writing files, the system's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "models/result.hpp"

namespace ambrel::commands {

enum class ImageFormat { jpeg, png, webp };

// "jpg" and "jpeg" give JPEG, "png" PNG, "webp" WebP (the extension already lower-cased);
// every other extension gives none.
std::optional<ImageFormat> image_format_from_extension(std::string_view extension);

// The most decoded pixel data a conversion accepts: 512 MiB.
inline constexpr std::uint64_t kImageDecodeLimit = 536'870'912;

// Decoded pixels, rows top to bottom, samples interleaved. Sixteen-bit samples are stored in
// the machine's own byte order.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int bit_depth = 8; // 8 or 16
    std::vector<std::uint8_t> pixels;

    std::size_t row_bytes() const { return std::size_t(width) * channels * (bit_depth / 8); }
};

// Decodes the file with the decoder of `format`; the content is not sniffed. Refuses an image
// whose decoded pixels would exceed `limit` bytes before allocating them.
Result<DecodedImage> decode_image(const std::filesystem::path& source, ImageFormat format,
                                  std::uint64_t limit = kImageDecodeLimit);

// Writes the image to `target` (created or truncated, mode 0666 before the umask, through an
// 8 KiB buffer): JPEG quality 75 as 8-bit RGB (alpha dropped, deeper samples reduced), PNG
// with the default compression and adaptive row filters, lossless WebP. On failure the
// partly written file is removed.
Status encode_image(const DecodedImage& image, ImageFormat format, const std::filesystem::path& target);

// One row of any decoded image as 8-bit RGB: grey spread to three channels, alpha dropped,
// 16-bit samples reduced to 8 bits. `out` holds width * 3 bytes.
void row_to_rgb8(const DecodedImage& image, std::uint32_t row, std::uint8_t* out);

} // namespace ambrel::commands

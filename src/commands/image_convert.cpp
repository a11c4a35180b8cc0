/*
 * Decodes JPEG, PNG and WebP files into one in-memory pixel layout and encodes that layout back
 * into one of the three formats. Reading runs from decode_image through decode_with to one
 * decoder, which learns the dimensions from the header, holds them against the limit and only then
 * allocates the pixels. Writing runs from encode_image through encode_with to one encoder and ends
 * in close_written, since buffered output can still fail at the very end. The caller names the
 * format; it is not detected from the content. The decoders hand over dimensions and samples only,
 * so metadata such as orientation or a colour profile does not reach the encoders.
 */
#include "commands/image_convert.hpp"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "files/io_error.hpp"
#include "files/paths.hpp"

// The codecs report errors through callbacks that must not return: libjpeg's error_exit and
// libpng's error function jump back with longjmp to a guarded call (jpeg_guarded, png_guarded)
// whose body holds only trivially destructible values, so no C++ destructor is ever skipped.
// Every codec object is owned by a small holder that destroys it on every path.

namespace ambrel::commands {

namespace {

constexpr std::size_t kWriteBuffer = 8192;

std::string decoded_size_text(std::uint64_t bytes)
{
    return "Memory limit exceeded: the decoded image needs " + std::to_string(bytes) +
           " bytes, more than the limit of " + std::to_string(kImageDecodeLimit) + " bytes";
}

// Size of the decoded pixels against the limit, computed in 64 bits: 4000 x 3000 pixels at 3 bytes
// need 36,000,000 bytes. A size equal to the limit passes. The decoders call this before they size
// their pixel buffer, so a small file that declares huge dimensions fails without the allocation.
Status check_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel, std::uint64_t limit)
{
    const std::uint64_t bytes = width * height * bytes_per_pixel;
    if (bytes > limit)
        return fail(decoded_size_text(bytes));
    return {};
}

// ---- files ---------------------------------------------------------------------------------

struct FileCloser {
    // The result of fclose is dropped here, which suits files that were read and output that is
    // being abandoned. Output that is to be kept goes through close_written instead.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Result<FilePtr> open_for_reading(const std::filesystem::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return fail(files::os_error_text(errno));
    return FilePtr(file);
}

// Created or truncated with mode 0666 before the umask, written through an 8 KiB buffer.
Result<FilePtr> create_for_writing(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(files::os_error_text(errno));
    std::FILE* file = ::fdopen(fd, "wb");
    // When fdopen fails the descriptor still belongs to this function. The error is saved first
    // because close may overwrite errno.
    if (!file) {
        const int error = errno;
        ::close(fd);
        return fail(files::os_error_text(error));
    }
    // From here the stream owns the descriptor, so closing the stream is enough and fd must not be
    // closed separately.
    FilePtr owned(file);
    // The buffer has to be set before the first read or write on the stream.
    if (std::setvbuf(file, nullptr, _IOFBF, kWriteBuffer) != 0)
        return fail(files::os_error_text(errno));
    return owned;
}

// Writes out the last buffered bytes and closes; a failure of either is reported.
Status close_written(FilePtr file)
{
    errno = 0;
    // The error flag is sticky: a write that failed earlier, while the codec was running, may be
    // followed by a flush that succeeds. Each errno is copied at once because the next call may
    // replace it.
    const bool had_error = std::ferror(file.get()) != 0;
    const int flushed = std::fflush(file.get());
    const int flush_error = errno;
    // release() hands the stream over, so the deleter does not close it a second time.
    const int closed = std::fclose(file.release());
    const int close_error = errno;
    if (flushed != 0)
        return fail(files::os_error_text(flush_error));
    if (closed != 0)
        return fail(files::os_error_text(close_error));
    // The errno of the earlier failed write is long gone by now, so a general I/O error stands in
    // for it.
    if (had_error)
        return fail(files::os_error_text(EIO));
    return {};
}

// Reads from the current position to the end, not from the start of the file; decode_webp relies
// on this after it has taken the header. A short read marks the end or an error, and ferror tells
// which. With 100,000 bytes left the reads give 65,536 and 34,464 and the loop ends; with exactly
// 65,536 left a second read of 0 bytes ends it.
Result<std::vector<std::uint8_t>> read_whole(std::FILE* file)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof chunk) {
            if (std::ferror(file))
                return fail(files::os_error_text(EIO));
            return bytes;
        }
    }
}

// ---- pixels --------------------------------------------------------------------------------

std::uint8_t sample8(const DecodedImage& image, const std::uint8_t* pixel, int channel)
{
    if (image.bit_depth == 8)
        return pixel[channel];
    std::uint16_t value;
    // Copied bytewise because the pixel pointer comes from a byte buffer and is not typed as
    // 16-bit data.
    std::memcpy(&value, pixel + 2 * channel, 2);
    // Rounds to the nearest 8-bit value, 257 being 65535 / 255. So 65535 gives 65663 / 257 = 255,
    // 32768 gives 32896 / 257 = 128 and 0 stays 0. The sum is formed in 32 bits, since 65535 + 128
    // would not fit in 16.
    return static_cast<std::uint8_t>((std::uint32_t(value) + 128) / 257);
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr manager; // first member: the codec's err pointer is cast back to this
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default handler, which would end the process. The text is formatted before
// the jump, while the codec still holds the details of the error. The jump lands in the
// jpeg_guarded call that last filled the buffer, so that call must still be running.
extern "C" void ambrel_jpeg_error_exit(j_common_ptr codec)
{
    auto* error = reinterpret_cast<JpegError*>(codec->err);
    (*codec->err->format_message)(codec, error->message);
    std::longjmp(error->jump, 1);
}

// Warnings do not fail a decode: libjpeg carries on after damage it can bridge, such as a file
// that ends early, and the image is returned with whatever it filled in.
extern "C" void ambrel_jpeg_output_message(j_common_ptr) {}

void install_jpeg_error(JpegError& error, jpeg_error_mgr*& slot)
{
    // jpeg_std_error fills the whole manager with defaults, so the two handlers below must be set
    // after it.
    slot = jpeg_std_error(&error.manager);
    error.manager.error_exit = ambrel_jpeg_error_exit;
    error.manager.output_message = ambrel_jpeg_output_message; // warnings are not printed
}

// Runs `body`, which calls into libjpeg; false when the codec failed (its text is in `error`).
template <class Body>
[[gnu::noinline]] bool jpeg_guarded(JpegError& error, Body&& body)
{
    // setjmp gives 0 on the first pass and 1 when the error handler jumps back, in which case the
    // rest of the body is skipped. The function stays out of line so that the frame returned to
    // twice is this one and not the caller's, whose locals are read after a failure.
    if (setjmp(error.jump) != 0)
        return false;
    body();
    return true;
}

// Ties a decompressor to its error handler and destroys it on every return. The zeroed struct lets
// the destructor run even when creation never happened.
struct JpegDecoder {
    jpeg_decompress_struct codec{};
    JpegError error;
    // The handler goes in before jpeg_create_decompress, because creation itself can report an
    // error. Creation keeps the err pointer when it clears the struct.
    JpegDecoder() { install_jpeg_error(error, codec.err); }
    ~JpegDecoder() { jpeg_destroy_decompress(&codec); } // a no-op before creation
    // Copying is ruled out because codec.err points into this object's own error member; a copy
    // would still point at the original.
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
};

// The compressing counterpart of JpegDecoder, with the same order: handler first, creation later
// inside the guarded body.
struct JpegEncoder {
    jpeg_compress_struct codec{};
    JpegError error;
    JpegEncoder() { install_jpeg_error(error, codec.err); }
    ~JpegEncoder() { jpeg_destroy_compress(&codec); }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
};

// Works in two guarded stages with the allocations between them. The vectors must be created
// outside the guarded bodies, because a longjmp would skip their destructors. Grey files give 1
// channel; the others, CMYK included, give 3.
Result<DecodedImage> decode_jpeg(std::FILE* file, std::uint64_t limit)
{
    JpegDecoder decoder;
    auto& codec = decoder.codec;
    bool cmyk = false;
    const bool header_ok = jpeg_guarded(decoder.error, [&] {
        jpeg_create_decompress(&codec);
        // check_limit covers only the finished pixels. This passes the limit on to libjpeg for its
        // own working memory, such as the coefficients of a progressive file. It must follow
        // creation, which sets up codec.mem.
        codec.mem->max_memory_to_use = static_cast<long>(limit);
        jpeg_stdio_src(&codec, file);
        jpeg_read_header(&codec, TRUE);
        if (codec.jpeg_color_space == JCS_GRAYSCALE) {
            codec.out_color_space = JCS_GRAYSCALE;
        } else if (codec.jpeg_color_space == JCS_CMYK || codec.jpeg_color_space == JCS_YCCK) {
            codec.out_color_space = JCS_CMYK;
            cmyk = true;
        } else {
            codec.out_color_space = JCS_RGB;
        }
        // Fills output_width, output_height and output_components without starting the decode, so
        // the size can be judged first.
        jpeg_calc_output_dimensions(&codec);
    });
    if (!header_ok)
        return fail(decoder.error.message);

    DecodedImage image;
    image.width = codec.output_width;
    image.height = codec.output_height;
    image.channels = cmyk ? 3 : codec.output_components;
    image.bit_depth = 8;
    // Uses the codec's own component count, so a CMYK image is judged at 4 bytes a pixel although
    // 3 are kept: 1000 x 1000 counts as 4,000,000 bytes.
    AMBREL_TRY(check_limit(image.width, image.height, codec.output_components, limit));
    image.pixels.resize(std::size_t(image.height) * image.row_bytes());
    std::vector<std::uint8_t> cmyk_row(cmyk ? std::size_t(image.width) * 4 : 0);

    std::uint8_t* const pixels = image.pixels.data();
    std::uint8_t* const cmyk_buffer = cmyk_row.data();
    const std::size_t row_bytes = image.row_bytes();
    // Files with an Adobe marker store CMYK inverted, where 255 means no ink. The flag is known
    // once the header has been read.
    const bool inverted = codec.saw_Adobe_marker;
    const bool body_ok = jpeg_guarded(decoder.error, [&] {
        jpeg_start_decompress(&codec);
        while (codec.output_scanline < codec.output_height) {
            // Taken before the read, because jpeg_read_scanlines advances output_scanline.
            const std::size_t y = codec.output_scanline;
            JSAMPROW row = cmyk ? cmyk_buffer : pixels + y * row_bytes;
            jpeg_read_scanlines(&codec, &row, 1);
            if (cmyk) {
                std::uint8_t* out = pixels + y * row_bytes;
                for (std::uint32_t x = 0; x < codec.output_width; ++x) {
                    const std::uint8_t* in = cmyk_buffer + 4 * std::size_t(x);
                    // Both k and v are brought to the form where 255 is no ink, so multiplying
                    // them gives the light that remains.
                    const unsigned k = inverted ? in[3] : 255u - in[3];
                    for (int c = 0; c < 3; ++c) {
                        const unsigned v = inverted ? in[c] : 255u - in[c];
                        // The product is scaled back to 0..255 with rounding: v = 200 and k = 128
                        // give (25600 + 127) / 255 = 100, and 255 with 255 gives 255.
                        out[3 * std::size_t(x) + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
                    }
                }
            }
        }
        jpeg_finish_decompress(&codec);
    });
    if (!body_ok)
        return fail(decoder.error.message);
    return image;
}

// Writes baseline-compatible RGB at quality 75 whatever the source layout: row_to_rgb8 spreads
// grey, reduces 16-bit samples and drops alpha. One row buffer is reused for the whole image and
// is allocated outside the guarded body.
Status encode_jpeg(const DecodedImage& image, std::FILE* file)
{
    JpegEncoder encoder;
    auto& codec = encoder.codec;
    std::vector<std::uint8_t> rgb_row(std::size_t(image.width) * 3);
    std::uint8_t* const row_buffer = rgb_row.data();
    const bool ok = jpeg_guarded(encoder.error, [&] {
        jpeg_create_compress(&codec);
        jpeg_stdio_dest(&codec, file);
        codec.image_width = image.width;
        codec.image_height = image.height;
        codec.input_components = 3;
        codec.in_color_space = JCS_RGB;
        // The defaults depend on in_color_space, so the input description comes first; the quality
        // is set afterwards because the defaults would overwrite it.
        jpeg_set_defaults(&codec);
        jpeg_set_quality(&codec, 75, TRUE);
        jpeg_start_compress(&codec, TRUE);
        while (codec.next_scanline < codec.image_height) {
            row_to_rgb8(image, codec.next_scanline, row_buffer);
            JSAMPROW row = row_buffer;
            jpeg_write_scanlines(&codec, &row, 1);
        }
        jpeg_finish_compress(&codec);
    });
    if (!ok)
        return fail(encoder.error.message);
    return {};
}

// ---- PNG -----------------------------------------------------------------------------------

struct PngError {
    std::jmp_buf jump;
    char message[256] = {};
};

// libpng requires that this function does not return. The message is copied, cut to fit the buffer
// if necessary, before the jump.
extern "C" void ambrel_png_error(png_structp png, png_const_charp message)
{
    auto* error = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(error->message, sizeof error->message, "%s", message ? message : "libpng error");
    std::longjmp(error->jump, 1);
}

extern "C" void ambrel_png_warning(png_structp, png_const_charp) {}

// The libpng form of jpeg_guarded, with the same rule: the body may hold no value whose destructor
// matters.
template <class Body>
[[gnu::noinline]] bool png_guarded(PngError& error, Body&& body)
{
    if (setjmp(error.jump) != 0)
        return false;
    body();
    return true;
}

// Owns the read structure and its info structure; the info may still be null when creating it
// failed.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter()
    {
        if (png)
            png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// Lets libpng normalise the file: palettes become RGB, small grey depths become 8 bits and a
// transparency chunk becomes an alpha channel. 16-bit samples stay 16 bits. The error struct is
// declared before the reader so that it outlives the libpng structure that points to it.
Result<DecodedImage> decode_png(std::FILE* file, std::uint64_t limit)
{
    PngError error;
    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, ambrel_png_error, ambrel_png_warning);
    if (!reader.png)
        return fail("libpng could not create a read structure");
    reader.info = png_create_info_struct(reader.png);
    if (!reader.info)
        return fail("libpng could not create an info structure");
    png_structp png = reader.png;
    png_infop info = reader.info;

    const bool header_ok = png_guarded(error, [&] {
        png_init_io(png, file);
        png_read_info(png, info);
        const int color_type = png_get_color_type(png, info);
        const int depth = png_get_bit_depth(png, info);
        if (color_type == PNG_COLOR_TYPE_PALETTE)
            png_set_palette_to_rgb(png);
        if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_tRNS_to_alpha(png);
        // PNG stores 16-bit samples high byte first, while the pixel buffer keeps the machine's
        // order.
        if (depth == 16 && std::endian::native == std::endian::little)
            png_set_swap(png);
        png_set_interlace_handling(png);
        // Must follow the transformations above: only then do the channel count, depth and row
        // size describe the converted rows. An 8-bit palette image with transparency now reports 4
        // channels.
        png_read_update_info(png, info);
    });
    if (!header_ok)
        return fail(error.message);

    DecodedImage image;
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.channels = png_get_channels(png, info);
    image.bit_depth = png_get_bit_depth(png, info);
    AMBREL_TRY(check_limit(image.width, image.height, std::uint64_t(image.channels) * (image.bit_depth / 8), limit));
    // png_read_image writes libpng's row size through each row pointer, so the buffer is laid out
    // only when both sides agree. A row of 10 RGB pixels at 16 bits is 60 bytes.
    if (png_get_rowbytes(png, info) != image.row_bytes())
        return fail("libpng reported an unexpected row size");
    image.pixels.resize(std::size_t(image.height) * image.row_bytes());
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = image.pixels.data() + std::size_t(y) * image.row_bytes();
    png_bytepp row_pointers = rows.data();

    const bool body_ok = png_guarded(error, [&] {
        png_read_image(png, row_pointers);
        // Reads on to the end chunk, so a file cut off after its pixel data fails too.
        png_read_end(png, nullptr);
    });
    if (!body_ok)
        return fail(error.message);
    return image;
}

// Keeps the channel count and the bit depth of the image, so nothing is reduced on the way out.
// The channel count is settled before the guarded body, where the failure text could not be built
// safely across a jump.
Status encode_png(const DecodedImage& image, std::FILE* file)
{
    PngError error;
    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, ambrel_png_error, ambrel_png_warning);
    if (!writer.png)
        return fail("libpng could not create a write structure");
    writer.info = png_create_info_struct(writer.png);
    if (!writer.info)
        return fail("libpng could not create an info structure");
    png_structp png = writer.png;
    png_infop info = writer.info;

    int color_type = PNG_COLOR_TYPE_RGB;
    switch (image.channels) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    case 4: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: return fail("The PNG encoder does not support " + std::to_string(image.channels) + " channels");
    }
    const std::uint8_t* const pixels = image.pixels.data();
    const std::size_t row_bytes = image.row_bytes();
    const bool ok = png_guarded(error, [&] {
        png_init_io(png, file);
        png_set_IHDR(png, info, image.width, image.height, image.bit_depth, color_type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS); // adaptive: the best filter per row
        png_write_info(png, info);
        // Must come after png_write_info: png_set_swap takes effect only once the writer knows the
        // depth is 16.
        if (image.bit_depth == 16 && std::endian::native == std::endian::little)
            png_set_swap(png);
        for (std::uint32_t y = 0; y < image.height; ++y)
            png_write_row(png, pixels + std::size_t(y) * row_bytes);
        png_write_end(png, info);
    });
    if (!ok)
        return fail(error.message);
    return {};
}

// ---- WebP ----------------------------------------------------------------------------------

std::string webp_decode_text(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OK: return "WebP decoding succeeded";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoding failed: out of memory";
    case VP8_STATUS_INVALID_PARAM: return "WebP decoding failed: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP decoding failed: bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP decoding failed: unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding failed: suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding failed: aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP decoding failed: not enough data";
    }
    return "WebP decoding failed";
}

std::string webp_encode_text(WebPEncodingError status)
{
    switch (status) {
    case VP8_ENC_OK: return "WebP encoding succeeded";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "WebP encoding failed: out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "WebP encoding failed: out of memory while flushing bits";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "WebP encoding failed: a pointer parameter is null";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "WebP encoding failed: invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "WebP encoding failed: picture dimensions out of range";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "WebP encoding failed: partition is bigger than 512k";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "WebP encoding failed: partition is bigger than 16M";
    case VP8_ENC_ERROR_BAD_WRITE: return "WebP encoding failed: error while writing bytes";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "WebP encoding failed: file is bigger than 4G";
    case VP8_ENC_ERROR_USER_ABORT: return "WebP encoding failed: aborted";
    // A marker for the end of the list rather than an error, so it gets the general text.
    case VP8_ENC_ERROR_LAST: break;
    }
    return "WebP encoding failed";
}

// Ties libwebp's output buffer to the scope. Since decode_webp marks the pixels as external
// memory, freeing the buffer leaves them to the DecodedImage.
struct WebPOutput {
    WebPDecoderConfig config;
    ~WebPOutput() { WebPFreeDecBuffer(&config.output); }
};

struct WebPPictureHolder {
    WebPPicture picture;
    ~WebPPictureHolder() { WebPPictureFree(&picture); }
};

// Gives RGB, or RGBA when the header reports alpha, at 8 bits. The compressed file is held in
// memory in full beside the decoded pixels while WebPDecode runs.
Result<DecodedImage> decode_webp(std::FILE* file, std::uint64_t limit)
{
    // The dimensions are judged from the header before the whole file is read.
    std::uint8_t header[4096];
    const std::size_t header_size = std::fread(header, 1, sizeof header, file);
    if (std::ferror(file))
        return fail(files::os_error_text(EIO));
    WebPBitstreamFeatures features;
    // A file shorter than the header buffer is fine here; the probe is told how many bytes were
    // really read and reports when they are too few.
    const VP8StatusCode probe = WebPGetFeatures(header, header_size, &features);
    if (probe != VP8_STATUS_OK)
        return fail(webp_decode_text(probe));
    AMBREL_TRY(check_limit(std::uint32_t(features.width), std::uint32_t(features.height),
                           features.has_alpha ? 4 : 3, limit));
    std::vector<std::uint8_t> bytes(header, header + header_size);
    // Continues after the header bytes already taken, so the two pieces joined make up the whole
    // file.
    const auto rest = AMBREL_TRY(read_whole(file));
    bytes.insert(bytes.end(), rest.begin(), rest.end());

    DecodedImage image;
    image.width = static_cast<std::uint32_t>(features.width);
    image.height = static_cast<std::uint32_t>(features.height);
    image.channels = features.has_alpha ? 4 : 3;
    image.bit_depth = 8;
    AMBREL_TRY(check_limit(image.width, image.height, image.channels, limit));
    image.pixels.resize(std::size_t(image.height) * image.row_bytes());

    WebPOutput output;
    if (!WebPInitDecoderConfig(&output.config))
        return fail(webp_decode_text(VP8_STATUS_INVALID_PARAM));
    output.config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    // libwebp decodes straight into image.pixels, so the vector must not be resized from here
    // until the decode ends. Stride and size tell it how far it may write.
    output.config.output.is_external_memory = 1;
    output.config.output.u.RGBA.rgba = image.pixels.data();
    output.config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
    output.config.output.u.RGBA.size = image.pixels.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &output.config);
    if (status != VP8_STATUS_OK)
        return fail(webp_decode_text(status));
    return image;
}

// Carries the target stream into the write callback and the system's error back out of it.
struct WebPFileSink {
    std::FILE* file;
    int error = 0;
};

// Called by libwebp with each finished piece of output. Returning 0 stops the encoder, which then
// reports only a general write error, so the errno is kept in the sink for encode_webp.
extern "C" int ambrel_webp_write(const std::uint8_t* data, std::size_t size, const WebPPicture* picture)
{
    auto* sink = static_cast<WebPFileSink*>(picture->custom_ptr);
    if (size == 0)
        return 1;
    if (std::fwrite(data, 1, size, sink->file) != size) {
        sink->error = errno ? errno : EIO;
        return 0;
    }
    return 1;
}

// Lossless encoding of 8-bit images. 16-bit input is refused rather than silently reduced, unlike
// in encode_jpeg.
Status encode_webp(const DecodedImage& image, std::FILE* file)
{
    if (image.bit_depth != 8)
        return fail("The WebP encoder does not support 16-bit samples");
    WebPConfig config;
    if (!WebPConfigInit(&config))
        return fail(webp_encode_text(VP8_ENC_ERROR_INVALID_CONFIGURATION));
    config.lossless = 1;
    if (!WebPValidateConfig(&config))
        return fail(webp_encode_text(VP8_ENC_ERROR_INVALID_CONFIGURATION));

    WebPPictureHolder holder;
    if (!WebPPictureInit(&holder.picture))
        return fail(webp_encode_text(VP8_ENC_ERROR_INVALID_CONFIGURATION));
    WebPPicture& picture = holder.picture;
    // Selects the ARGB form of the picture, which the lossless encoder works on; the YUV form
    // would already lose colour detail at import.
    picture.use_argb = 1;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);

    // The encoder takes RGB or RGBA; grey samples are spread to three channels unchanged.
    const bool alpha = image.channels == 2 || image.channels == 4;
    const std::uint8_t* source = image.pixels.data();
    std::vector<std::uint8_t> spread;
    if (image.channels <= 2) {
        const int out_channels = alpha ? 4 : 3;
        spread.resize(std::size_t(image.width) * image.height * out_channels);
        const std::size_t count = std::size_t(image.width) * image.height;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* in = source + i * image.channels;
            std::uint8_t* out = spread.data() + i * out_channels;
            // A grey and alpha pair (90, 128) becomes (90, 90, 90, 128).
            out[0] = out[1] = out[2] = in[0];
            if (alpha)
                out[3] = in[1];
        }
        source = spread.data();
    }
    // Bytes per row, counted in the layout after the spreading and not in the image's own: a grey
    // image 100 pixels wide has a stride of 300.
    const int stride = static_cast<int>(image.width) * (alpha ? 4 : 3);
    const int imported = alpha ? WebPPictureImportRGBA(&picture, source, stride)
                               : WebPPictureImportRGB(&picture, source, stride);
    // The import can refuse its input without setting an error code. Bad dimensions are reported
    // then, as the text would otherwise say that encoding succeeded.
    if (!imported)
        return fail(webp_encode_text(picture.error_code == VP8_ENC_OK ? VP8_ENC_ERROR_BAD_DIMENSION
                                                                      : picture.error_code));
    spread = {};

    WebPFileSink sink{file};
    picture.writer = ambrel_webp_write;
    picture.custom_ptr = &sink;
    if (!WebPEncode(&config, &picture)) {
        // The system's own reason, such as a full disk, is preferred to libwebp's general write
        // error.
        if (sink.error != 0)
            return fail(files::os_error_text(sink.error));
        return fail(webp_encode_text(picture.error_code));
    }
    return {};
}

Result<DecodedImage> decode_with(std::FILE* file, ImageFormat format, std::uint64_t limit)
{
    switch (format) {
    case ImageFormat::jpeg: return decode_jpeg(file, limit);
    case ImageFormat::png: return decode_png(file, limit);
    case ImageFormat::webp: return decode_webp(file, limit);
    }
    // Reached only by a value outside the enumeration.
    return fail("unknown image format");
}

Status encode_with(const DecodedImage& image, ImageFormat format, std::FILE* file)
{
    switch (format) {
    case ImageFormat::jpeg: return encode_jpeg(image, file);
    case ImageFormat::png: return encode_png(image, file);
    case ImageFormat::webp: return encode_webp(image, file);
    }
    return fail("unknown image format");
}

} // namespace

// Matches exactly: lower case and without the dot, so "JPG" and ".jpg" both give none.
std::optional<ImageFormat> image_format_from_extension(std::string_view extension)
{
    if (extension == "jpg" || extension == "jpeg")
        return ImageFormat::jpeg;
    if (extension == "png")
        return ImageFormat::png;
    if (extension == "webp")
        return ImageFormat::webp;
    return std::nullopt;
}

// Writes width x 3 bytes to `out`, which the caller must provide, for a row below the image
// height. Alpha is dropped, not blended: (10, 20, 30, 0) becomes (10, 20, 30). It runs inside
// encode_jpeg's guarded body and therefore must not hold values that need a destructor.
void row_to_rgb8(const DecodedImage& image, std::uint32_t row, std::uint8_t* out)
{
    const std::size_t pixel_bytes = std::size_t(image.channels) * (image.bit_depth / 8);
    const std::uint8_t* in = image.pixels.data() + std::size_t(row) * image.row_bytes();
    for (std::uint32_t x = 0; x < image.width; ++x, in += pixel_bytes, out += 3) {
        if (image.channels <= 2) {
            out[0] = out[1] = out[2] = sample8(image, in, 0);
        } else {
            out[0] = sample8(image, in, 0);
            out[1] = sample8(image, in, 1);
            out[2] = sample8(image, in, 2);
        }
    }
}

Result<DecodedImage> decode_image(const std::filesystem::path& source, ImageFormat format, std::uint64_t limit)
{
    try {
        AMBREL_TRY(files::check_no_nul(source)); // the system would open a shorter name
        auto file = AMBREL_TRY(open_for_reading(source));
        return decode_with(file.get(), format, limit);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// Truncates an existing target at once, so its old content is lost even when encoding fails. A
// failure after the file was opened removes the partial file.
Status encode_image(const DecodedImage& image, ImageFormat format, const std::filesystem::path& target)
{
    bool created = false;
    Status written = [&]() -> Status {
        try {
            auto file = AMBREL_TRY(create_for_writing(target));
            // Set only after the open succeeded, so a target that could not be opened is not
            // deleted below.
            created = true;
            AMBREL_TRY(encode_with(image, format, file.get()));
            return close_written(std::move(file));
        } catch (const std::exception& error) {
            return fail(error.what());
        }
    }();
    // The stream was closed when the lambda returned. The result of the removal is ignored so that
    // the caller sees the encoding failure itself.
    if (!written && created) {
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
    }
    return written;
}

} // namespace ambrel::commands

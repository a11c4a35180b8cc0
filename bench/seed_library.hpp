#pragma once
// What the window benchmarks' seeds share: small JPEG pictures to fill a library with, and the
// scan that leaves the library as a user has it after the application has seen it once (every
// file's stamp stored, so the first pulses of the measured run do not read every file again).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "commands/image_convert.hpp"
#include "commands/scan.hpp"
#include "db/media.hpp"
#include "state/app_state.hpp"

namespace ambrel::bench {

constexpr std::uint32_t kSeedPictureWidth = 120;
constexpr std::uint32_t kSeedPictureHeight = 80;

// The bytes of small JPEGs in `count` colour gradients; `scratch` holds the encoder's file for a
// moment.
inline Result<std::vector<std::string>> seed_pictures(const std::filesystem::path& scratch, int count)
{
    constexpr std::uint32_t kWidth = kSeedPictureWidth;
    constexpr std::uint32_t kHeight = kSeedPictureHeight;
    std::vector<std::string> pictures;
    for (int variant = 0; variant < count; ++variant) {
        commands::DecodedImage image;
        image.width = kWidth;
        image.height = kHeight;
        image.channels = 3;
        image.pixels.resize(image.row_bytes() * kHeight);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* pixel = &image.pixels[(y * kWidth + x) * 3];
                pixel[0] = static_cast<std::uint8_t>(x * 2 + variant * 30);
                pixel[1] = static_cast<std::uint8_t>(y * 3 + variant * 50);
                pixel[2] = static_cast<std::uint8_t>(160 + variant * 10);
            }
        const std::filesystem::path file = scratch / ("variant-" + std::to_string(variant) + ".jpg");
        if (auto written = commands::encode_image(image, commands::ImageFormat::jpeg, file); !written)
            return std::unexpected(written.error());
        std::ifstream in(file, std::ios::binary);
        pictures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::remove(file);
    }
    return pictures;
}

// Scans the site's folder once its files are old enough for the scan to keep their stamps (a
// file written within the last two seconds may change again unseen, and is read again by the
// next scan), then checks that every row with a local file got its stamp.
inline Status scan_keeping_stamps(AppState& state, const std::string& site_id)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    AMBREL_TRY(commands::scan_local_folder(state, site_id));
    auto guard = AMBREL_TRY(state.db.lock());
    const auto list = AMBREL_TRY(db::list_media_with_stamps(guard.conn(), site_id));
    for (std::size_t i = 0; i < list.items.size(); ++i)
        if (list.items[i].local_hash && !list.stamps[i])
            return std::unexpected("the scan kept no stamp for " + list.items[i].filename);
    return {};
}

} // namespace ambrel::bench

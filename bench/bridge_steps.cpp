// The core's side of list_media, step by step, for a data folder seeded by bench_grid_seed:
// the store listing, the reply text by the tree writer (to_json + dump) and by the direct
// writer, and the whole command as the bridge runs it, beside the floor of the same run (one
// copy of text of the reply's size). Medians of 15 runs.
//
//   bench_grid_seed DIR SYNC_DIR 10000 && bench_bridge_steps DIR

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "commands/listing.hpp"
#include "db/media.hpp"
#include "models/json.hpp"
#include "models/json_text.hpp"
#include "state/app_state.hpp"

using namespace ambrel;

namespace {

double median_ms(const std::function<void()>& step)
{
    std::vector<double> runs;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_bridge_steps DATA_DIR\n");
        return 2;
    }
    auto state = init_app_state(argv[1]);
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    auto listed = commands::list_media(**state, "bench-site");
    if (!listed) {
        std::fprintf(stderr, "%s\n", listed.error().c_str());
        return 1;
    }
    const auto& items = *listed;
    const std::string tree_text = models::dump(models::to_json(items));
    const std::string direct_text = models::json_text(items);
    if (tree_text != direct_text) {
        std::fprintf(stderr, "the two writers disagree\n");
        return 1;
    }
    const auto* command = app::find_command("list_media");
    const nlohmann::json args = {{"siteId", "bench-site"}};

    std::size_t sink = 0;
    // The command's first run reads the store (nothing kept yet): one sample.
    const auto first_start = std::chrono::steady_clock::now();
    sink += command->run(**state, args)->size();
    const double first_run =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
    const double listing = median_ms([&] { sink += commands::list_media(**state, "bench-site")->size(); });
    const double rows_to_text = median_ms([&] {
        auto guard = (*state)->db.lock();
        sink += db::list_media_json(guard->conn(), "bench-site")->size();
    });
    // The list in the parts the page reads it in, each from where the one before ended.
    std::size_t part_count = 0;
    const double parts = median_ms([&] {
        auto guard = (*state)->db.lock();
        std::optional<std::string> after;
        std::size_t rows = 300;
        part_count = 0;
        do {
            auto part = db::list_media_changes(guard->conn(), "bench-site", 0, after, rows);
            sink += part->changed.size();
            after = std::move(part->next);
            rows = 2000;
            ++part_count;
        } while (after);
    });
    // The same as text, the rest after the first part in parts of `rest` rows (all at once when
    // none), the rows in the given form.
    const auto parts_text = [&](std::optional<std::size_t> rest, db::RowForm form) {
        return median_ms([&] {
            auto guard = (*state)->db.lock();
            std::optional<std::string> after;
            std::optional<std::size_t> rows = 300;
            do {
                auto text = db::list_media_changes_json(guard->conn(), "bench-site", 0, after, rows, form);
                sink += text->size();
                // The place to go on from: the answer's last member, or as values the one before `columns`.
                const bool values = form == db::RowForm::values;
                const auto at = (values ? text->find(R"(,"next":)") : text->rfind(R"(,"next":)")) + 8;
                const auto end = values ? text->find(R"(,"columns":)") : text->size() - 1;
                const auto next = nlohmann::json::parse(text->substr(at, end - at));
                after = next.is_null() ? std::nullopt : std::optional<std::string>(next.get<std::string>());
                rows = rest;
            } while (after);
        });
    };
    const double parts_records = parts_text(2000, db::RowForm::records);
    const double page_parts = parts_text(2000, db::RowForm::values);
    const double to_json = median_ms([&] { sink += models::to_json(items).size(); });
    const auto tree = models::to_json(items);
    const double dump = median_ms([&] { sink += models::dump(tree).size(); });
    const double direct = median_ms([&] { sink += models::json_text(items).size(); });
    const double whole = median_ms([&] { sink += command->run(**state, args)->size(); });
    std::string copy;
    const double floor = median_ms([&] {
        copy.assign(direct_text);
        sink += copy.size();
    });

    std::printf("list_media on the core's side: %zu items, %zu bytes of JSON\n", items.size(), direct_text.size());
    std::printf("  store listing (commands::list_media): %7.1f ms\n", listing);
    std::printf("  rows written straight to text (db::list_media_json): %7.1f ms (the listing + direct writer above, in one)\n",
                rows_to_text);
    std::printf("  the list in parts (300 rows, then 2,000 each: %zu parts), read from the store: records %7.1f ms, "
                "text %7.1f ms\n",
                part_count, parts, parts_records);
    std::printf("  the list as the page reads it (300 rows, then 2,000 each; rows as values), read from the store: text %7.1f ms\n",
                page_parts);
    std::printf("  tree writer: to_json %7.1f ms + dump %7.1f ms\n", to_json, dump);
    std::printf("  direct writer (json_text):            %7.1f ms\n", direct);
    std::printf("  whole command as the bridge runs it, first run (read from the store): %7.1f ms\n", first_run);
    std::printf("  whole command as the bridge runs it, asked again with nothing changed (the kept text): %7.1f ms\n",
                whole);
    std::printf("  floor (one copy of the reply's text): %7.1f ms\n", floor);
    return sink == 0;
}

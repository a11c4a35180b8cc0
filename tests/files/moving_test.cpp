// Placing files in a sync folder, moving them to and from "Trash", and writing files whole.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "files/moving.hpp"
#include "files/rename.hpp"
#include "files/whole_file.hpp"
#include "support/exfat_mount.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::files {
namespace {

namespace fs = std::filesystem;

// Makes missing parent folders and replaces existing contents. The stream is a temporary, so the
// file is closed when this returns.
void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as "", so tests check separately that a file exists where
// that matters.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Names in a folder that a temporary file would leave behind.
std::vector<std::string> leftovers(const fs::path& folder)
{
    std::vector<std::string> names;
    // The folder must exist, since the iterator throws otherwise. rfind with position 0 matches
    // only at the start of the name.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".ambrel-", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// A source inside the sync folder is moved and one outside it is copied. Other bytes at the target
// refuse both, with no numbered name tried, unlike move_file.
TEST(PlaceFileInSyncRoot, MovesFromInsideCopiesFromOutside)
{
    enum class Target { free, same, different };
    struct Case {
        const char* what;
        bool source_inside;
        Target target;
        bool ok;
        // False only for a successful placing from inside, even when the target already held the
        // same bytes: the source is then a spare copy and goes.
        bool source_stays;
    };
    const Case cases[] = {
        {"outside to a free name", false, Target::free, true, true},
        {"inside to a free name", true, Target::free, true, false},
        {"inside onto the same bytes", true, Target::same, true, false},
        {"outside onto the same bytes", false, Target::same, true, true},
        {"inside onto other bytes", true, Target::different, false, true},
        {"outside onto other bytes", false, Target::different, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path root = dir / "Site";
        // The sibling "Site-old" shares the folder's name as a prefix but is outside it.
        const fs::path source = c.source_inside ? root / "incoming/new.jpg" : dir / "Site-old/new.jpg";
        const fs::path target = root / "sub/photo.jpg";
        write_file(source, "new bytes");
        // Makes the root but not "sub", which exists only when a case writes the target first.
        // With a free target, placing has to create that folder itself.
        fs::create_directories(root);
        if (c.target == Target::same)
            write_file(target, "new bytes");
        if (c.target == Target::different)
            write_file(target, "old bytes");

        auto placed = place_file_in_sync_root(source, target, root);
        if (c.ok) {
            EXPECT_TRUE(placed) << placed.error();
            EXPECT_EQ(read_file(target), "new bytes");
        } else {
            // Refusal must leave both sides whole: the target keeps "old bytes", and the checks
            // below find the source still there with "new bytes".
            EXPECT_EQ(placed.error(), target.string() + " already exists with different contents.");
            EXPECT_EQ(read_file(target), "old bytes");
        }
        EXPECT_EQ(fs::exists(source), c.source_stays);
        if (c.source_stays)
            EXPECT_EQ(read_file(source), "new bytes");
        EXPECT_TRUE(leftovers(target.parent_path()).empty());
    }
}

TEST(PlaceFileInSyncRoot, RefusesWhatIsNotAFileAndLeavesTheSameFileAlone)
{
    test::TempDir dir;
    fs::create_directories(dir / "Site/folder");
    EXPECT_EQ(place_file_in_sync_root(dir / "Site/folder", dir / "Site/x.jpg", dir / "Site").error(),
              (dir / "Site/folder").string() + " is not a file.");
    // A missing source gets the same message as a folder, not the system's text for a missing
    // file.
    EXPECT_EQ(place_file_in_sync_root(dir / "missing.jpg", dir / "Site/x.jpg", dir / "Site").error(),
              (dir / "missing.jpg").string() + " is not a file.");
    EXPECT_FALSE(fs::exists(dir / "Site/x.jpg"));

    write_file(dir / "Site/a.jpg", "a");
    // Two spellings of one file. Taken for a source inside the folder with the same bytes at its
    // target, it would be removed as a spare, and the only copy would be lost.
    EXPECT_TRUE(place_file_in_sync_root(dir / "Site/a.jpg", dir / "Site/./a.jpg", dir / "Site"));
    EXPECT_EQ(read_file(dir / "Site/a.jpg"), "a");
}

// Different bytes at the target do not fail the move; it goes on to the next numbered name. With
// "a.jpg" and "a-1.jpg" both holding "other", the file lands at "a-2.jpg".
TEST(MoveFile, TrashMovesWithEqualAndDifferentContents)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before; // name, bytes at the target side
        std::string lands_at;
        // The bytes at the requested name afterwards: "moving" when the file landed there or
        // matched what was there, else the untouched "other".
        std::string target_bytes_after;
    };
    const Case cases[] = {
        {"free target", {}, "a.jpg", "moving"},
        {"target with the same bytes", {{"a.jpg", "moving"}}, "a.jpg", "moving"},
        {"target with other bytes", {{"a.jpg", "other"}}, "a-1.jpg", "other"},
        {"first numbered name taken", {{"a.jpg", "other"}, {"a-1.jpg", "other"}}, "a-2.jpg", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path source = dir / "S/Trash/a.jpg";
        write_file(source, "moving");
        for (const auto& [name, bytes] : c.before)
            write_file(dir / "S" / name, bytes);

        auto moved = move_file(source, dir / "S/a.jpg");
        ASSERT_TRUE(moved) << moved.error();
        // The result is the path really used, which callers need because it may differ from the
        // one they asked for.
        EXPECT_EQ(*moved, dir / "S" / c.lands_at);
        EXPECT_FALSE(fs::exists(source));
        EXPECT_EQ(read_file(dir / "S" / c.lands_at), "moving");
        EXPECT_EQ(read_file(dir / "S/a.jpg"), c.target_bytes_after);
    }
}

// A check that follows links would call this name free, since "nowhere.jpg" does not exist. The
// link must count as taken, survive as a link, and not be written through.
TEST(MoveFile, DanglingLinkAtTheTargetOnlyTakesTheName)
{
    test::TempDir dir;
    write_file(dir / "S/Trash/a.jpg", "moving");
    fs::create_symlink(dir / "nowhere.jpg", dir / "S/a.jpg");
    auto moved = move_file(dir / "S/Trash/a.jpg", dir / "S/a.jpg");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, dir / "S/a-1.jpg");
    EXPECT_EQ(read_file(dir / "S/a-1.jpg"), "moving");
    EXPECT_TRUE(fs::is_symlink(dir / "S/a.jpg"));
    EXPECT_FALSE(fs::exists(dir / "nowhere.jpg"));
}

TEST(MoveFile, MissingSourceSameFileAndNewTrashFolder)
{
    test::TempDir dir;
    write_file(dir / "S/a.jpg", "a");
    // A missing source is no error: the call succeeds with an empty optional, and the file at the
    // target is not touched.
    auto none = move_file(dir / "S/gone.jpg", dir / "S/a.jpg");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(read_file(dir / "S/a.jpg"), "a");

    // The same file under another spelling stays put, and the target comes back as it was given.
    // Treating it as a duplicate would delete the only copy.
    auto same = move_file(dir / "S/a.jpg", dir / "S/./a.jpg");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, dir / "S/./a.jpg");
    EXPECT_EQ(read_file(dir / "S/a.jpg"), "a");

    // "Trash" does not exist yet, so the move has to create it.
    auto trashed = move_file(dir / "S/a.jpg", dir / "S/Trash/a.jpg");
    ASSERT_TRUE(trashed);
    EXPECT_EQ(*trashed, dir / "S/Trash/a.jpg");
    EXPECT_EQ(read_file(dir / "S/Trash/a.jpg"), "a");
}

TEST(MoveFile, NoFreeNameLeft)
{
    test::TempDir dir;
    write_file(dir / "S/Trash/a.jpg", "moving");
    write_file(dir / "S/a.jpg", "other");
    // With "a.jpg" and "a-1.jpg" to "a-999.jpg" all taken, the move gives up instead of trying
    // "a-1000.jpg", and the source stays where it was.
    for (int n = 1; n <= 999; ++n)
        write_file(dir / "S" / ("a-" + std::to_string(n) + ".jpg"), "other");
    EXPECT_EQ(move_file(dir / "S/Trash/a.jpg", dir / "S/a.jpg").error(),
              "Could not find a free trash filename for " + (dir / "S/a.jpg").string() + ".");
    EXPECT_EQ(read_file(dir / "S/Trash/a.jpg"), "moving");
}

TEST(MoveFile, AcrossFileSystemsCopiesWholeThenRemoves)
{
    // /dev/shm is normally a tmpfs of its own. rename() cannot cross file systems, so the move has
    // to fall back to copying.
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no second file system at /dev/shm";
    test::TempDir dir;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/dev/shm/ambrel-move-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path other = pattern;
    write_file(other / "a.jpg", std::string(3 << 20, 'q'));
    // A mode unlike the usual 0644 of a new file, so the later check shows that the copy takes
    // over the source's permissions.
    fs::permissions(other / "a.jpg", fs::perms(0640));

    auto moved = move_file(other / "a.jpg", dir / "S/a.jpg");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(dir / "S/a.jpg"), std::string(3 << 20, 'q'));
    EXPECT_EQ(fs::status(dir / "S/a.jpg").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(other / "a.jpg"));
    EXPECT_TRUE(leftovers(dir / "S").empty());

    // A rename that cannot happen and a copy that fails leave nothing at the target.
    fs::create_directories(other / "folder");
    // A folder can neither be renamed across file systems nor copied as a single file, so both
    // ways fail. The source must survive, and neither a target nor a temporary file may appear.
    auto failed = rename_or_copy(other / "folder", dir / "S/folder");
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(dir / "S/folder"));
    EXPECT_TRUE(fs::is_directory(other / "folder"));
    EXPECT_TRUE(leftovers(dir / "S").empty());
    // mkdtemp only makes the folder; no object here owns it, so it is removed by hand.
    fs::remove_all(other);
}

// The result has three outcomes: true for renamed, false for a name already taken, and an error
// for a rename that failed, such as one with a missing source.
TEST(RenameNoReplace, NeverReplacesWhatLiesAtTheTarget)
{
    enum class Target { free, file, dangling_link };
    struct Case {
        const char* what;
        Target target;
        bool renamed;
    };
    const Case cases[] = {
        {"free target", Target::free, true},
        {"a file there", Target::file, false},
        {"a dangling link there", Target::dangling_link, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        write_file(dir / "source.jpg", "moving");
        if (c.target == Target::file)
            write_file(dir / "target.jpg", "the user's");
        if (c.target == Target::dangling_link)
            fs::create_symlink(dir / "nowhere", dir / "target.jpg");

        auto renamed = rename_no_replace(dir / "source.jpg", dir / "target.jpg");
        ASSERT_TRUE(renamed) << renamed.error();
        EXPECT_EQ(*renamed, c.renamed);
        // A refused rename must leave the source in place, so that the caller can try another name
        // with it.
        EXPECT_EQ(fs::exists(dir / "source.jpg"), !c.renamed);
        if (c.target == Target::file)
            EXPECT_EQ(read_file(dir / "target.jpg"), "the user's");
        if (c.renamed)
            EXPECT_EQ(read_file(dir / "target.jpg"), "moving");
    }
    test::TempDir dir;
    EXPECT_EQ(rename_no_replace(dir / "missing.jpg", dir / "target.jpg").error(),
              "No such file or directory (os error 2)");
}

TEST(WholeFileWriter, ANewFileAtAFreeNameLeavesOneThatAppearedThereAlone)
{
    test::TempDir dir;
    // The name is still free at this point; only the commit can find out that it was taken later.
    auto writer = WholeFileWriter::create(dir / "photo.jpg");
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write("downloaded"));
    // The user saves a file under the name between the free-name check and the rename.
    write_file(dir / "photo.jpg", "saved meanwhile");
    auto placed = writer->commit_no_replace();
    ASSERT_TRUE(placed) << placed.error();
    // False rather than an error: the commit worked as asked but found the name taken. commit()
    // would have replaced the user's file.
    EXPECT_FALSE(*placed);
    EXPECT_EQ(read_file(dir / "photo.jpg"), "saved meanwhile");
    // The writer is still alive here, so the temporary file must have gone with the refused
    // commit, not with the destructor.
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The names "a.jpg", "a-1.jpg", … "a-998.jpg" in the folder.
fs::path series_name(const fs::path& folder, unsigned k)
{
    // k = 0 gives "a.jpg" and k = 2 gives "a-2.jpg", the order in which move_file tries names.
    return folder / (k == 0 ? std::string("a.jpg") : "a-" + std::to_string(k) + ".jpg");
}

// Moves files into a folder while another program keeps saving files under the very names the
// moves pick, at the first free name of the series, as a user's program would, never replacing:
// every file, moved or saved, is still there with its bytes. `move` puts one file at a name of
// the series.
void expect_moves_and_saves_all_kept(const fs::path& dir, const std::function<Status(const fs::path&)>& move)
{
    // 150 moves and at most 400 saves need 550 names, well within the 999 the loops try, so
    // running out of names cannot explain a failure.
    constexpr int kMoves = 150;
    // Each file gets bytes of its own, "moved 0" to "moved 149", so a lost or overwritten file can
    // be told from the others by content alone.
    for (int i = 0; i < kMoves; ++i)
        write_file(dir / "S/Trash" / ("a" + std::to_string(i) + ".jpg"), "moved " + std::to_string(i));
    fs::create_directories(dir / "S");

    // Atomic because both threads use it. The vector below needs no lock: only the user thread
    // touches it until join().
    std::atomic<bool> done{false};
    std::vector<std::string> saved;
    std::thread user([&] {
        for (int n = 0; !done.load() && n < 400; ++n) {
            for (unsigned k = 0; k < 999; ++k) {
                // O_EXCL makes the check and the creation one step, and fails on any existing
                // name. The simulated user therefore never overwrites a moved file, and any loss
                // comes from the move.
                const int fd = ::open(series_name(dir / "S", k).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                // A failed open is read as a taken name, and the next one in the series is tried.
                if (fd < 0)
                    continue;
                const std::string bytes = "saved " + std::to_string(n);
                EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                ::close(fd);
                saved.push_back(bytes);
                break;
            }
        }
    });
    for (int i = 0; i < kMoves; ++i) {
        auto moved = move(dir / "S/Trash" / ("a" + std::to_string(i) + ".jpg"));
        ASSERT_TRUE(moved) << moved.error();
    }
    done = true;
    // Only after the join may this thread read the saved list, which is then complete.
    user.join();

    std::multiset<std::string> expected(saved.begin(), saved.end());
    for (int i = 0; i < kMoves; ++i)
        expected.insert("moved " + std::to_string(i));
    // Multisets compare contents and counts whatever names the files ended up with. A lost file is
    // missing from one side, and a duplicated or half-written one is extra. The listing does not
    // descend, so "Trash" is left out.
    std::multiset<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir / "S"))
        if (entry.is_regular_file())
            found.insert(read_file(entry.path()));
    EXPECT_EQ(found, expected);
}

// Asks for "a.jpg" and lets move_file choose the number, so it competes for the same names as the
// user thread. The name chosen is dropped, because the caller compares contents only.
Status move_into_series(const fs::path& source, const fs::path& folder)
{
    auto moved = move_file(source, series_name(folder, 0));
    if (!moved)
        return fail(moved.error());
    return {};
}

TEST(MoveFile, AFileSavedAtTheChosenNameMeanwhileSurvives)
{
    test::TempDir dir;
    expect_moves_and_saves_all_kept(dir.path(), [&](const fs::path& source) { return move_into_series(source, dir / "S"); });
}

// The road of file systems with neither no-replace renames nor hard links, taken directly.
TEST(RenameOntoReservation, AFileSavedAtTheChosenNameMeanwhileSurvives)
{
    test::TempDir dir;
    // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
    // from.
    expect_moves_and_saves_all_kept(dir.path(), [&](const fs::path& source) -> Status {
        // Each call tries a single name and gives false when it is taken, so the walk through the
        // series is done here; an error ends it at once.
        for (unsigned k = 0; k < 999; ++k)
            if (AMBREL_TRY(rename_onto_reservation(source, series_name(dir / "S", k))))
                return {};
        return fail("no free name left");
    });
    // A taken name is left as it is, and a failed rename takes its reservation back.
    write_file(dir / "taken.jpg", "the user's");
    write_file(dir / "source.jpg", "moving");
    EXPECT_FALSE(rename_onto_reservation(dir / "source.jpg", dir / "taken.jpg").value());
    EXPECT_EQ(read_file(dir / "taken.jpg"), "the user's");
    fs::create_directories(dir / "folder");
    // A folder cannot be renamed onto an ordinary file, so this fails once the name is reserved.
    // An empty file left at "free.jpg" would look like a real one and block the name.
    EXPECT_FALSE(rename_onto_reservation(dir / "folder", dir / "free.jpg").has_value());
    EXPECT_FALSE(fs::exists(dir / "free.jpg"));
    EXPECT_EQ(rename_onto_reservation(dir / "missing.jpg", dir / "free.jpg").error(),
              "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "free.jpg"));
}

// The same on a real exFAT drive, where the file system offers neither.
TEST(MoveFile, OnExfatAFileSavedAtTheChosenNameMeanwhileSurvives)
{
    test::TempDir dir;
    test::ExfatMount drive(dir.path());
    if (!drive.mounted())
        GTEST_SKIP() << drive.skip_reason();
    write_file(drive.path() / "probe", "x");
    // Proves that the drive refuses hard links. Were they available, the moves could take another
    // road and the test would not cover this one.
    ASSERT_NE(::link((drive.path() / "probe").c_str(), (drive.path() / "probe-link").c_str()), 0);
    // Source and target both lie on the mounted drive, so the moves stay within exFAT instead of
    // crossing file systems.
    expect_moves_and_saves_all_kept(drive.path(),
                                    [&](const fs::path& source) { return move_into_series(source, drive.path() / "S"); });
}

TEST(CopyFileWhole, FailedCopyLeavesNothingAtTheTarget)
{
    test::TempDir dir;
    fs::create_directories(dir / "folder");
    // One source exists but cannot be read as a file, the other does not exist; neither may leave
    // an empty or partial target behind.
    EXPECT_FALSE(copy_file_whole(dir / "folder", dir / "copy.jpg"));
    EXPECT_FALSE(copy_file_whole(dir / "missing.jpg", dir / "copy.jpg"));
    EXPECT_FALSE(fs::exists(dir / "copy.jpg"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(WholeFileWriter, AppearsOnlyWhenCommitted)
{
    test::TempDir dir;
    write_file(dir / "a.jpg", "old");
    {
        // The inner scope ends the writer's life without a commit, as an early return on an error
        // would.
        auto writer = WholeFileWriter::create(dir / "a.jpg");
        ASSERT_TRUE(writer) << writer.error();
        // The temporary file shares the target's folder so that the final rename stays on one file
        // system and puts the finished file in place in one step.
        EXPECT_EQ(writer->temp_path().parent_path(), dir.path());
        EXPECT_EQ(writer->temp_path().filename().string().front(), '.');
        ASSERT_TRUE(writer->write("half"));
        EXPECT_TRUE(fs::exists(writer->temp_path()));
        // Dropped without commit: the temporary file goes, the old file stays.
    }
    EXPECT_EQ(read_file(dir / "a.jpg"), "old");
    EXPECT_TRUE(leftovers(dir.path()).empty());

    auto writer = WholeFileWriter::create(dir / "a.jpg");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("new "));
    // Writes append: "new " and "bytes" become "new bytes" once committed.
    ASSERT_TRUE(writer->write("bytes"));
    // Unlike commit_no_replace(), this replaces the old file at the name.
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read_file(dir / "a.jpg"), "new bytes");
    EXPECT_TRUE(leftovers(dir.path()).empty());

    // The writer does not create missing folders, unlike move_file and place_file_in_sync_root,
    // and it reports this at create() before any bytes are written.
    EXPECT_FALSE(WholeFileWriter::create(dir / "no-such-folder/a.jpg"));
}

} // namespace
} // namespace ambrel::files

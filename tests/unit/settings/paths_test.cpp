/*
 * Exercises the path and file helpers on real files: where the configuration folder lies, how a
 * replacing write treats links, what a read refuses and which leftover temporaries are removed.
 * Most tests build their own temporary folder, so they share no files. Failed reads return their
 * reason as text, and the tests compare it exactly to tell one refusal from another.
 */
#include "settings/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "settings_fixture.hpp"

namespace duz::settings::testing {
namespace {
TEST(Paths, ApplicationAndLegacyFolders) {
  ScopedEnv home("HOME", "/home/tester");
  {
    // The inner block ends this override before the loop below sets the same variable again.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(app_folder().value(), std::filesystem::path("/tmp/cfg") / DUZ_IDENTIFIER);
    EXPECT_EQ(legacy_app_folder().value(), std::filesystem::path("/tmp/cfg") / DUZ_LEGACY_IDENTIFIER);
  }
  // An empty or relative value counts as unset, and the folder falls back to .config under HOME.
  for (const char* ignored : {"", "relative/cfg"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(config_home().value(), std::filesystem::path("/home/tester/.config")) << ignored;
  }
}

TEST(Paths, ReplacingWriteCreatesFoldersAndLeavesNoTemporary) {
  TempFolder folder;
  const auto file = folder.path() / "a" / "b" / "x.json";
  ASSERT_TRUE(write_file_replacing(file, "one"));
  ASSERT_TRUE(write_file_replacing(file, "two"));
  EXPECT_EQ(read_file(file), "two");
  // Counts what lies beside the file after two writes. A temporary left by either one would make
  // it 2.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Paths, AReplacingWriteGoesThroughALinkToAFileButReplacesALinkToAnythingElse) {
  TempFolder folder;
  namespace fs = std::filesystem;
  const auto real = folder.path() / "dotfiles" / "x.json";
  fs::create_directories(real.parent_path());
  ASSERT_TRUE(write_file_replacing(real, "old"));
  const auto linked = folder.path() / "x.json";
  // The target is relative to the link's own folder, not to the working directory.
  fs::create_symlink("dotfiles/x.json", linked);
  ASSERT_TRUE(write_file_replacing(linked, "new"));
  // Renaming a new file over the link's path would turn the link into a plain file and leave "old"
  // in the real one.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked)));
  EXPECT_EQ(read_file(real), "new");

  const auto dangling = folder.path() / "y.json";
  fs::create_symlink("dotfiles/y.json", dangling);  // names the file to create
  ASSERT_TRUE(write_file_replacing(dangling, "made"));
  EXPECT_EQ(read_file(folder.path() / "dotfiles" / "y.json"), "made");

  // A link to a folder can't be written through, so the link itself gives way to a plain file and
  // the folder stays.
  const auto to_folder = folder.path() / "z.json";
  fs::create_symlink("dotfiles", to_folder);
  ASSERT_TRUE(write_file_replacing(to_folder, "plain"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(to_folder)));
  EXPECT_EQ(read_file(to_folder), "plain");
  EXPECT_TRUE(fs::is_directory(folder.path() / "dotfiles"));
}

TEST(Paths, SettingsReadsRefuseWhatIsNoSmallRegularFile) {
  TempFolder folder;
  namespace fs = std::filesystem;
  const auto big = folder.path() / "big";
  ASSERT_TRUE(write_file_replacing(big, std::string(kMaxSettingsFileBytes + 1, 'x')));
  EXPECT_EQ(read_whole_file(big).error(), "larger than 1048576 bytes");
  // The same file is accepted once the caller raises the limit by the one byte it is over.
  EXPECT_EQ(read_whole_file(big, kMaxSettingsFileBytes + 1).value().size(), kMaxSettingsFileBytes + 1);
  const auto fifo = folder.path() / "fifo";
  // An ordinary open of a FIFO for reading waits for a writer. None comes here, so a read without
  // a guard would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_whole_file(fifo).error(), "not a regular file");
  const auto zero = folder.path() / "zero";
  // The device never reaches an end, and the type has to be judged after following the link.
  fs::create_symlink("/dev/zero", zero);
  EXPECT_EQ(read_whole_file(zero).error(), "not a regular file");
  EXPECT_EQ(read_whole_file(folder.path()).error(), "not a regular file");
  EXPECT_EQ(read_whole_file(folder.path() / "missing").error(), "No such file or directory");
}

// A folder the program keeps to itself: links are followed only while they stay in it.
TEST(Paths, FolderReadsFollowNoLinkOutOfTheFolder) {
  TempFolder root;
  namespace fs = std::filesystem;
  const auto folder = root.path() / "own";
  fs::create_directories(folder / "sub");
  ASSERT_TRUE(write_file_replacing(folder / "sub" / "real", "inside"));
  ASSERT_TRUE(write_file_replacing(root.path() / "secret", "outside"));
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_symlink("sub/real", folder / "to-inside");
  fs::create_symlink("../secret", folder / "to-outside");
  // Starts inside but climbs out: sub, back to own, up to the root, then secret. Looking only at
  // the start of the target would miss it.
  fs::create_symlink("sub/../../secret", folder / "through-sub");
  fs::create_symlink("/dev/zero", folder / "to-device");
  fs::create_symlink("fifo", folder / "to-fifo");
  fs::create_symlink("gone", folder / "dangling");
  // Resolves to the folder itself, which counts as inside, so it is refused for its type and not
  // as a link.
  fs::create_symlink(".", folder / "to-itself");
  struct Case {
    const char* name;
    tl::expected<std::string, std::string> read;
  };
  // The device link is refused for leaving the folder, not for its type, so the location is judged
  // first. The FIFO link stays inside and fails on type.
  const Case cases[] = {
      {"sub/real", "inside"},
      {"to-inside", "inside"},
      {"to-outside", tl::unexpected(std::string("a link out of its folder"))},
      {"through-sub", tl::unexpected(std::string("a link out of its folder"))},
      {"to-device", tl::unexpected(std::string("a link out of its folder"))},
      {"fifo", tl::unexpected(std::string("not a regular file"))},
      {"to-fifo", tl::unexpected(std::string("not a regular file"))},
      {"dangling", tl::unexpected(std::string("No such file or directory"))},
      {"to-itself", tl::unexpected(std::string("not a regular file"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::read_file_in_folder(folder, folder / c.name, 64), c.read) << c.name;
  }
  // One byte over the limit of 64 passed to the read.
  ASSERT_TRUE(write_file_replacing(folder / "big", std::string(65, 'x')));
  EXPECT_EQ(files::read_file_in_folder(folder, folder / "big", 64).error(), "larger than 64 bytes");
}

TEST(Paths, StaleTemporariesOfEndedProcessesAreRemoved) {
  TempFolder folder;
  const auto file = folder.path() / "config.json";
  ASSERT_TRUE(write_file_replacing(file, "{}"));
  // Temporaries carry the process number between the file's name and ".tmp". The one with this
  // process's own number is removed even though the process is running.
  const auto own = folder.path() / ("config.json." + std::to_string(::getpid()) + ".tmp");
  const auto ended = folder.path() / "config.json.999999999.tmp";  // above any pid Linux hands out
  const auto parent = folder.path() / ("config.json." + std::to_string(::getppid()) + ".tmp");  // still running
  // Its process has ended too, but it belongs to another file, so cleaning up for config.json
  // leaves it alone.
  const auto other = folder.path() / "other.json.999999999.tmp";
  for (const auto& f : {own, ended, parent, other}) ASSERT_TRUE(write_file_replacing(f, "half"));
  remove_stale_temporaries(file);
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(std::filesystem::exists(parent));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(read_file(file), "{}");
}

}  // namespace
}  // namespace duz::settings::testing

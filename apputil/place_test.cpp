/*
 * Puts files, links and directories in place inside a real temporary directory and then looks at
 * what the file system holds. The fixture keeps that directory open, and the tests hand its
 * descriptor, a name and the whole path to the functions as a FileAt. Results are checked through
 * See, which looks at one path without following a link, and through Names, where a forgotten
 * companion shows up as an extra entry. Checks that need another owner run only as root.
 */
#include "apputil/place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "../tests/temp_dir.h"
#include "apputil/dir.h"

namespace apputil {
namespace {

// What lstat tells of a path. The defaults stand for a path that could not be looked at, so mode 0
// passes no file type test.
struct Seen {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  ino_t ino = 0;
};
Seen See(const std::string& path) {
  struct stat st;
  // A link is described itself, not its target, which the owner and inode checks on links rely on.
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode, st.st_uid, st.st_ino};
}

void WriteAt(const std::string& path, const char* content) { std::ofstream(path) << content; }

// A directory, open, in which things are put in place.
class PlaceTest : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = apputil::UniqueFd(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A fatal failure in SetUp keeps the test body from running, so no test works with an invalid
    // descriptor.
    ASSERT_TRUE(fd_.Valid());
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  // Every name in the directory.
  std::set<std::string> Names() const {
    // Just the top level is listed: what lies inside a subdirectory does not count.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.insert(e.path().filename());
    return names;
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first: the descriptor is closed before the directory
  // object goes.
  apputil::UniqueFd fd_;
};

TEST(CompanionTest, EveryLegalNameHasOneThatFits) {
  const std::string stamp = "20261217152000";
  EXPECT_EQ(CompanionName("tool", stamp), "tool-" + stamp);
  // The longest name that is kept whole: with NAME_MAX 255 it has 240 bytes, and 240 + 1 + 14
  // gives exactly 255.
  EXPECT_EQ(CompanionName(std::string(NAME_MAX - 15, 'n'), stamp).size(), size_t{NAME_MAX});
  // Longer names are cut and told apart by a hash of the whole name, before the stamp.
  std::set<std::string> seen;
  // Lengths 241, 254 and 255 are all too long. Each name is cut to 255 - 1 - 14 - 17 = 223 bytes,
  // all "n", so the six companions differ in nothing but the hash.
  for (size_t length : {NAME_MAX - 14, NAME_MAX - 1, NAME_MAX}) {
    for (char last : {'a', 'b'}) {
      const std::string name = std::string(length - 1, 'n') + last;
      const std::string companion = CompanionName(name, stamp);
      EXPECT_LE(companion.size(), size_t{NAME_MAX}) << length;
      EXPECT_TRUE(companion.ends_with("-" + stamp)) << companion;
      EXPECT_TRUE(seen.insert(companion).second) << "two names, one companion: " << companion;
    }
  }
}

TEST_F(PlaceTest, NewFileIsSeenOnlyOncePlaced) {
  const std::string name = "file", path = Path(name);
  dir_.Write(name, "old");
  {
    // The inner scope ends without Place, so the destructor has to drop the file.
    auto made = NewFile::Make({fd_.Get(), name, path}, 0640);
    ASSERT_TRUE(made.Ok());
    ASSERT_TRUE(made.value.Valid());
    ASSERT_EQ(write(made.value.Fd(), "dropped", 7), 7);
    // Relies on a file system that supports O_TMPFILE; elsewhere Make creates the companion name
    // at once and it would be listed here.
    EXPECT_EQ(Names(), std::set<std::string>{name});  // nothing named while it is written
  }                                                   // dropped
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(), std::set<std::string>{name});

  auto made = NewFile::Make({fd_.Get(), name, path}, 0640);
  ASSERT_EQ(write(made.value.Fd(), "new", 3), 3);
  // An Errno or a Status is true when it holds an error, so false means success here and for
  // Place.
  EXPECT_FALSE(made.value.Flush());
  EXPECT_FALSE(made.value.Place({fd_.Get(), name, path}));
  EXPECT_EQ(ReadFile(path), "new");
  // Make passes the mode to open, so the process's umask takes its bits from 0640.
  EXPECT_EQ(See(path).mode & 07777, 0640 & ~apputil::Umask());
  EXPECT_EQ(Names(), std::set<std::string>{name});
}

TEST_F(PlaceTest, PlaceFileLeavesNothingBehindOnFailure) {
  dir_.Write("target", "old");
  std::filesystem::create_directory(Path("dir"));
  dir_.Write("dir/inside", "");
  const std::string target = "target", dir = "dir";
  const std::string target_path = Path(target), dir_path = Path(dir);
  const auto write_new = [](int fd) -> apputil::Status {
    if (write(fd, "new", 3) != 3) return apputil::Error{"write", "", "short"};
    return std::nullopt;
  };
  // The content's own error, and a rename over a directory that is not empty.
  auto err = PlaceFile({fd_.Get(), target, target_path}, [](int) -> apputil::Status {
    return apputil::Error{"fill", "x", "no"};
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "fill x: no");
  // The rename fails after Link has given the file its companion name. That name stays recorded in
  // the NewFile, whose destructor removes it, as the Names check below confirms.
  err = PlaceFile({fd_.Get(), dir, dir_path}, write_new);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->op, "rename");
  EXPECT_EQ(ReadFile(target_path), "old");
  EXPECT_EQ(Names(), (std::set<std::string>{"dir", "target"}));
  // The same content goes in over an ordinary file, so the failure above came from the target and
  // not from write_new.
  EXPECT_FALSE(PlaceFile({fd_.Get(), target, target_path}, write_new));
  EXPECT_EQ(ReadFile(target_path), "new");
}

// Each row prepares something at a fresh name and states whether PlaceLink keeps it, replaces it
// or fails. The last row's kKept is not compared, since the loop moves on after checking the
// error.
TEST_F(PlaceTest, LinkReplacesWhateverIsThereInOneStep) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;  // what is at the name before
    Placed placed;
    bool error;
  } cases[] = {
      {"nothing", [](const std::string&) {}, Placed::kMade, false},
      {"the same link", [](const std::string& p) { symlink("text", p.c_str()); }, Placed::kKept,
       false},
      {"another link", [](const std::string& p) { symlink("other", p.c_str()); }, Placed::kMade,
       false},
      {"a file", [](const std::string& p) { WriteAt(p, "x"); }, Placed::kMade, false},
      {"an empty directory", [](const std::string& p) { mkdir(p.c_str(), 0755); }, Placed::kMade,
       false},
      {"a directory with entries",
       [](const std::string& p) {
         mkdir(p.c_str(), 0755);
         WriteAt(p + "/x", "");
       },
       Placed::kKept, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Names grow by one letter per case, "l", "ll" and so on, so the cases cannot disturb one
    // another.
    const std::string name = std::string(1 + static_cast<size_t>(i++), 'l'), path = Path(name);
    c.make(path);
    const Seen before = See(path);
    auto placed = PlaceLink({fd_.Get(), name, path}, "text");
    EXPECT_EQ(bool(placed.error), c.error);
    if (c.error) {
      EXPECT_EQ(placed.error->Text(), "symlink " + path + ": directory not empty");
      // Removing the directory is tried before any link is made, so a refusal leaves it standing.
      EXPECT_TRUE(S_ISDIR(See(path).mode));
      continue;
    }
    EXPECT_EQ(placed.value, c.placed);
    EXPECT_EQ(std::filesystem::read_symlink(path), "text");
    if (c.placed == Placed::kKept) {
      // The same inode shows that the old link itself stayed, rather than being replaced by an
      // equal one.
      EXPECT_EQ(See(path).ino, before.ino);
    }
  }
  EXPECT_EQ(Names().size(), std::size(cases));  // no companion left
}

TEST_F(PlaceTest, LinkGetsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give another owner";
  const std::string name = "link", path = Path(name);
  ASSERT_EQ(symlink("text", path.c_str()), 0);  // the right text, root's
  // Matching text is not enough to keep a link when an owner is asked for: uid 0 differs from
  // 1000, so it is made anew. The second call below finds both right and keeps it.
  auto placed = PlaceLink({fd_.Get(), name, path}, "text", Owner{1000, 1000});
  EXPECT_FALSE(placed.error);
  EXPECT_EQ(placed.value, Placed::kMade);
  EXPECT_EQ(See(path).uid, 1000u);
  EXPECT_EQ(PlaceLink({fd_.Get(), name, path}, "text", Owner{1000, 1000}).value, Placed::kKept);
}

TEST_F(PlaceTest, DirectoryIsMadeWithExactlyItsBits) {
  // Bits mkdir alone would not give: special ones, ones the umask takes, and none of a
  // set-group-ID parent's.
  ASSERT_EQ(mkdir(Path("sgid").c_str(), 0755), 0);
  // mkdir leaves out the set-group-ID bit, so it takes a separate chmod.
  ASSERT_EQ(chmod(Path("sgid").c_str(), 02755), 0);
  apputil::UniqueFd sgid(open(Path("sgid").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Bits decide the way taken: 0750 & 022 is 0, so mkdir can do it alone, while 0777 & 022 leaves
  // 022 and sends the directory through its companion name. Under "sgid" even 0755 goes that way,
  // because a new directory would inherit the parent's bit.
  struct Case {
    int dir;
    const char* name;
    mode_t mode, umask;
  } cases[] = {
      {fd_.Get(), "plain", 0750, 022},   {fd_.Get(), "setgid", 02750, 022},
      {fd_.Get(), "sticky", 01777, 022}, {fd_.Get(), "masked", 0777, 022},
      {sgid.Get(), "plain", 0755, 022},  {sgid.Get(), "setuid", 04711, 0},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    const std::string path = (c.dir == fd_.Get() ? Path("") : Path("sgid/")) + name;
    SCOPED_TRACE(path);
    auto placed = PlaceDir({c.dir, name, path}, c.mode, c.umask);
    ASSERT_FALSE(placed.error) << placed.error->Text();
    EXPECT_EQ(placed.value.placed, Placed::kMade);
    EXPECT_EQ(See(path).mode & 07777, c.mode);
    struct stat st;
    ASSERT_EQ(fstat(placed.value.fd.Get(), &st), 0);
    // A descriptor opened under the companion name still refers to the same directory after the
    // rename.
    EXPECT_EQ(st.st_ino, See(path).ino);  // the descriptor is the directory placed
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"masked", "plain", "setgid", "sgid", "sticky"}));
}

TEST_F(PlaceTest, WhatIsThereIsKeptOrRefused) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  dir_.Write("file", "");
  ASSERT_EQ(symlink("dir", Path("link").c_str()), 0);
  const std::string dir = "dir", file = "file", link = "link";
  // FileAt holds references; the temporary from Path lives until the end of the whole expression,
  // which outlasts the call.
  auto kept = PlaceDir({fd_.Get(), dir, Path(dir)}, 02755, 0);
  ASSERT_TRUE(kept.Ok());
  EXPECT_EQ(kept.value.placed, Placed::kKept);
  EXPECT_EQ(See(Path(dir)).mode & 07777, 0700u);  // an existing directory keeps its bits
  // The file gives ENOTDIR, and PlaceDir goes on to make a directory only after ENOENT.
  auto refused = PlaceDir({fd_.Get(), file, Path(file)}, 0755, 0);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Text(), "open " + Path(file) + ": not a directory");
  if (geteuid() == 0) {
    EXPECT_TRUE(PlaceDir({fd_.Get(), link, Path(link)}, 0755, 0).Ok());  // root's link
    // lchown changes the link's own owner; chown would follow it to "dir". The same link, followed
    // while root owned it, is now refused.
    ASSERT_EQ(lchown(Path(link).c_str(), 1000, 1000), 0);
    EXPECT_EQ(PlaceDir({fd_.Get(), link, Path(link)}, 0755, 0).error->reason,
              "too many levels of symbolic links");
  }
}

TEST_F(PlaceTest, DirectoryMadeWithItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give another owner";
  const std::string name = "owned", path = Path(name);
  // Asking for an owner rules out mkdir alone: the directory starts as 0700 at its companion name
  // and is renamed once owner and mode are set.
  auto placed = PlaceDir({fd_.Get(), name, path}, 04750, 0, Owner{1000, 1000});
  ASSERT_TRUE(placed.Ok());
  EXPECT_EQ(See(path).uid, 1000u);
  EXPECT_EQ(See(path).mode & 07777, 04750u);  // set after the owner, which would clear it
}

TEST_F(PlaceTest, MoveAsideNeverReplacesAndNamesWhereItWent) {
  const std::string name = "work", path = Path(name);
  std::filesystem::create_directory(path);
  dir_.Write("work.unsafe", "taken in advance");
  // The first try meets the file at "work.unsafe" and gets EEXIST, so the next one adds "-" and
  // eight random characters.
  auto moved = MoveAside({fd_.Get(), name, path}, "work.unsafe");
  ASSERT_TRUE(moved.Ok());
  EXPECT_TRUE(moved.value.starts_with("work.unsafe-")) << moved.value;
  EXPECT_EQ(ReadFile(Path("work.unsafe")), "taken in advance");
  EXPECT_TRUE(std::filesystem::is_directory(Path(moved.value)));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The first choice, when free, is taken as it is.
  std::filesystem::create_directory(path);
  EXPECT_EQ(MoveAside({fd_.Get(), name, path}, "free").value, "free");
  // The move to "free" took the directory away, so the source is missing; that error is returned
  // at once instead of trying another name.
  const auto missing = MoveAside({fd_.Get(), name, path}, "again");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Text(), "rename " + path + ": no such file or directory");
}

}  // namespace
}  // namespace apputil

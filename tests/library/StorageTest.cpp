// Where a download's bytes go: part files and the single preallocated file, on real files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "Files.h"
#include "InChild.h"
#include "TempDir.h"
#include "qnlibcurl.h"
#include "storage/storage.h"

using namespace tessel::test;
namespace fs = std::filesystem;

namespace {

// The tests compare this sentence whole with the storage's error text, for a part file and for the
// single file alike, so a change of its wording has to be made in both places.
std::string refusal(const std::string &path) {
  return "The file " + path +
         " already exists and is not part of this download; move it away or choose another "
         "destination";
}

// Gives -1 when stat fails, which keeps a missing file apart from an empty one. A link is
// followed, so the size is that of its target.
std::int64_t file_size(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A download's bytes cut into pieces of a few hundred bytes, in a scrambled order.
struct Chunk {
  // Index into the list of first bytes the chunk was cut from.
  std::int32_t segment;
  // Offset in the whole download, not in the segment's part file.
  std::int64_t pos;
  std::int64_t size;
};
// Each segment runs from its own first byte to the next one's, and the last to size: {0, 2500,
// 7000} with 9000 gives 0 to 2500, 2500 to 7000 and 7000 to 9000. A segment that starts where the
// next one does yields no chunk. Together the chunks cover every byte once.
std::vector<Chunk> scrambled_chunks(const std::vector<std::int64_t> &firsts, std::int64_t size) {
  // A fixed seed draws the same chunk lengths on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const std::int64_t end = i + 1 < firsts.size() ? firsts[i + 1] : size;
    for (std::int64_t pos = firsts[i]; pos < end;) {
      // The 1 makes every step advance, so the loop ends. The minimum stops a chunk at its
      // segment's end, because a write names a single segment: at 2400 in a segment that ends at
      // 2500, a draw of 300 is cut to 100.
      const std::int64_t n = std::min<std::int64_t>(end - pos, 1 + gen() % 700);
      chunks.push_back({static_cast<std::int32_t>(i), pos, n});
      pos += n;
    }
  }
  std::shuffle(chunks.begin(), chunks.end(), gen);
  return chunks;
}

// Every test ends with the descriptors it started with.
class StorageTest : public testing::Test {
 protected:
  void SetUp() override { descriptors_ = open_descriptors(); }
  // A test's local storages are destroyed before this runs, so descriptors that they close only in
  // their destructors do not count as leaked.
  void TearDown() override { EXPECT_EQ(open_descriptors(), descriptors_) << "descriptors leaked"; }

  // The name may hold a folder too, as in "no/f". For part files the result is a prefix, to which
  // the storage appends the part's number.
  std::string at(const std::string &name) const { return dir_.path() / name; }
  std::set<std::string> names() const { return file_names(dir_.path()); }

  TempDir dir_;
  std::size_t descriptors_ = 0;
};

// Each case empties the folder, lays out what is there beforehand, opens the storage and then
// compares the code, the text, the complete list of names and the old files' bytes. A failed
// opening must therefore take back the parts it had already made: with part 1 in the way, f0 may
// not remain.
TEST_F(StorageTest, OpeningCreatesExclusivelyOrReusesAsAsked) {
  // A prefix whose part 9 has the longest name a folder takes, so part 10 cannot be created.
  const std::string long_name(254, 'n');
  struct Case {
    const char *label;
    std::function<void()> setup;
    std::string prefix;
    int parts;  // 0: the single file at prefix
    bool reuse;
    // 0 means that the opening succeeds, and only then is a storage expected in the result.
    std::int32_t code;
    std::string text;
    std::set<std::string> names_after;
  };
  // The long name works by counting: 254 letters and one digit make 255 bytes, the usual limit for
  // a name, and "10" makes 256. Parts 0 to 9 are thus created before part 10 fails, and all ten
  // have to be gone afterwards.
  const Case cases[] = {
      {"fresh parts", [] {}, at("f"), 3, false, 0, "", {"f0", "f1", "f2"}},
      {"part 1 exists",
       [&] { write_file(at("f1"), "mine"); },
       at("f"),
       3,
       false,
       QN_ERR_PART_EXISTS,
       refusal(at("f1")),
       {"f1"}},
      {"part 2 is a dangling link",
       [&] { fs::create_symlink(at("nowhere"), at("f2")); },
       at("f"),
       3,
       false,
       QN_ERR_PART_EXISTS,
       refusal(at("f2")),
       {"f2"}},
      {"part 0 is a folder",
       [&] { fs::create_directory(at("f0")); },
       at("f"),
       2,
       false,
       QN_ERR_PART_EXISTS,
       refusal(at("f0")),
       {"f0"}},
      {"reuse keeps part 0, makes part 1",
       [&] { write_file(at("f0"), "mine"); },
       at("f"),
       2,
       true,
       0,
       "",
       {"f0", "f1"}},
      {"reuse refuses a link in a part's place",
       [&] {
         // The link gets a real file as its target, so it is refused for being a link and not
         // because it leads nowhere. The target's bytes are compared afterwards as well.
         write_file(at("theirs"), "mine");
         fs::create_symlink(at("theirs"), at("f1"));
       },
       at("f"),
       3,
       true,
       QN_ERR_PART_EXISTS,
       refusal(at("f1")),
       {"f1", "theirs"}},
      {"missing folder",
       [] {},
       at("no/f"),
       2,
       false,
       QN_ERR_PART_CREATE,
       "The part file " + at("no/f") + "0 could not be created: No such file or directory",
       {}},
      {"part 10 cannot be made after parts 0 to 9 were",
       [] {},
       at(long_name),
       11,
       false,
       QN_ERR_PART_CREATE,
       "The part file " + at(long_name) + "10 could not be created: File name too long",
       {}},
      {"fresh single file", [] {}, at("s"), 0, false, 0, "", {"s"}},
      {"single file exists",
       [&] { write_file(at("s"), "mine"); },
       at("s"),
       0,
       false,
       QN_ERR_PART_EXISTS,
       refusal(at("s")),
       {"s"}},
      {"reuse keeps the single file",
       [&] { write_file(at("s"), "mine"); },
       at("s"),
       0,
       true,
       0,
       "",
       {"s"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto &entry : fs::directory_iterator(dir_.path()))
      fs::remove_all(entry.path());
    c.setup();
    // Taken after the setup and before the opening. symlink_status does not follow links, so links
    // and folders are left out, and a dangling link is never read.
    const std::map<std::string, std::string> before = [&] {
      std::map<std::string, std::string> files;
      for (const auto &entry : fs::directory_iterator(dir_.path()))
        if (fs::is_regular_file(entry.symlink_status()))
          files[entry.path().filename()] = read_file(entry.path());
      return files;
    }();
    // Only creation and reuse matter here, so all parts start at 0 and the single file gets -1 as
    // its size. With that size a reused file keeps its four bytes as they are.
    qn::StorageResult r =
        c.parts == 0
            ? qn::open_single_file(c.prefix, -1, c.reuse)
            : qn::open_part_files(c.prefix, std::vector<std::int64_t>(c.parts, 0), c.reuse);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error_text, c.text);
    EXPECT_EQ(r.storage != nullptr, c.code == 0);
    if (r.storage) {
      EXPECT_TRUE(r.storage->close()) << r.storage->error_text();
    }
    EXPECT_EQ(names(), c.names_after);
    for (const auto &[name, bytes] : before)
      EXPECT_EQ(read_file(at(name)), bytes) << name << " was changed";
  }
}

TEST_F(StorageTest, FolderNotWritableIsACreateErrorAndLeavesNothing) {
  ::chmod(dir_.path().c_str(), 0755);
  fs::create_directory(at("ro"));
  ::chmod(at("ro").c_str(), 0555);
  // Root may write whatever the mode bits say, so the refusal shows only without root. Giving it
  // up concerns the whole process, hence the child. If that fails, the reason becomes the result
  // and appears in the failed comparison below.
  const std::string got = in_child([&] {
    std::string out = drop_root();
    if (!out.empty())
      return out;
    const qn::StorageResult parts = qn::open_part_files(at("ro/f"), {0, 10}, false);
    // Reuse is asked for although no such file exists, so the storage still has to create one and
    // meets the same refusal as the parts.
    const qn::StorageResult single = qn::open_single_file(at("ro/s"), 10, true);
    return std::to_string(parts.code) + " " + parts.error_text + "\n" +
           std::to_string(single.code) + " " + single.error_text;
  });
  EXPECT_EQ(got, std::to_string(QN_ERR_PART_CREATE) + " The part file " + at("ro/f") +
                     "0 could not be created: Permission denied\n" +
                     std::to_string(QN_ERR_PART_CREATE) + " The file " + at("ro/s") +
                     " could not be created: Permission denied");
  EXPECT_TRUE(file_names(at("ro")).empty());
}

TEST_F(StorageTest, PartWritesInAnyOrderLandAtTheirOffsets) {
  // Segment 2 has one byte, segment 3 none.
  const std::vector<std::int64_t> firsts{0, 3000, 3001, 5000, 5000};
  // The last segment has no successor in the list, so this is what ends it.
  const std::int64_t size = 9000;
  const std::string bytes = random_bytes(size, 3);
  qn::StorageResult r = qn::open_part_files(at("f"), firsts, false);
  ASSERT_TRUE(r.storage) << r.error_text;
  for (const Chunk &c : scrambled_chunks(firsts, size))
    ASSERT_TRUE(r.storage->write(c.segment, c.pos, bytes.data() + c.pos, c.size))
        << r.storage->error_text();
  EXPECT_TRUE(r.storage->flush()) << r.storage->error_text();
  EXPECT_TRUE(r.storage->close()) << r.storage->error_text();
  // A write takes a position in the download, while the part file starts at its segment's first
  // byte: position 3500 in the segment that starts at 3001 belongs at offset 499 of f2.
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const std::int64_t end = i + 1 < firsts.size() ? firsts[i + 1] : size;
    EXPECT_EQ(read_file(at("f" + std::to_string(i))), bytes.substr(firsts[i], end - firsts[i]))
        << "part " << i;
  }
}

TEST_F(StorageTest, SingleFileIsPreallocatedAndTakesWritesInAnyOrder) {
  const std::int64_t size = 9000;
  const std::string bytes = random_bytes(size, 4);
  qn::StorageResult r = qn::open_single_file(at("s"), size, false);
  ASSERT_TRUE(r.storage) << r.error_text;
  struct stat st;
  ASSERT_EQ(::stat(at("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // st_blocks counts units of 512 bytes, so 9000 bytes need at least 18. A sparse file would show
  // the right st_size with fewer blocks. This has to be checked before the first write, since
  // writing reserves blocks too.
  EXPECT_GE(st.st_blocks * 512, size) << "the blocks are not reserved";
  // Segment numbers do not place bytes here.
  for (const Chunk &c : scrambled_chunks({0, 2500, 7000}, size))
    ASSERT_TRUE(r.storage->write(2 - c.segment, c.pos, bytes.data() + c.pos, c.size))
        << r.storage->error_text();
  EXPECT_TRUE(r.storage->flush()) << r.storage->error_text();
  EXPECT_TRUE(r.storage->close()) << r.storage->error_text();
  EXPECT_EQ(read_file(at("s")), bytes);
}

// A single file made without a name shows nowhere until give_names(), reads back through its
// own descriptor meanwhile, and never takes a name someone has taken since: that file stays
// theirs, and nothing of ours is left once closed.
TEST_F(StorageTest, AnUnnamedSingleFileGetsItsNameOnlyWhileTheNameIsFree) {
  const std::string bytes = random_bytes(5000, 6);
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "name taken meanwhile" : "name free");
    qn::StorageResult r = qn::open_single_file(at("s"), 5000, false, true);
    ASSERT_TRUE(r.storage) << r.error_text;
    ASSERT_TRUE(r.storage->unnamed());
    ASSERT_TRUE(r.storage->write(0, 0, bytes.data(), bytes.size()));
    EXPECT_TRUE(file_names(dir_.path()).empty());
    // The duplicate belongs to the caller, who must close it, or the descriptor count at the end
    // of the test is off.
    const int fd = r.storage->duplicate(0);
    ASSERT_GE(fd, 0);
    char head[4] = {};
    EXPECT_EQ(::pread(fd, head, 4, 0), 4);
    ::close(fd);
    EXPECT_EQ(std::string(head, 4), bytes.substr(0, 4));
    if (taken)
      write_file(at("s"), "theirs");
    // The name is claimed only here, after the bytes are written. When someone else holds it, the
    // call returns the code, and the text can still be read after close().
    const std::int32_t code = r.storage->give_names();
    EXPECT_TRUE(r.storage->close());
    if (taken) {
      EXPECT_EQ(code, QN_ERR_PART_EXISTS);
      EXPECT_EQ(r.storage->error_text(), refusal(at("s")));
      EXPECT_EQ(read_file(at("s")), "theirs");
    } else {
      EXPECT_EQ(code, 0) << r.storage->error_text();
      EXPECT_EQ(read_file(at("s")), bytes);
    }
    EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"s"});
    // Frees the name for the second pass, which also expects an empty folder until its own
    // "theirs" is written.
    fs::remove(at("s"));
  }
}

TEST_F(StorageTest, ReusedSingleFileKeepsItsBytesAndLosesATailPastTheSize) {
  const std::string old = random_bytes(12000, 5);
  write_file(at("s"), old);
  qn::StorageResult r = qn::open_single_file(at("s"), 9000, true);
  ASSERT_TRUE(r.storage) << r.error_text;
  ASSERT_TRUE(r.storage->write(0, 8000, "new", 3));
  EXPECT_TRUE(r.storage->close());
  // 8000 old bytes, 3 new ones and the 997 old ones from 8003 on make 9000; the old bytes from
  // 9000 to 12000 are cut off.
  EXPECT_EQ(read_file(at("s")), old.substr(0, 8000) + "new" + old.substr(8003, 997));
}

TEST_F(StorageTest, WritesOutsideTheStorageAreRefusedAndChangeNothing) {
  qn::StorageResult parts = qn::open_part_files(at("f"), {0, 100}, false);
  qn::StorageResult single = qn::open_single_file(at("s"), 100, false);
  ASSERT_TRUE(parts.storage && single.storage);
  struct Case {
    qn::Storage *storage;
    std::int32_t segment;
    std::int64_t pos;
    std::size_t size;
    std::string text;
  };
  const Case cases[] = {
      {parts.storage.get(), 2, 150, 1,
       "Writing a part file failed: segment 2 is not one of the 2 of this download"},
      {parts.storage.get(), -1, 0, 1,
       "Writing a part file failed: segment -1 is not one of the 2 of this download"},
      {parts.storage.get(), 1, 99, 2,
       "Writing the part file " + at("f1") +
           " failed: position 99 lies before its segment's first byte 100"},
      {single.storage.get(), 0, 99, 2,
       "Writing the file " + at("s") + " failed: bytes 99 to 101 lie outside its 100 bytes"},
      {single.storage.get(), 0, -1, 1,
       "Writing the file " + at("s") + " failed: bytes -1 to 0 lie outside its 100 bytes"},
  };
  // All cases share two storages, so a refused write must leave its storage able to judge the next
  // one, and the error text has to be that of the latest refusal.
  for (const Case &c : cases) {
    EXPECT_FALSE(c.storage->write(c.segment, c.pos, "xx", c.size));
    EXPECT_EQ(c.storage->error_text(), c.text);
  }
  EXPECT_TRUE(parts.storage->close());
  EXPECT_TRUE(single.storage->close());
  EXPECT_EQ(file_size(at("f0")) + file_size(at("f1")), 0);
  EXPECT_EQ(read_file(at("s")), std::string(100, '\0'));
}

// A file size limit stands in for a full disk: the write stops short, then fails.
TEST_F(StorageTest, WriteAndPreallocationFailuresNameTheFileAndTheReason) {
  const std::string bytes = random_bytes(8192, 6);
  const std::string got = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going past the limit raises SIGXFSZ, which would end the process; ignored, it lets the write
    // fail with "File too large" instead. Of the 8192 bytes the first 4096 still fit, and those
    // stay in f0. The limit holds for the whole process, hence the child.
    const rlimit limit{4096, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return std::string("setrlimit failed");
    qn::StorageResult parts = qn::open_part_files(at("f"), {0}, false);
    if (!parts.storage)
      return parts.error_text;
    std::string out = parts.storage->write(0, 0, bytes.data(), bytes.size())
                          ? "written"
                          : parts.storage->error_text();
    parts.storage->close();
    const qn::StorageResult single = qn::open_single_file(at("s"), 8192, false);
    return out + "\n" + std::to_string(single.code) + " " + single.error_text;
  });
  EXPECT_EQ(got, "Writing the part file " + at("f0") + " failed: File too large\n" +
                     std::to_string(QN_ERR_PART_CREATE) + " The file " + at("s") +
                     " could not be made 8192 bytes long: File too large");
  EXPECT_EQ(read_file(at("f0")), bytes.substr(0, 4096)) << "the bytes before the limit";
  EXPECT_EQ(names(), (std::set<std::string>{"f0"}));
}

// A real full disk: a 64 KiB tmpfs over the test's folder, in a mount namespace of a child.
TEST_F(StorageTest, AFullFileSystemRefusesThePreallocationOrFailsTheWrite) {
  const std::string bytes = random_bytes(48 << 10, 8);
  const std::string got = in_child([&] {
    // The mount is seen only inside the child, so everything about the files is gathered there
    // into one string. The "skip: " prefix tells a machine that does not allow the mount from a
    // wrong result.
    const std::string why = mount_small_tmpfs(dir_.path(), 64 << 10);
    if (!why.empty())
      return "skip: " + why;
    std::string out;
    const qn::StorageResult single = qn::open_single_file(at("s"), 1 << 20, false);
    out += std::to_string(single.code) + " " + single.error_text + "\n";
    out += "left: " + std::to_string(names().size()) + "\n";
    qn::StorageResult parts = qn::open_part_files(at("f"), {0, 48 << 10}, false);
    if (!parts.storage)
      return out + parts.error_text;
    // Two parts of 48 KiB need 96 KiB where 64 fit: the first is written whole, the second runs
    // out of room. The positions, 0 and 48 KiB, are the first bytes the parts were opened with.
    for (std::int32_t segment = 0; segment < 2; ++segment) {
      const bool written =
          parts.storage->write(segment, segment * (48 << 10), bytes.data(), bytes.size());
      out += written ? "written\n" : parts.storage->error_text() + "\n";
    }
    out += read_file(at("f0")) == bytes ? "part 0 intact\n" : "part 0 damaged\n";
    parts.storage->remove_created();
    out += "left: " + std::to_string(names().size());
    return out;
  });
  if (got.starts_with("skip: "))
    GTEST_SKIP() << "no private tmpfs here (" << got.substr(6) << ")";
  EXPECT_EQ(got, std::to_string(QN_ERR_PART_CREATE) +
                     " There is not enough room on the disk for the file " + at("s") +
                     " (1048576 bytes): No space left on device\n"
                     "left: 0\n"
                     "written\n"
                     "Writing the part file " +
                     at("f1") +
                     " failed: No space left on device\n"
                     "part 0 intact\n"
                     "left: 0");
}

// File systems this machine cannot make on its own: a full one, and one without fallocate.
TEST_F(StorageTest, PreallocationAnswersOfOtherFileSystems) {
  // The replacement stays set beyond this test unless it is reset. A destructor does that even
  // when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { qn::set_preallocate_for_testing(nullptr); }
  } restore;
  qn::set_preallocate_for_testing([](int, std::int64_t) { return ENOSPC; });
  qn::StorageResult full = qn::open_single_file(at("s"), 5000, false);
  EXPECT_EQ(full.code, QN_ERR_PART_CREATE);
  EXPECT_EQ(full.error_text, "There is not enough room on the disk for the file " + at("s") +
                                 " (5000 bytes): No space left on device");
  EXPECT_TRUE(names().empty()) << "the file it made is taken back";

  write_file(at("old"), "partial");
  full = qn::open_single_file(at("old"), 5000, true);
  EXPECT_EQ(full.code, QN_ERR_PART_CREATE);
  EXPECT_EQ(read_file(at("old")), "partial") << "a reused file stays";

  // Without support for reserving blocks the file still gets its full length, so the write at 4990
  // ends exactly at 5000 and the bytes before it read as zeros.
  qn::set_preallocate_for_testing([](int, std::int64_t) { return EOPNOTSUPP; });
  qn::StorageResult plain = qn::open_single_file(at("s"), 5000, false);
  ASSERT_TRUE(plain.storage) << plain.error_text;
  EXPECT_EQ(file_size(at("s")), 5000);
  EXPECT_TRUE(plain.storage->write(0, 4990, "0123456789", 10));
  EXPECT_TRUE(plain.storage->close());
  EXPECT_EQ(read_file(at("s")), std::string(4990, '\0') + "0123456789");
}

TEST_F(StorageTest, RemoveCreatedTakesBackOnlyFilesItMade) {
  write_file(at("f0"), "reused");
  qn::StorageResult r = qn::open_part_files(at("f"), {0, 10, 20}, true);
  ASSERT_TRUE(r.storage) << r.error_text;
  ASSERT_TRUE(r.storage->write(1, 10, "abc", 3));
  // Someone puts a file of their own in the place of part 2 while the download runs.
  fs::remove(at("f2"));
  // The name is one the storage created, but the file is no longer the one it made, so the name
  // alone cannot decide what is removed.
  write_file(at("f2"), "foreign");
  r.storage->remove_created();
  EXPECT_EQ(names(), (std::set<std::string>{"f0", "f2"}));
  EXPECT_EQ(read_file(at("f0")), "reused");
  EXPECT_EQ(read_file(at("f2")), "foreign");
  // Segment 0's file was kept, yet the storage as a whole is finished.
  EXPECT_FALSE(r.storage->write(0, 0, "x", 1)) << "removed files take no more bytes";
}

// Here f0 goes although it was there before, because it serves as part of the download; "other"
// shares the folder only and stays.
TEST_F(StorageTest, RemoveAllAlsoTakesBackReusedFiles) {
  write_file(at("f0"), "reused");
  write_file(at("other"), "kept");
  qn::StorageResult r = qn::open_part_files(at("f"), {0, 10}, true);
  ASSERT_TRUE(r.storage) << r.error_text;
  r.storage->remove_all();
  EXPECT_EQ(names(), (std::set<std::string>{"other"}));
}

}  // namespace

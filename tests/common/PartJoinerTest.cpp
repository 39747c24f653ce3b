#include "PartJoiner.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "FileStream.h"
#include "Files.h"
#include "TempDir.h"

using namespace tessel::test;

namespace {

// Distinct content per part, so that a wrong order shows in the result.
std::string part_content(int i, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k)
    s[k] = static_cast<char>('a' + (i * 7 + k) % 26);
  return s;
}

// Writes parts of the given sizes for dest and returns their concatenation.
std::string make_parts(const std::string &dest, const std::vector<std::size_t> &sizes) {
  std::string all;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string c = part_content(static_cast<int>(i), sizes[i]);
    write_file(part_file_name(dest, static_cast<int>(i)), c);
    all += c;
  }
  return all;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Runs body in a child process (for limits and user changes that must not touch the test
// process) and returns the text it gave back.
std::string in_child(const std::function<std::string()> &body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0)
    return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0)
    return "fork failed";
  if (child == 0) {
    ::close(pipefd[0]);
    const std::string out = body();
    [[maybe_unused]] auto n = ::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
    got.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

template <typename E>
std::string join_failure(const std::string &dest, int count, std::vector<int> *steps = nullptr) {
  try {
    join_part_files(dest, count, [&](int done) {
      if (steps)
        steps->push_back(done);
    });
  } catch (const E &e) {
    return e.what();
  } catch (const std::exception &e) {
    return std::string("wrong exception: ") + e.what();
  }
  return "no exception";
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(PartFileName, AppendsTheIndexInDecimal) {
  EXPECT_EQ(part_file_name("dir/setup.exe", 0), "dir/setup.exe0");
  EXPECT_EQ(part_file_name("dir/setup.exe", 10), "dir/setup.exe10");
  EXPECT_EQ(part_file_name("", 3), "3");
}

// Twelve parts: 10 and 11 must follow 9, not 1; a zero-byte part and parts larger than the
// copy buffer go through the same path. No part goes before the joined file has its name, so a
// power cut in the middle leaves them all; a work file a cut join left behind is replaced.
TEST(JoinPartFiles, AppendsPartsInNumericOrderAndDeletesThemOnceJoined) {
  TempDir dir;
  const std::string dest = dir.path() / "file.bin";
  std::vector<std::size_t> sizes{1000, 1, 2 * 1024 * 1024 + 3, 0, 5, 77, 4096, 1, 9, 10, 11, 12};
  const std::string expected = make_parts(dest, sizes);
  write_file(dir.path() / ".file.bin.tessel-join", "what a cut join left");
  ScopedUmask umask(022);

  std::vector<int> steps;
  join_part_files(dest, 12, [&](int done) {
    steps.push_back(done);
    EXPECT_TRUE(std::filesystem::exists(part_file_name(dest, 0)));
    EXPECT_TRUE(std::filesystem::exists(part_file_name(dest, 11)));
    EXPECT_FALSE(std::filesystem::exists(dest));
  });

  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(read_file(dest), expected);
  EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"file.bin"});
  EXPECT_EQ(mode_of(dest) & 07777, 0644u);
}

// One part takes the name by a rename, more are copied: either way a replaced file keeps its
// mode and a new one gets a plain create's.
TEST(JoinPartFiles, ReplacesAnExistingDestinationAndKeepsItsMode) {
  for (std::size_t count : {1, 2}) {
    SCOPED_TRACE(std::to_string(count) + " parts");
    TempDir dir;
    const std::string dest = dir.path() / "file.bin";
    write_file(dest, "an older and longer content than the parts");
    ::chmod(dest.c_str(), 0640);
    const std::string expected = make_parts(dest, std::vector<std::size_t>(count, 3));
    ::chmod(part_file_name(dest, 0).c_str(), 0600);
    const std::string fresh = dir.path() / "new.bin";
    const std::string expected_fresh = make_parts(fresh, std::vector<std::size_t>(count, 4));
    ::chmod(part_file_name(fresh, 0).c_str(), 0600);
    ScopedUmask umask(027);

    join_part_files(dest, static_cast<int>(count));
    join_part_files(fresh, static_cast<int>(count));

    EXPECT_EQ(read_file(dest), expected);
    EXPECT_EQ(mode_of(dest) & 07777, 0640u);
    EXPECT_EQ(read_file(fresh), expected_fresh);
    EXPECT_EQ(mode_of(fresh) & 07777, 0640u);
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"file.bin", "new.bin"}));
  }
}

TEST(JoinPartFiles, ZeroPartsLeaveAnEmptyDestination) {
  TempDir dir;
  ScopedUmask umask(077);
  int calls = 0;
  join_part_files(dir.path() / "new", 0, [&](int) { ++calls; });
  write_file(dir.path() / "old", "content");
  join_part_files(dir.path() / "old", 0, [&](int) { ++calls; });

  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_file(dir.path() / "new"), "");
  EXPECT_EQ(mode_of(dir.path() / "new") & 07777, 0600u);
  EXPECT_EQ(read_file(dir.path() / "old"), "");
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"new", "old"}));
}

// Part file 3 of 6 is missing: every other part stays for whoever looks, and the destination,
// new or old, is as before.
TEST(JoinPartFiles, MissingPartNamesItAndLeavesTheDestinationAlone) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing destination" : "new destination");
    TempDir dir;
    const std::string dest = dir.path() / "file.bin";
    if (existing)
      write_file(dest, "keep me");
    make_parts(dest, {10, 20, 30, 40, 50, 60});
    DeleteFile(part_file_name(dest, 3));
    const std::size_t fds = open_descriptors();

    std::vector<int> steps;
    EXPECT_EQ(join_failure<EFOpenError>(dest, 6, &steps),
              "Cannot open file \"" + dest + "3\". No such file or directory");

    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
    std::set<std::string> left{"file.bin0", "file.bin1", "file.bin2", "file.bin4", "file.bin5"};
    if (existing)
      left.insert("file.bin");
    EXPECT_EQ(file_names(dir.path()), left);
    if (existing) {
      EXPECT_EQ(read_file(dest), "keep me");
    }
    EXPECT_EQ(read_file(part_file_name(dest, 4)), part_content(4, 50));
    EXPECT_EQ(open_descriptors(), fds);
  }
}

TEST(JoinPartFiles, UnreadablePartKeepsEveryPartAndTheDestinationIsUntouched) {
  TempDir dir;
  const std::string dest = dir.path() / "file.bin";
  write_file(dest, "keep me");
  make_parts(dest, {10, 20});
  // A folder where part 2 should be opens for reading but yields no bytes.
  std::filesystem::create_directory(part_file_name(dest, 2));
  const std::size_t fds = open_descriptors();

  EXPECT_EQ(join_failure<EReadError>(dest, 3),
            "Stream read error: " + part_file_name(dest, 2) + ": Is a directory");

  EXPECT_EQ(read_file(dest), "keep me");
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"file.bin", "file.bin0", "file.bin1", "file.bin2"}));
  EXPECT_EQ(open_descriptors(), fds);
}

TEST(JoinPartFiles, EmptyDestinationIsACreateErrorAndTouchesNoPart) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  make_parts("", {5, 6});

  const std::string message = join_failure<EFCreateError>("", 2);
  std::filesystem::current_path(cwd);

  EXPECT_EQ(message, "Cannot create file \"\". No such file or directory");
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(read_file(dir.path() / "1"), part_content(1, 6));
}

TEST(JoinPartFiles, DestinationThatCannotBeCreatedTouchesNoPart) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  make_parts(dir.path() / "folder", {5});
  const struct {
    std::string dest, message;
  } cases[] = {
      {dir.path() / "folder",
       "Cannot create file \"" + (dir.path() / "folder").string() + "\". Is a directory"},
      {dir.path() / "missing/x", "Cannot create file \"" + (dir.path() / "missing/x").string() +
                                     "\". No such file or directory"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(join_failure<EFCreateError>(c.dest, 1), c.message);
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"folder", "folder0"}));
}

// Root writes anywhere, so the check runs in a child that has given up root.
TEST(JoinPartFiles, ReadOnlyFolderIsACreateError) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string folder = dir.path() / "ro";
  std::filesystem::create_directory(folder);
  const std::string dest = folder + "/file.bin";
  make_parts(dest, {5, 6});
  write_file(folder + "/old", "old");
  ::chmod((folder + "/old").c_str(), 0444);
  ::chmod(folder.c_str(), 0555);

  const std::string got = in_child([&] {
    std::string out;
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      out = "setuid failed";
    if (out.empty()) {
      out = join_failure<EFCreateError>(dest, 2) + "\n" +
            join_failure<EFCreateError>(folder + "/old", 0);
    }
    return out;
  });

  EXPECT_EQ(got, "Cannot create file \"" + dest + "\". Permission denied\n" +
                     "Cannot create file \"" + folder + "/old\". Permission denied");
  EXPECT_EQ(file_names(folder), (std::set<std::string>{"file.bin0", "file.bin1", "old"}));
  EXPECT_EQ(read_file(folder + "/old"), "old");
}

TEST(JoinPartFiles, DestinationThroughALinkIsWrittenWhereTheLinkPoints) {
  TempDir dir;
  write_file(dir.path() / "real.bin", "old");
  std::filesystem::create_symlink(dir.path() / "real.bin", dir.path() / "link");
  const std::string expected = make_parts(dir.path() / "link", {4, 5});

  join_part_files(dir.path() / "link", 2);

  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(dir.path() / "real.bin"), expected);
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"link", "real.bin"}));
}

// A device is written in place: a rename would put a plain file where /dev/null was. The
// devices are our own nodes, so that a fault here harms nothing outside the test.
TEST(JoinPartFiles, DeviceDestinationIsWrittenInPlace) {
  TempDir dir;
  if (::mknod((dir.path() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod((dir.path() / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make device nodes here: " << std::strerror(errno);
  make_parts(dir.path() / "null", {4, 5});
  make_parts(dir.path() / "full", {4});

  join_part_files(dir.path() / "null", 2);
  EXPECT_EQ(join_failure<EWriteError>(dir.path() / "full", 1),
            "Stream write error: " + (dir.path() / "full").string() + ": No space left on device");

  EXPECT_TRUE(S_ISCHR(mode_of(dir.path() / "null")));
  EXPECT_TRUE(S_ISCHR(mode_of(dir.path() / "full")));
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"full", "full0", "null"}));
}

// A single part may be moved into place rather than copied; another name for the same file
// must not change with it.
TEST(JoinPartFiles, PartWithASecondNameIsCopiedNotMoved) {
  TempDir dir;
  const std::string dest = dir.path() / "file.bin";
  const std::string expected = make_parts(dest, {6});
  std::filesystem::create_hard_link(part_file_name(dest, 0), dir.path() / "other");

  join_part_files(dest, 1);

  EXPECT_EQ(read_file(dest), expected);
  EXPECT_EQ(read_file(dir.path() / "other"), part_content(0, 6));
}

TEST(RemovePartFiles, RemovesThePartsOfTheCountOnly) {
  TempDir dir;
  const std::string dest = dir.path() / "f";
  make_parts(dest, {1, 1, 1, 1});
  write_file(dir.path() / ".f.tessel-join", "a join cut short");
  DeleteFile(part_file_name(dest, 1));
  remove_part_files(dest, 3);
  EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"f3"});
}


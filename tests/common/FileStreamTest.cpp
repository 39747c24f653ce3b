#include "FileStream.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Files.h"
#include "TempDir.h"

using namespace tessel::test;

namespace {

template <typename E, typename F>
std::string message_of(F &&f) {
  try {
    f();
  } catch (const E &e) {
    return e.what();
  } catch (const std::exception &e) {
    return std::string("wrong exception: ") + e.what();
  }
  return "no exception";
}

}  // namespace

TEST(FileStream, FailuresCarryTheirExactMessages) {
  TempDir dir;
  write_file(dir.path() / "short", "abc");
  const std::string cwd = std::filesystem::current_path().string();

  EXPECT_EQ(message_of<EFCreateError>(
                [&] { TFileStream(dir.path() / "missing/x", TFileStream::fmCreate); }),
            "Cannot create file \"" + (dir.path() / "missing/x").string() +
                "\". No such file or directory");
  // Relative names are shown as full paths.
  EXPECT_EQ(message_of<EFCreateError>(
                [&] { TFileStream("no-such-folder-7/./x", TFileStream::fmCreate); }),
            "Cannot create file \"" + cwd + "/no-such-folder-7/x\". No such file or directory");
  EXPECT_EQ(message_of<EFCreateError>([&] { TFileStream(dir.path(), TFileStream::fmCreate); }),
            "Cannot create file \"" + dir.path().string() + "\". Is a directory");
  EXPECT_EQ(
      message_of<EFOpenError>([&] { TFileStream(dir.path() / "absent", TFileStream::fmOpenRead); }),
      "Cannot open file \"" + (dir.path() / "absent").string() + "\". No such file or directory");

  EXPECT_EQ(message_of<EReadError>([&] {
              TFileStream in(dir.path() / "short", TFileStream::fmOpenRead);
              TFileStream out(dir.path() / "copy", TFileStream::fmCreate);
              out.CopyFrom(in, 4);
            }),
            "Stream read error: " + (dir.path() / "short").string() + ": unexpected end of file");
  EXPECT_EQ(message_of<EWriteError>([&] {
              TFileStream in(dir.path() / "short", TFileStream::fmOpenRead);
              TFileStream out("/dev/full", TFileStream::fmCreate);
              out.CopyFrom(in, 3);
            }),
            "Stream write error: /dev/full: No space left on device");
  EXPECT_TRUE((std::is_base_of_v<EStreamError, EReadError>));
}

TEST(FileStream, CreateCutsAnExistingFile) {
  TempDir dir;
  write_file(dir.path() / "f", "old content");
  {
    TFileStream out(dir.path() / "f", TFileStream::fmCreate);
    EXPECT_EQ(out.Size(), 0);
  }
  EXPECT_EQ(read_file(dir.path() / "f"), "");
}

// Regular files go through copy_file_range; a character device forces the read/write path.
TEST(FileStream, CopyAppendsExactlyCountBytesFromTheSourcePosition) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31 + i / 4096);
  write_file(dir.path() / "big", big);
  write_file(dir.path() / "out", "head:");

  TFileStream out(dir.path() / "out",
                  TFileStream::fmOpenRead);  // read-only: copying into it must fail
  EXPECT_THROW(
      {
        TFileStream in(dir.path() / "big", TFileStream::fmOpenRead);
        out.CopyFrom(in, 1);
      },
      EWriteError);

  {
    TFileStream dest(dir.path() / "joined", TFileStream::fmCreate);
    TFileStream in(dir.path() / "big", TFileStream::fmOpenRead);
    EXPECT_EQ(dest.CopyFrom(in, 1000), 1000);
    EXPECT_EQ(dest.CopyFrom(in, static_cast<std::int64_t>(big.size()) - 1000),
              static_cast<std::int64_t>(big.size()) - 1000);
    TFileStream zeros("/dev/zero", TFileStream::fmOpenRead);
    EXPECT_EQ(dest.SeekToEnd(), static_cast<std::int64_t>(big.size()));
    dest.CopyFrom(zeros, 2 * 1024 * 1024 + 5);
    EXPECT_EQ(dest.Size(), static_cast<std::int64_t>(big.size()) + 2 * 1024 * 1024 + 5);
  }
  EXPECT_EQ(read_file(dir.path() / "joined"), big + std::string(2 * 1024 * 1024 + 5, '\0'));
}

TEST(FileStream, DeleteFileReportsWhetherTheFileWentAway) {
  TempDir dir;
  write_file(dir.path() / "f", "x");
  EXPECT_TRUE(DeleteFile(dir.path() / "f"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
  EXPECT_FALSE(DeleteFile(dir.path() / "f"));
}

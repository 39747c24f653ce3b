// Times the ways of joining part files that the file system offers, on parts of a given size.
//   join_bench DIR TOTAL_MIB N
// Each way starts from freshly written parts (in the page cache, as after a download).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FileStream.h"
#include "PartJoiner.h"

namespace {

// The pseudo-random content, 1 MiB at a time; the same sequence on every pass.
struct Content {
  // 2^17 words of 8 bytes make the 1 MiB that kBytes states; the two must change together.
  std::vector<std::uint64_t> buf = std::vector<std::uint64_t>(1 << 17);
  // The state must not start at zero: shifts and xors of zero give zero, and every block would be
  // blank.
  std::uint64_t x = 88172645463325252ull;
  const char *next() {
    for (auto &w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // Points into buf, so the next call overwrites what an earlier one returned.
    return reinterpret_cast<const char *>(buf.data());
  }
  static constexpr std::int64_t kBytes = (1 << 17) * 8;
};

// Each part starts on a fresh MiB of the sequence, so the joined file is checked part by part.
void write_parts(const std::string &dest, std::int64_t total, int n) {
  Content content;
  std::int64_t per = total / n;
  for (int i = 0; i < n; ++i) {
    // The last part takes the remainder of the division: 10 MiB in 3 parts gives 3495253, 3495253
    // and 3495254 bytes. joined_correctly repeats this split and must stay in step with it.
    std::int64_t size = i == n - 1 ? total - per * (n - 1) : per;
    int fd = ::open(part_file_name(dest, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    while (size > 0) {
      const char *data = content.next();
      // A part's last chunk may use only the front of its block; the rest is dropped, as the next
      // part calls next() again.
      std::int64_t chunk = std::min<std::int64_t>(size, Content::kBytes);
      if (::write(fd, data, chunk) != chunk)
        std::abort();
      size -= chunk;
    }
    ::close(fd);
  }
}

// A way that gives a wrong file has no time worth printing.
bool joined_correctly(const std::string &dest, std::int64_t total, int n) {
  Content content;
  std::vector<char> got(Content::kBytes);
  int fd = ::open(dest.c_str(), O_RDONLY);
  struct stat st;
  // The size is compared first because the loop below reads just total bytes and would not notice
  // extra ones at the end.
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == total;
  std::int64_t per = total / n;
  for (int i = 0; ok && i < n; ++i) {
    std::int64_t size = i == n - 1 ? total - per * (n - 1) : per;
    while (ok && size > 0) {
      const char *want = content.next();
      std::int64_t chunk = std::min<std::int64_t>(size, Content::kBytes);
      ok = ::read(fd, got.data(), chunk) == chunk && std::memcmp(got.data(), want, chunk) == 0;
      size -= chunk;
    }
  }
  if (fd >= 0)
    ::close(fd);
  return ok;
}

void by_copy_file_range(const std::string &dest, int n) {
  TFileStream out(dest, TFileStream::fmCreate);
  for (int i = 0; i < n; ++i) {
    TFileStream in(part_file_name(dest, i), TFileStream::fmOpenRead);
    out.CopyFrom(in, in.Size());
    // Each part goes as soon as it is copied, so the parts and the joined file never both take up
    // their full size.
    DeleteFile(part_file_name(dest, i));
  }
}

void by_read_write(const std::string &dest, int n) {
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < n; ++i) {
    int in = ::open(part_file_name(dest, i).c_str(), O_RDONLY);
    // A read error ends the loop like the end of the file does; the missing bytes then show up in
    // joined_correctly.
    for (ssize_t r; (r = ::read(in, buf.data(), buf.size())) > 0;)
      if (::write(out, buf.data(), r) != r)
        std::abort();
    ::close(in);
    ::unlink(part_file_name(dest, i).c_str());
  }
  ::close(out);
}

// Set by by_reflink when the clone is refused, so that main can tell an unsupported file system
// from a wrong result.
std::string reflink_error;
void by_reflink(const std::string &dest, int n) {
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  off_t at = 0;
  for (int i = 0; i < n; ++i) {
    int in = ::open(part_file_name(dest, i).c_str(), O_RDONLY);
    struct stat st;
    ::fstat(in, &st);
    file_clone_range r{};
    r.src_fd = in;
    r.src_length = 0;  // to the end of the source
    // Cloning works on whole file system blocks, so this offset has to be block-aligned: 1024 MiB
    // in 4 parts gives 0, 256, 512 and 768 MiB.
    r.dest_offset = at;
    if (::ioctl(out, FICLONERANGE, &r) != 0) {
      // Read before close, which may change errno.
      reflink_error = std::strerror(errno);
      ::close(in);
      break;
    }
    at += st.st_size;
    ::close(in);
  }
  ::close(out);
}

void by_joiner(const std::string &dest, int n) {
  join_part_files(dest, n);
}

}  // namespace

// Returns 2 for wrong usage, 1 when some way gave wrong content, else 0; a refused clone does not
// count as a failure.
int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: join_bench DIR TOTAL_MIB N\n");
    return 2;
  }
  const std::string dest = std::string(argv[1]) + "/joined.bin";
  const std::int64_t total = std::atoll(argv[2]) * 1024 * 1024;
  const int n = std::atoi(argv[3]);
  const struct {
    const char *name;
    std::function<void(const std::string &, int)> join;
  } ways[] = {
      {"read/write, 1 MiB buffer", by_read_write},
      {"copy_file_range, 1 GiB steps", by_copy_file_range},
      {"FICLONERANGE", by_reflink},
      {"tessel joiner (part 0 moved, rest copy_file_range)", by_joiner},
  };
  bool failed = false;
  std::printf("join of %d parts, %lld MiB in all, on %s\n", n, (long long)(total >> 20), argv[1]);
  for (const auto &w : ways) {
    write_parts(dest, total, n);
    ::sync();
    // The clock starts after the sync, so writing the parts back to disk is not charged to the
    // join.
    auto t0 = std::chrono::steady_clock::now();
    w.join(dest, n);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Tested before the content, since a refused clone leaves an incomplete file that would be
    // reported as FAIL.
    if (std::string(w.name) == "FICLONERANGE" && !reflink_error.empty()) {
      std::printf("  %-52s not available here: %s\n", w.name, reflink_error.c_str());
    } else if (!joined_correctly(dest, total, n)) {
      std::printf("  %-52s FAIL: wrong content\n", w.name);
      failed = true;
    } else {
      std::printf("  %-52s %7.3f s  %7.0f MiB/s\n", w.name, s, (total >> 20) / s);
    }
    // by_reflink leaves its parts in place, so they are cleared here before the next way writes
    // its own.
    remove_part_files(dest, n);
    ::unlink(dest.c_str());
  }
  return failed ? 1 : 0;
}

/*
 * Makes repeatable test data, compresses it, and moves whole files between disk and memory. It
 * also takes the two counts of leftovers a test can compare, folder entries and open descriptors.
 * The file and gzip helpers report failure by throwing, so a caller never goes on with half the
 * bytes.
 */
#include "Files.h"

#include <zlib.h>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tessel::test {

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  // The tail takes part of one more draw: 12 bytes are one full draw and 4 bytes of the next.
  if (i < n) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, n - i);
  }
  return out;
}

std::string gzip(const std::string &bytes) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Room for the worst case lets a single deflate call finish; with less it would stop early and
  // count as a failure below.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  // The length is read before deflateEnd, and the result is judged after it, so the stream's
  // memory is freed on the throwing path too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END)
    throw std::runtime_error("deflate failed");
  return out;
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so an error in the last write shows in the check that follows.
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  // In blocks: a byte at a time took a second for 8 MiB in the sanitizer build.
  std::string bytes;
  char block[1 << 16];
  // A short last block makes read fail but still leaves its count: 100000 bytes arrive as 65536
  // and 34464, and the next count of 0 ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0)
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::set<std::string> file_names(const std::filesystem::path &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename());
  return names;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

}  // namespace tessel::test

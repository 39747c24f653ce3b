/*
 * Ties piece hashes to the sources that wrote the bytes and to the descriptors the bytes are read
 * back through. take() must succeed before read_back() or restore(), which use the hashes without
 * testing for them. read_back() also sizes the table of writers that wrote() fills and
 * take_writers() empties.
 */
#include "download/piece_checks.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qn {

bool PieceChecks::take(const PieceHashList &given, std::int64_t size, std::string &why) {
  const auto algorithm = hash_algorithm(given.algorithm);
  if (!algorithm) {
    why = "unknown algorithm " + given.algorithm;
    return false;
  }
  std::vector<std::vector<unsigned char>> raw;
  raw.reserve(given.hashes.size());
  for (const std::string &h : given.hashes)
    raw.emplace_back(h.begin(), h.end());
  hashes_ = PieceHashes::make(*algorithm, given.length, std::move(raw), size, why);
  return hashes_.has_value();
}

void PieceChecks::read_back(FileSpans spans, std::vector<Digest> companions) {
  // Closes the descriptors of an earlier call first, as the assignment below would lose them.
  close();
  verify_ = std::move(spans);
  writers_.assign(static_cast<std::size_t>(hashes_->count()), 0);
  companions_ = std::move(companions);
}

bool PieceChecks::restore(const std::string &verified) {
  if (!hashes_->restore_verified(verified))
    return false;
  restored_ = true;
  return true;
}

void PieceChecks::close() {
  for (int fd : verify_.fds)
    ::close(fd);
  verify_ = FileSpans{};
}

void PieceChecks::wrote(std::size_t source, std::int64_t from, std::int64_t to) {
  if (!hashes_ || to <= from)
    return;
  // The cap keeps the shift below the 64 bits of the mask, beyond which it would be undefined.
  const std::uint64_t bit = std::uint64_t{1} << std::min<std::size_t>(source, 63);
  // The end is exclusive, hence to - 1: with pieces of 100 bytes, a write of [50, 200) marks
  // pieces 0 and 1 but not 2.
  for (std::int32_t i = hashes_->piece_at(from); i <= hashes_->piece_at(to - 1); ++i)
    writers_[static_cast<std::size_t>(i)] |= bit;
}

std::uint64_t PieceChecks::take_writers(std::int32_t i) {
  return std::exchange(writers_[static_cast<std::size_t>(i)], 0);
}

bool PieceChecks::on_disk(const Plan &plan, std::int32_t i) const {
  const std::int64_t from = hashes_->first(i), to = hashes_->end(i);
  // Only the overlap of a plan piece with this one counts. For bytes [100, 200), a plan piece [0,
  // 150) must have its next at 150 or later, while one ending at 100 is ignored.
  for (const Piece &p : plan.pieces())
    if (p.end > from && p.first < to && p.next < std::min(p.end, to))
      return false;
  return true;
}

bool PieceChecks::checked_by(const Digest &digest) const {
  // Pieces taken from an earlier run's state were checked then, not on what the disk holds now.
  if (!hashes_ || !hashes_->all_verified() || restored_)
    return false;
  const int strength = hash_strength(hashes_->algorithm());
  if (strength < hash_strength(HashAlgorithm::Sha256) || strength < hash_strength(digest.algorithm))
    return false;
  return std::find(companions_.begin(), companions_.end(), digest) != companions_.end();
}

}  // namespace qn

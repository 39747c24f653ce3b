// The pieces of a file whose hashes a Metalink gives, and checking each one on the bytes on
// disk as it completes: a piece that fails is fetched again, from another source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "metalink/metalink.h"

namespace qn {

class PieceHashes {
 public:
  // Pieces of `length` bytes (the last one shorter) covering size bytes, one hash each. Fails,
  // with the reason in error, when the hashes do not cover exactly that size or are not of the
  // algorithm's length.
  static std::optional<PieceHashes> make(HashAlgorithm algorithm, std::int64_t length,
                                         std::vector<std::vector<unsigned char>> hashes,
                                         std::int64_t size, std::string &error);
  static std::optional<PieceHashes> make(const MetalinkPieces &pieces, std::int64_t size,
                                         std::string &error);

  HashAlgorithm algorithm() const { return algorithm_; }
  std::int64_t length() const { return length_; }
  std::int64_t size() const { return size_; }
  std::int32_t count() const { return static_cast<std::int32_t>(hashes_.size()); }
  // Piece i is [first(i), end(i)).
  std::int64_t first(std::int32_t i) const { return i * length_; }
  std::int64_t end(std::int32_t i) const;
  // The piece holding byte pos (0 <= pos < size).
  std::int32_t piece_at(std::int64_t pos) const { return static_cast<std::int32_t>(pos / length_); }
  // The pieces wholly inside [begin, end), as [first, last); empty when none is.
  std::pair<std::int32_t, std::int32_t> pieces_within(std::int64_t begin, std::int64_t end) const;

  enum class Check {
    Good,
    Bad,         // the bytes on disk are not the piece: fetch it again
    Unreadable,  // the file could not be read (error says why): the disk's fault, not a source's
  };
  // Hashes piece i of the open file fd (the single file holding every byte at its offset) and
  // holds it against the piece's hash. A good piece is marked verified.
  Check check(int fd, std::int32_t i, std::string &error);
  // The same on a file that lies in spans (the part files).
  Check check(const FileSpans &spans, std::int32_t i, std::string &error);

  bool verified(std::int32_t i) const { return verified_[static_cast<std::size_t>(i)]; }
  std::int32_t verified_count() const { return verified_count_; }
  bool all_verified() const { return verified_count_ == count(); }
  // A piece whose bytes are given up (refetched) is no longer vouched for.
  void unverify(std::int32_t i);

  // The verified pieces as ascending ranges, "0-15,17,20-99" (empty: none), for a resume state:
  // the next run, from whichever sources, fetches and checks only the others.
  std::string verified_text() const;
  // Takes such a text back in place of the marks held. False for anything else (out of order,
  // overlapping, beyond the pieces, not numbers), and then the marks are left as they were.
  bool restore_verified(std::string_view text);

 private:
  PieceHashes() = default;

  HashAlgorithm algorithm_ = HashAlgorithm::Sha1;
  std::int64_t length_ = 0;
  std::int64_t size_ = 0;
  std::vector<std::vector<unsigned char>> hashes_;
  std::vector<bool> verified_;
  std::int32_t verified_count_ = 0;
};

}  // namespace qn

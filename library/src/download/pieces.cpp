/*
 * Cuts a file of known size into pieces of one length, hashes them from disk and remembers which
 * matched. make() refuses unusable input first, and the index arithmetic of the other methods
 * relies on what it accepted. check() and unverify() keep the marks and their count in step, and
 * verified_text() and restore_verified() carry the marks through text.
 */
#include "download/pieces.h"

#include <algorithm>
#include <limits>

#include "internal.h"

namespace qn {

std::optional<PieceHashes> PieceHashes::make(HashAlgorithm algorithm, std::int64_t length,
                                             std::vector<std::vector<unsigned char>> hashes,
                                             std::int64_t size, std::string &error) {
  if (length <= 0 || size < 0) {
    error = "pieces need a positive length and a known size";
    return std::nullopt;
  }
  // Rounds up for a shorter last piece: 250 bytes in pieces of 100 need 3 hashes, and an empty
  // file needs none. Dividing first avoids the overflow that adding length - 1 to a huge size
  // could cause.
  const std::int64_t wanted = size / length + (size % length != 0 ? 1 : 0);
  // The index of a piece is 32 bits wide.
  if (wanted > std::numeric_limits<std::int32_t>::max() ||
      static_cast<std::int64_t>(hashes.size()) != wanted) {
    error = decimal(static_cast<std::int64_t>(hashes.size())) + " pieces of " + size_text(length) +
            " do not cover " + decimal(size) + " bytes";
    return std::nullopt;
  }
  for (const auto &hash : hashes) {
    if (hash.size() != hash_size(algorithm)) {
      error = "a " + hash_name(algorithm) + " piece hash of " +
              decimal(static_cast<std::int64_t>(hash.size())) + " bytes";
      return std::nullopt;
    }
  }
  PieceHashes pieces;
  pieces.algorithm_ = algorithm;
  pieces.length_ = length;
  pieces.size_ = size;
  pieces.hashes_ = std::move(hashes);
  pieces.verified_.assign(pieces.hashes_.size(), false);
  return pieces;
}

std::optional<PieceHashes> PieceHashes::make(const MetalinkPieces &pieces, std::int64_t size,
                                             std::string &error) {
  return make(pieces.algorithm, pieces.length, pieces.hashes, size, error);
}

std::int64_t PieceHashes::end(std::int32_t i) const {
  // The index is widened before the addition, so neither it nor the product is worked out in 32
  // bits.
  return std::min(size_, (static_cast<std::int64_t>(i) + 1) * length_);
}

std::pair<std::int32_t, std::int32_t> PieceHashes::pieces_within(std::int64_t begin,
                                                                 std::int64_t end) const {
  begin = std::max<std::int64_t>(begin, 0);
  end = std::min(end, size_);
  if (begin >= end)
    return {0, 0};
  // The first piece starting at or after begin; the last one ending at or before end, where
  // the file's end closes the last piece.
  const std::int64_t first = begin / length_ + (begin % length_ != 0 ? 1 : 0);
  // With 250 bytes in pieces of 100, [50, 250) gives first 1 and last 3, so pieces 1 and 2. Were
  // the end 240, the division would give 2 and leave out the short last piece, which is not wholly
  // inside.
  const std::int64_t last = end == size_ ? count() : end / length_;
  if (first >= last)
    return {0, 0};
  return {static_cast<std::int32_t>(first), static_cast<std::int32_t>(last)};
}

PieceHashes::Check PieceHashes::check(int fd, std::int32_t i, std::string &error) {
  return check(FileSpans{{fd}, {0}}, i, error);
}

PieceHashes::Check PieceHashes::check(const FileSpans &spans, std::int32_t i, std::string &error) {
  std::vector<unsigned char> digest;
  // A failed read says nothing about the bytes, so an earlier mark stays as it is.
  if (!hash_spans_range(spans, first(i), end(i) - first(i), algorithm_, digest, error))
    return Check::Unreadable;
  if (digest != hashes_[static_cast<std::size_t>(i)]) {
    unverify(i);
    return Check::Bad;
  }
  // A piece checked twice must count once, or all_verified() would compare a wrong total.
  if (!verified_[static_cast<std::size_t>(i)]) {
    verified_[static_cast<std::size_t>(i)] = true;
    ++verified_count_;
  }
  return Check::Good;
}

void PieceHashes::unverify(std::int32_t i) {
  if (verified_[static_cast<std::size_t>(i)]) {
    verified_[static_cast<std::size_t>(i)] = false;
    --verified_count_;
  }
}

std::string PieceHashes::verified_text() const {
  std::string out;
  for (std::int32_t i = 0; i < count();) {
    if (!verified(i)) {
      ++i;
      continue;
    }
    // Extends the run as far as the marks go: with 0, 1, 2 and 5 verified the text becomes
    // "0-2,5".
    std::int32_t last = i;
    while (last + 1 < count() && verified(last + 1))
      ++last;
    if (!out.empty())
      out += ',';
    out += decimal(i);
    if (last > i)
      out += "-" + decimal(last);
    i = last + 1;
  }
  return out;
}

bool PieceHashes::restore_verified(std::string_view text) {
  std::vector<bool> verified(hashes_.size(), false);
  std::int32_t taken = 0;
  std::int64_t next = 0;  // the least piece the next range may start at
  // Reads at most ten digits, which cannot overflow 64 bits, and refuses a number that is no piece
  // index. An eleventh digit stays unread and then fails as a separator.
  const auto number = [&](std::size_t &pos, std::int64_t &out) {
    const std::size_t start = pos;
    out = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 10)
      out = out * 10 + (text[pos++] - '0');
    return pos > start && out < count();
  };
  std::size_t pos = 0;
  // An empty text skips the loop and succeeds, clearing every mark.
  while (pos < text.size()) {
    std::int64_t first = 0, last = 0;
    if (!number(pos, first))
      return false;
    last = first;
    if (pos < text.size() && text[pos] == '-' && !number(++pos, last))
      return false;
    // After "0-3" next is 4, so "0-3,3" is refused as overlapping while "0-3,4" passes.
    if (first < next || last < first)
      return false;
    // Only a comma may follow a range, and a comma that ends the text is refused.
    if (pos < text.size() && (text[pos] != ',' || pos + 1 == text.size()))
      return false;
    if (pos < text.size())
      ++pos;
    for (std::int64_t i = first; i <= last; ++i)
      verified[static_cast<std::size_t>(i)] = true;
    taken += static_cast<std::int32_t>(last - first + 1);
    next = last + 1;
  }
  // The marks are built aside and taken over only here, together with their count, so that no
  // early return leaves them half replaced.
  verified_ = std::move(verified);
  verified_count_ = taken;
  return true;
}

}  // namespace qn

// The piece hashes of one running download (a Metalink's): the hashes, the file read back to
// check each piece once all its bytes are on disk, and which sources wrote into each piece, so
// that a piece that fails tells whom to blame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "download/pieces.h"
#include "download/plan.h"
#include "qnengine.h"

namespace qn {

class PieceChecks {
 public:
  PieceChecks() = default;
  ~PieceChecks() { close(); }
  PieceChecks(const PieceChecks &) = delete;
  PieceChecks &operator=(const PieceChecks &) = delete;

  // Takes the hashes given for a file of size bytes; false, with why, when they cannot be used.
  bool take(const PieceHashList &given, std::int64_t size, std::string &why);
  // Gives the hashes taken up (the file cannot be read back for them).
  void give_up() { hashes_.reset(); }
  // The file read back for the checks from now on (its descriptors are ours to close), and the
  // whole-file digests the same document gives.
  void read_back(FileSpans spans, std::vector<Digest> companions);
  // The pieces an earlier run checked, as its resume state lists them; false when the list is
  // unusable (then every piece is checked again).
  bool restore(const std::string &verified);
  // Closes the file read back.
  void close();

  bool active() const { return hashes_.has_value(); }
  const PieceHashes &hashes() const { return *hashes_; }
  std::string verified_text() const { return hashes_->verified_text(); }

  // The bytes [from, to) of the file reached the storage from this source.
  void wrote(std::size_t source, std::int64_t from, std::int64_t to);
  // The sources that wrote into piece i, as bits (source 63 stands for every one beyond), and
  // no more from now on: the piece is fetched again.
  std::uint64_t take_writers(std::int32_t i);
  // Whether every byte of piece i is on disk as the plan has it.
  bool on_disk(const Plan &plan, std::int32_t i) const;
  PieceHashes::Check check(std::int32_t i, std::string &why) {
    return hashes_->check(verify_, i, why);
  }
  // Every byte of the file passed a piece hash in this run, of an algorithm as strong as
  // `digest` (and at least sha-256), given with it: reading the file back for it would only
  // repeat the check.
  bool checked_by(const Digest &digest) const;

 private:
  std::optional<PieceHashes> hashes_;
  std::vector<Digest> companions_;
  bool restored_ = false;               // some were taken as an earlier run checked them
  FileSpans verify_;                    // the file or its parts, read back for the checks
  std::vector<std::uint64_t> writers_;  // by piece: the sources that wrote into it, as bits
};

}  // namespace qn

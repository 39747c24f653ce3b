// The digests of a download: its piece hashes (a Metalink's), each piece read back and checked as
// soon as all of its bytes are on disk; a bad one is made missing again and fetched from another
// source, and every source that wrote into it loses trust, and is dropped after two bad pieces.
// The Link and Digest fields of its first answer, the Metalink they name, and the check of the
// finished file against the whole-file digests.
#include "download/download_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "metalink/metalink.h"

namespace qn {

void Download::Impl::setup_piece_hashes(const PieceHashList &given,
                                        std::vector<Digest> companions) {
  if (given.algorithm.empty() || given.hashes.empty())
    return;
  if (whole() || plan_.size() <= 0) {
    message("Piece hashes left unused: the file does not come in ranges");
    return;
  }
  std::string why;
  if (!checks_.take(given, plan_.size(), why)) {
    message("Piece hashes left unused: " + why);
    return;
  }
  FileSpans spans;
  if (!open_read_back(spans)) {
    checks_.give_up();
    message("Piece hashes left unused: the file cannot be read back");
    return;
  }
  checks_.read_back(std::move(spans), std::move(companions));
  // Pieces an earlier run checked are taken as they are; every other one is checked once all
  // its bytes are here, those already on disk at the first round.
  const std::string &restored = state_.restored_verified();
  if (state_.reused() && !restored.empty() && !checks_.restore(restored))
    message("The pieces the last run checked are checked again: its list of them is unusable");
  state_.set_verified(checks_.verified_text());
}

bool Download::Impl::whole_file_matches() {
  // The user's and the Metalink's digests, and those Metalink/HTTP named; a plain Repr-Digest
  // of the file's own answer is the front end's to check, as before.
  std::vector<Digest> given = given_digests(options_);
  given.insert(given.end(), links_.digests().begin(), links_.digests().end());
  const Digest *want = strongest(given);
  if (!want)
    return true;
  // Hashing the whole file again would hold up the end by a second per few hundred MiB.
  if (checks_.checked_by(*want)) {
    const PieceHashes &hashes = checks_.hashes();
    message("The file's " + hash_name(want->algorithm) + " digest is not read back: each of its " +
            decimal(hashes.count()) + " pieces passed its " + hash_name(hashes.algorithm()) +
            " hash");
    return true;
  }
  FileSpans spans;
  std::vector<unsigned char> got;
  std::string why = "it cannot be opened";
  const bool opened = open_read_back(spans);
  const bool read = opened && hash_spans_range(spans, 0, plan_.size(), want->algorithm, got, why);
  for (int fd : spans.fds)
    ::close(fd);
  if (!read) {
    error("The downloaded file " + options_.path + " could not be read back for its digest: " + why,
          QN_ERR_PART_WRITE, -1);
    return false;
  }
  if (got == want->bytes)
    return true;
  error("The downloaded file's " + hash_name(want->algorithm) + " digest is " + hex_text(got) +
            " where " + hex_text(want->bytes) + " was given",
        QN_ERR_CHECKSUM, -1);
  return false;
}

bool Download::Impl::open_read_back(FileSpans &spans) const {
  spans = FileSpans{};
  const bool single = options_.storage == StorageKind::SingleFile;
  // One body without ranges is all in the first part file.
  const std::size_t count = single || whole() ? 1 : plan_.firsts().size();
  for (std::size_t i = 0; i < count; ++i) {
    // The storage's own descriptor while it has one: a file may have no name yet.
    int fd = storage_ ? storage_->duplicate(i) : -1;
    if (fd < 0) {
      const std::string path = single ? options_.path : part_file_path(options_.path, i);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
      for (int open : spans.fds)
        ::close(open);
      spans = FileSpans{};
      return false;
    }
    spans.fds.push_back(fd);
    spans.firsts.push_back(i == 0 ? 0 : plan_.firsts()[i]);
  }
  return true;
}

bool Download::Impl::check_pieces() {
  bool refetched = false;
  if (!checks_.active() || checks_.hashes().all_verified())
    return false;
  for (std::int32_t i = 0; i < checks_.hashes().count(); ++i) {
    if (checks_.hashes().verified(i) || !checks_.on_disk(plan_, i))
      continue;
    std::string why;
    switch (checks_.check(i, why)) {
      case PieceHashes::Check::Good:
        state_.set_verified(checks_.verified_text());
        break;
      case PieceHashes::Check::Unreadable:
        error(
            "The downloaded file could not be read back to check piece " + decimal(i) + ": " + why,
            QN_ERR_PART_WRITE, -1);
        fail_for_good();
        return false;
      case PieceHashes::Check::Bad:
        refetch_piece(i);
        refetched = true;
        break;
    }
  }
  return refetched;
}

void Download::Impl::refetch_piece(std::int32_t i) {
  const std::uint64_t writers = checks_.take_writers(i);
  std::vector<std::size_t> wrote;
  std::string from;
  for (std::size_t s = 0; s < sources_.size() && s < 64; ++s)
    if (writers & (std::uint64_t{1} << s)) {
      wrote.push_back(s);
      from += (from.empty() ? "" : " and ") + redact_url(sources_.info(s).url);
    }
  std::size_t blamed = SIZE_MAX;
  if (wrote.size() == 1) {
    // Only a piece one source wrote alone tells which one is wrong; a mixed one is fetched
    // again whole, from one source, and that tells.
    blamed = wrote.front();
    message("Piece " + decimal(i) + " failed its hash (from " + from + "): fetched again");
    SourceRecord &r = sources_.record(blamed);
    // The last source is kept: without it nothing could be fetched at all.
    if (r.usable() && sources_.records().usable_count() > 1 && !r.record_bad_piece(i)) {
      sources_.drop(blamed);
      end_source(blamed);
    }
  } else if (wrote.empty()) {
    message("Piece " + decimal(i) +
            " failed its hash (bytes from before it could be checked): fetched again");
  } else {
    message("Piece " + decimal(i) + " failed its hash (written by " + from + "): fetched again");
  }

  const std::int64_t first = checks_.hashes().first(i), end = checks_.hashes().end(i);
  const std::size_t before = plan_.pieces().size();
  const std::vector<std::size_t> inside = plan_.reopen(first, end);
  // The pieces cut off follow what their bytes are: done, or waiting for a connection.
  for (std::size_t k = before; k < plan_.pieces().size(); ++k) {
    scheduler_.added_piece();
    if (plan_.pieces()[k].done())
      scheduler_.slot(k).state = Scheduler::Slot::Done;
  }
  // Bytes of several sources tell nothing: the piece comes again from one, the best, so that
  // a second failure does.
  const SourceSet &records = sources_.records();
  const std::size_t only = blamed == SIZE_MAX && wrote.size() > 1
                               ? records.pick_for_piece(i, records.size())
                               : SIZE_MAX;
  for (std::size_t k : inside) {
    Scheduler::Slot &slot = scheduler_.slot(k);
    slot = Scheduler::Slot{};
    slot.avoid = blamed;
    slot.only = only < records.size() ? only : SIZE_MAX;
  }
  for (std::size_t r = 0; r < running_.size();) {
    Transfer &t = *running_[r];
    const std::size_t old = t.piece();
    const bool reopened = std::find(inside.begin(), inside.end(), old) != inside.end();
    if (t.kind() != Transfer::Kind::Ranged ||
        (!reopened && t.position() <= plan_.pieces()[old].end)) {
      ++r;
      continue;
    }
    if (reopened) {
      // It had written all it had for the piece: it ends, and the piece starts afresh.
      t.end_cleanly();
      host_of(t)->cut(clock().now());
      sources_.record(t.source()).connection_closed();
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(r));
      continue;
    }
    // Its piece was cut before its position: it goes on in the part cut off.
    for (std::size_t k = before; k < plan_.pieces().size(); ++k) {
      const Piece &p = plan_.pieces()[k];
      if (std::find(inside.begin(), inside.end(), k) != inside.end())
        continue;
      if (p.first <= t.position() && t.position() <= p.end) {
        t.set_piece(k);
        scheduler_.slot(k) = scheduler_.slot(old);
        break;
      }
    }
    ++r;
  }
  // A piece that a transfer was writing and that the cut left done is done; one inside waits.
  for (std::size_t k = 0; k < plan_.pieces().size(); ++k) {
    Scheduler::Slot &slot = scheduler_.slot(k);
    const bool held = std::any_of(running_.begin(), running_.end(),
                                  [&](const auto &t) { return t->piece() == k; });
    if (slot.state == Scheduler::Slot::Running && !held)
      slot.state = plan_.pieces()[k].done() ? Scheduler::Slot::Done : Scheduler::Slot::Idle;
  }
}

void Download::Impl::end_source(std::size_t index) {
  // Its transfers end where they are; what they had left waits for the others.
  for (auto &t : running_) {
    if (t->source() != index || t->verdict() != Verdict::Running || t->finished() ||
        t->kind() != Transfer::Kind::Ranged)
      continue;
    scheduler_.hand_over(plan_, *t, false);
  }
}

void Download::Impl::take_link_fields(const LinkFields &fields) {
  if (!options_.metalink_http)
    return;
  if (const std::size_t named = links_.take(fields))
    message("The server names " + decimal(static_cast<std::int64_t>(named)) + " mirror" +
            (named == 1 ? "" : "s") + " of the file");
}

void Download::Impl::start_metalink_fetch() {
  if (!options_.metalink_http || whole() || plan_.size() <= 0)
    return;
  if (!links_.fetch(*pool_, options_))
    message("The Metalink " + redact_url(links_.metalink()) +
            " is not used: libcurl could not ask for it");
}

void Download::Impl::take_metalink(CURLcode result) {
  const std::string shown = "The Metalink " + redact_url(links_.metalink());
  std::vector<Digest> added;
  std::string why;
  const std::optional<MetalinkFile> file = links_.take_metalink(result, plan_.size(), added, why);
  if (!file) {
    message(shown + " is not used: " + why);
    return;
  }
  // Its digests are checked on the finished file, and hold for sources still to prove.
  for (const Digest &d : added)
    sources_.know(d);
  const MetalinkPieces *pieces = best_pieces(*file);
  if (checks_.active() || !pieces)
    return;
  PieceHashList list;
  list.algorithm = hash_name(pieces->algorithm);
  list.length = pieces->length;
  for (const auto &h : pieces->hashes)
    list.hashes.emplace_back(h.begin(), h.end());
  setup_piece_hashes(list, file->hashes);
  if (checks_.active())
    message(shown + " gives hashes of " + decimal(checks_.hashes().count()) +
            " pieces: each is checked");
}

}  // namespace qn

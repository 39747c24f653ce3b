// The public face of the Metalink reader: its files as the options of their downloads.
#include "metalink/metalink.h"
#include "qnmetalink.h"

namespace qn {

namespace {

// Copies the raw bytes, not hex: a SHA-256 digest becomes 32 characters, and zero bytes are kept.
std::string text_of(const std::vector<unsigned char> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Takes the default limits, the same that read_metalink parses with, so the two stay in step.
std::size_t metalink_max_bytes() {
  return MetalinkLimits{}.max_bytes;
}

MetalinkDocument read_metalink(std::string_view document) {
  MetalinkDocument out;
  const MetalinkResult parsed = parse_metalink(document);
  if (!parsed.ok) {
    out.error = parsed.error;
    return out;
  }
  for (const MetalinkFile &file : parsed.metalink.files) {
    // One file without a usable URL fails the whole document. Entries already built are cleared so
    // that no partial list goes out with the error.
    if (file.urls.empty()) {
      out.error = "The Metalink gives no http, https or ftp URL for the file '" + file.name + "'";
      out.files.clear();
      return out;
    }
    MetalinkEntry entry;
    entry.name = file.name;
    entry.size = file.size;
    for (const MetalinkUrl &u : file.urls)
      entry.urls.push_back({u.url, u.priority, u.location});
    // Strongest first: a front end that checks one digest checks the best.
    std::vector<Digest> hashes = file.hashes;
    // best points into hashes, so it must be used before erase moves the elements. Each round
    // takes one digest out, and the loop ends when strongest returns null.
    while (const Digest *best = strongest(hashes)) {
      entry.digests.push_back({hash_name(best->algorithm), text_of(best->bytes)});
      hashes.erase(hashes.begin() + (best - hashes.data()));
    }
    if (const MetalinkPieces *pieces = best_pieces(file)) {
      entry.pieces.algorithm = hash_name(pieces->algorithm);
      entry.pieces.length = pieces->length;
      for (const auto &hash : pieces->hashes)
        entry.pieces.hashes.push_back(text_of(hash));
    }
    out.files.push_back(std::move(entry));
  }
  out.ok = true;
  return out;
}

bool is_metalink_type(std::string_view content_type) {
  return is_metalink_media_type(content_type);
}

bool is_metalink_name(std::string_view file_name) {
  return is_metalink_file_name(file_name);
}

}  // namespace qn

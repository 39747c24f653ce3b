// Metalink 4 documents (RFC 5854): the files they describe, where each can be fetched, its size
// and digests. A Metalink is untrusted input, from a server or a file the user was handed: it is
// parsed without network access, entities or a document type, within fixed bounds, and every
// name it gives must stay inside the download folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"

namespace qn {

// The media type of a Metalink 4 document, as a server sends it and a Link names it.
inline constexpr std::string_view kMetalinkMediaType = "application/metalink4+xml";

struct MetalinkUrl {
  std::string url;
  // 1 (first choice) to 999999; a URL without one counts as 999999, the last.
  std::int32_t priority = 999999;
  std::string location;  // ISO 3166-1 country code, lower case, or empty
};

struct MetalinkPieces {
  HashAlgorithm algorithm = HashAlgorithm::Sha1;
  std::int64_t length = 0;  // bytes of every piece but the last
  std::vector<std::vector<unsigned char>> hashes;
};

struct MetalinkFile {
  // A relative path of plain components joined by "/": "image.iso", "docs/readme.txt". Never
  // absolute, never with an empty, "." or ".." component, a backslash or a control character.
  // Front ends still reduce each component as they reduce a server's file names (length, a
  // leading dot) and create folders without following links.
  std::string name;
  std::int64_t size = -1;              // -1: not given
  std::vector<Digest> hashes;          // whole-file digests of the algorithms we know
  std::vector<MetalinkPieces> pieces;  // each <pieces> of an algorithm we know, strongest first
  std::vector<MetalinkUrl> urls;       // http, https and ftp URLs, in priority order (stable)
  std::int32_t metaurls = 0;  // <metaurl> entries (torrents and the like): counted, not used
};

struct Metalink {
  std::vector<MetalinkFile> files;
};

// Bounds that real Metalinks stay well inside: a 16 GiB file in 256 KiB pieces of sha-256 is
// about 6 MiB of XML; mirror networks list tens of mirrors per file.
struct MetalinkLimits {
  std::size_t max_bytes = 8u << 20;
  std::size_t max_files = 10000;
  std::size_t max_urls_per_file = 1000;
  std::size_t max_pieces_per_file = 1u << 17;
};

struct MetalinkResult {
  bool ok = false;
  Metalink metalink;
  std::string error;  // on failure: what is wrong, with the line where the parser knows it
};

// Parses a whole Metalink 4 document. Fails, with a text saying why, on anything that is not
// well-formed XML, not Metalink 4 (Metalink 3 is named as such), has a document type, exceeds
// the limits, has a file without a name or with an unsafe one, two files of one name, a size,
// priority, hash or piece length that is not one, or piece hashes that do not cover the size.
// Unknown elements and hash types are passed over, as the format allows.
MetalinkResult parse_metalink(std::string_view document, const MetalinkLimits &limits = {});

// Whether a Content-Type names a Metalink 4 document ("application/metalink4+xml;
// charset=utf-8" does; any case).
bool is_metalink_media_type(std::string_view content_type);
// Whether a local file's name says it is one: it ends in ".meta4" (any case).
bool is_metalink_file_name(std::string_view name);

// Whether name is a safe relative path as MetalinkFile::name describes; false with the reason.
bool metalink_name_is_safe(std::string_view name, std::string &reason);

// The piece hashes of file to check pieces with: the strongest set, or null when it has none.
const MetalinkPieces *best_pieces(const MetalinkFile &file);

}  // namespace qn

// Checking a downloaded file against a digest: one the user gives (tessel-get --checksum
// ALGO=HEX) or one the server sends in a Repr-Digest header (RFC 9530).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DigestText.h"

using DigestAlgorithm = tessel::text::HashAlgorithm;
using ExpectedDigest = tessel::text::Digest;

// "md5", "sha-1", "sha-256", "sha-512" (also without the dash, in any case): what --checksum
// takes, a subset of the names a server may use.
std::optional<DigestAlgorithm> digest_algorithm(std::string_view name);
// The name as the option and Repr-Digest spell it: "sha-256".
inline std::string digest_name(DigestAlgorithm algorithm) {
  return tessel::text::hash_name(algorithm);
}
// Bytes of a digest: 16, 20, 32, 64.
inline std::size_t digest_size(DigestAlgorithm algorithm) {
  return tessel::text::hash_size(algorithm);
}

// ALGO=HEX, as --checksum takes it. On failure, error says what is wrong with the text.
std::optional<ExpectedDigest> parse_checksum(std::string_view text, std::string &error);

// The strongest digest of a Repr-Digest value that we can check (sha-512, then sha-256), e.g.
// "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:, md5=:...:". Members with another
// algorithm, a value that is not a byte sequence or one of the wrong length are passed over.
std::optional<ExpectedDigest> parse_repr_digest(std::string_view value);
// Every digest of a Repr-Digest value that we can check, the strongest first, one per algorithm
// (a repeated one counts as its last member). A file must match them all: a server whose
// digests disagree vouches for nothing.
std::vector<ExpectedDigest> parse_repr_digests(std::string_view value);

// The digest of a whole file, read in pieces. Throws EReadError (FileStream.h) naming the path.
std::vector<unsigned char> file_digest(const std::string &path, DigestAlgorithm algorithm);

inline std::string to_hex(const std::vector<unsigned char> &bytes) {
  return tessel::text::hex_text(bytes);
}

// Standard base64 with or without padding; nullopt for anything else.
inline std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  return tessel::text::decode_base64(text);
}

// Checking a downloaded file against a digest: one the user gives (tessel-get --checksum
// ALGO=HEX) or one the server sends in a Repr-Digest header (RFC 9530).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class DigestAlgorithm { Md5, Sha1, Sha256, Sha512 };

struct ExpectedDigest {
  DigestAlgorithm algorithm = DigestAlgorithm::Sha256;
  std::vector<unsigned char> bytes;
};

// "md5", "sha-1", "sha-256", "sha-512" (also without the dash, in any case).
std::optional<DigestAlgorithm> digest_algorithm(std::string_view name);
// The name as the option and Repr-Digest spell it: "sha-256".
std::string digest_name(DigestAlgorithm algorithm);
// Bytes of a digest: 16, 20, 32, 64.
std::size_t digest_size(DigestAlgorithm algorithm);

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

std::string to_hex(const std::vector<unsigned char> &bytes);

// Standard base64 with or without padding; nullopt for anything else.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

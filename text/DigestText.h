// Digests as text, for the engine and the front ends alike: the hash names servers, Metalink
// and --checksum use, hex and base64, and the members of the Digest (RFC 3230) and Repr-Digest
// (RFC 9530) header fields. What each side then trusts of them is its own affair.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::text {

enum class HashAlgorithm { Md5, Sha1, Sha256, Sha384, Sha512 };

struct Digest {
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  std::vector<unsigned char> bytes;
  bool operator==(const Digest &) const = default;
};

// The IANA hash names Metalink and Digest use ("sha-256", "SHA-256", "sha", "md5"), any case.
std::optional<HashAlgorithm> hash_algorithm(std::string_view name);
// "sha-256": the name as Metalink and Repr-Digest spell it.
std::string hash_name(HashAlgorithm algorithm);
// Bytes of a digest: 16, 20, 32, 48, 64.
std::size_t hash_size(HashAlgorithm algorithm);
// OpenSSL's description of the algorithm, for hashing.
const EVP_MD *hash_md(HashAlgorithm algorithm);

std::optional<std::vector<unsigned char>> decode_hex(std::string_view text);
// Standard base64, padded or not; nullopt for any other character or a dangling one.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);
std::string hex_text(const std::vector<unsigned char> &bytes);

// The members of a Digest header value whose algorithm we know and whose value has its length,
// in their order, a repeated algorithm as often as it comes:
// "SHA-256=X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=, MD5=HUXZLQLMuI/KZ5KDcJPcOA==".
std::vector<Digest> digest_members(std::string_view value);
// The same for Repr-Digest, a structured dictionary of byte sequences: "sha-256=:X48E...=:".
std::vector<Digest> repr_digest_members(std::string_view value);

}  // namespace tessel::text

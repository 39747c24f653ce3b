// Digests as the engine takes them: the values of the Digest (RFC 3230) and Repr-Digest
// (RFC 9530) headers, the strongest of several, and hashing byte ranges of a file. The names,
// hex and base64 are DigestText.h's, shared with the front ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DigestText.h"

namespace qn {

using tessel::text::decode_base64;
using tessel::text::decode_hex;
using tessel::text::Digest;
using tessel::text::hash_algorithm;
using tessel::text::hash_name;
using tessel::text::hash_size;
using tessel::text::HashAlgorithm;
using tessel::text::hex_text;

// Higher for a stronger algorithm: md5 lowest, sha-512 highest.
int hash_strength(HashAlgorithm algorithm);

// Every digest of a Digest header value that we know and whose length is right:
// "SHA-256=X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=, MD5=HUXZLQLMuI/KZ5KDcJPcOA==".
std::vector<Digest> parse_digest_header(std::string_view value);
// The same for Repr-Digest, a structured dictionary of byte sequences: "sha-256=:X48E...=:".
std::vector<Digest> parse_repr_digest_header(std::string_view value);

// The strongest of digests (sha-512 before sha-384 before sha-256 ...); null when empty.
const Digest *strongest(const std::vector<Digest> &digests);

// Whether two lists of digests of one file disagree: some algorithm given by both has other
// bytes. Lists without an algorithm in common agree, as nothing contradicts them.
bool digests_conflict(const std::vector<Digest> &a, const std::vector<Digest> &b);

// A file as it lies on disk: from position firsts[i] on (up to firsts[i + 1]) its bytes are at
// offset 0 of fds[i]. One file is {fd} from {0}; the C export's part files one each.
struct FileSpans {
  std::vector<int> fds;
  std::vector<std::int64_t> firsts;  // ascending, the first 0
};

// Hashes the bytes [pos, pos + size) of the file in spans, wherever they lie. False with error
// (the system's reason) when they cannot be read there or the file ends before pos + size.
bool hash_spans_range(const FileSpans &spans, std::int64_t pos, std::int64_t size,
                      HashAlgorithm algorithm, std::vector<unsigned char> &out, std::string &error);

}  // namespace qn

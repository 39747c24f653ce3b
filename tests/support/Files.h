#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace tessel::test {

// n pseudo-random bytes; the same seed always gives the same bytes.
std::string random_bytes(std::size_t n, std::uint32_t seed);

// The bytes gzip-encoded (RFC 1952), as a server compressing a reply on the fly sends them.
std::string gzip(const std::string &bytes);

// Creates or replaces the file with exactly these bytes; throws on failure.
void write_file(const std::filesystem::path &path, const std::string &bytes);

// The whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path &path);

// The names of the entries in a folder, to show what a test left there.
std::set<std::string> file_names(const std::filesystem::path &folder);

// The descriptors this process holds open now.
std::size_t open_descriptors();

}  // namespace tessel::test

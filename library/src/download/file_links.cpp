/*
 * Turns the Link and digest fields of an answer into lists of mirrors, digests and Metalink URLs,
 * then fetches and parses the first of those Metalinks. take() fills the lists that fetch() reads,
 * and take_metalink() uses the transfer without testing for it, so it may follow only a fetch()
 * that started one. Both ends meet in digests_, which take() replaces and take_metalink() extends.
 */
#include "download/file_links.h"

#include <algorithm>

#include "internal.h"
#include "metalink/links.h"

namespace qn {

std::size_t FileLinks::take(const LinkFields &fields) {
  const MetalinkHttp said =
      parse_metalink_http(fields.links, fields.digests, fields.repr_digests, fields.url);
  for (const LinkMirror &m : said.mirrors)
    mirrors_.push_back(Mirror{m.url, m.priority, m.geo});
  digests_ = said.digests;
  metalinks_ = said.metalinks;
  return said.mirrors.size();
}

bool FileLinks::fetch(Pool &pool, const Options &options) {
  if (metalinks_.empty())
    return true;
  const std::string &url = metalinks_.front();
  const std::string key = host_key(url, 0);
  if (key.empty())
    return true;
  fetch_ = std::make_unique<MetalinkFetch>();
  host_ = &pool.host(key);
  if (!fetch_->start(pool.multi(), pool.share(), options, url)) {
    fetch_.reset();
    return false;
  }
  return true;
}

std::optional<MetalinkFile> FileLinks::take_metalink(CURLcode result, std::int64_t size,
                                                     std::vector<Digest> &added, std::string &why) {
  if (!fetch_->finish(result)) {
    why = fetch_->why();
    return std::nullopt;
  }
  MetalinkResult parsed = parse_metalink(fetch_->body());
  if (!parsed.ok) {
    why = parsed.error;
    return std::nullopt;
  }
  // The entry is chosen by size alone, the first match winning; its name plays no part.
  auto file = std::find_if(parsed.metalink.files.begin(), parsed.metalink.files.end(),
                           [&](const MetalinkFile &f) { return f.size == size; });
  if (file == parsed.metalink.files.end()) {
    why = "it describes no file of " + decimal(size) + " bytes";
    return std::nullopt;
  }
  for (const Digest &d : file->hashes)
    if (std::find(digests_.begin(), digests_.end(), d) == digests_.end()) {
      digests_.push_back(d);
      added.push_back(d);
    }
  // The move comes last because the loop above still reads the hashes of this entry.
  return std::move(*file);
}

}  // namespace qn

/*
 * Reads a Metalink document from disk, reports its files to a C caller, and prepares one of them
 * for download. curl_qnReadMetalink loads the document, then makes one callback per file, with
 * URLs filtered by fetchable_urls. For a download, metalink_source_order starts from that same
 * filtered list, and metalink_options splits such an order into a main URL and mirrors. The
 * functions share no state; results pass through arguments and return values.
 */
#include "export/entry_metalink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal.h"
#include "qnlibcurl.h"
#include "storage/resume.h"

namespace qn {

bool load_metalink_file(const std::string &path, MetalinkDocument &document, std::string &error) {
  const std::string what = "The Metalink file '" + path + "'";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = what + " cannot be read: " + std::strerror(errno);
    return false;
  }
  // One byte past the limit is enough for the reader to refuse it as too large.
  std::string text(metalink_max_bytes() + 1, '\0');
  // A file shorter than the buffer sets eofbit and failbit, which is normal here, so only bad()
  // counts as a read error.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    error = what + " cannot be read: " + std::strerror(errno);
    return false;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  // document is replaced even when the parse is refused, but stays untouched if opening or reading
  // fails.
  document = read_metalink(text);
  if (!document.ok) {
    error = what + " is refused: " + document.error;
    return false;
  }
  return true;
}

std::vector<Mirror> fetchable_urls(const MetalinkEntry &file) {
  std::vector<Mirror> out;
  for (const Mirror &m : file.urls)
    if (is_http_url(m.url.c_str()))
      out.push_back(m);
  return out;
}

std::vector<Mirror> metalink_source_order(const MetalinkEntry &file,
                                          const std::string &state_path) {
  std::vector<Mirror> order = fetchable_urls(file);
  ResumeState state;
  std::string why;
  // Without a loadable state the priority order stands; why is dropped because this is no error.
  if (load_resume_state(state_path, state, why) != LoadStatus::Loaded)
    return order;
  const auto resumed = std::find_if(order.begin(), order.end(),
                                    [&](const Mirror &m) { return written_for(state, m.url); });
  // Rotating moves one entry and keeps the rest in order: A, B, C with C resumed becomes C, A, B.
  if (resumed != order.end())
    std::rotate(order.begin(), resumed, resumed + 1);
  return order;
}

// first must be below order.size(), so order cannot be empty.
Options metalink_options(const MetalinkEntry &file, const std::vector<Mirror> &order,
                         std::size_t first) {
  Options options;
  // The first source is probed (the size and the resume state follow its answer); the others
  // prove they serve the same file before any byte of theirs is kept.
  options.url = order[first].url;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (i != first)
      options.mirrors.push_back(order[i]);
  options.expected_size = file.size;
  options.digests = file.digests;
  options.pieces = file.pieces;
  return options;
}

}  // namespace qn

// Returns the number of files, 0 for a document that lists none, or -1 on failure.
extern "C" QNLIBCURL_API int32_t curl_qnReadMetalink(const char *path,
                                                     HttpMetalinkFileProc fileProc,
                                                     HttpFileErrorProc errorProc, void *userData) {
  try {
    if (!path) {
      if (errorProc)
        errorProc(userData, "No Metalink file was named", QN_ERR_BAD_REQUEST);
      return -1;
    }
    qn::MetalinkDocument document;
    std::string error;
    if (!qn::load_metalink_file(path, document, error)) {
      if (errorProc)
        errorProc(userData, error.c_str(), QN_ERR_METALINK);
      return -1;
    }
    std::int32_t index = 0;
    // A file without http or https URLs is still reported, with count 0 and a null URL, so index
    // matches its position in the document. The strings passed belong to document and urls, so a
    // callback must copy what it keeps.
    for (const qn::MetalinkEntry &file : document.files) {
      const std::vector<qn::Mirror> urls = qn::fetchable_urls(file);
      if (fileProc)
        fileProc(userData, index, file.name.c_str(), file.size,
                 static_cast<std::int32_t>(urls.size()),
                 urls.empty() ? nullptr : urls.front().url.c_str());
      ++index;
    }
    return index;
  } catch (...) {
    // Only an allocation can throw here; it must not cross into a C caller.
    return -1;
  }
}

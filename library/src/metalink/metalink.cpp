/*
 * Reads a Metalink 4 document into a MetalinkResult, or stops at the first thing wrong with a text
 * saying what. parse_metalink checks the size, has libxml2, reached through XmlLibrary, build a
 * tree and checks its root; a Parser then fills one MetalinkFile from each file element. Reader
 * supplies the lookups in the tree, and Parser's methods return false after storing their text in
 * error_, which parse_metalink puts into the result. Piece counts and sorting wait until a file's
 * children are all read. The name and media type tests need no XML library.
 */
#include "metalink/metalink.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>

#include "internal.h"
#include "metalink/xml_loader.h"

namespace qn {

namespace {

constexpr const char *kMetalink4Namespace = "urn:ietf:params:xml:ns:metalink";
constexpr const char *kMetalink3Namespace = "http://www.metalinker.org/";

// Owns one string that libxml2 allocated and returns it through the same library's free. Copying
// is deleted because two owners would free the text twice. str() gives "" for both a missing and
// an empty text, so present() is what tells them apart.
struct XmlText {
  const XmlLibrary &xml;
  xmlChar *text;
  XmlText(const XmlLibrary &x, xmlChar *t) : xml(x), text(t) {}
  ~XmlText() { xml.free(text); }
  XmlText(const XmlText &) = delete;
  XmlText &operator=(const XmlText &) = delete;
  bool present() const { return text != nullptr; }
  std::string str() const { return text ? reinterpret_cast<const char *>(text) : ""; }
};

// unique_ptr calls its deleter only for a non-null pointer, so a parse that gives no document does
// not reach free_doc.
struct DocFree {
  const XmlLibrary *xml;
  void operator()(xmlDoc *doc) const { xml->free_doc(doc); }
};
struct CtxtFree {
  const XmlLibrary *xml;
  void operator()(xmlParserCtxt *ctxt) const { xml->free_parser_ctxt(ctxt); }
};

// Why a parse stopped on purpose, kept in the context's _private.
struct Refusal {
  const XmlLibrary *xml;
  bool doctype = false;
};

// A document type could declare entities (external ones reach files and the network, nested
// ones blow up in memory). A Metalink has no use for one, so the parse stops right at it.
void refuse_doctype(void *user, const xmlChar *, const xmlChar *, const xmlChar *) {
  // libxml2 passes the parser context as user here. parse_metalink must have set _private before
  // the read starts, or this would follow a pointer that is not a Refusal.
  auto *ctxt = static_cast<xmlParserCtxt *>(user);
  auto *refusal = static_cast<Refusal *>(ctxt->_private);
  refusal->doctype = true;
  refusal->xml->stop_parser(ctxt);
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A whole decimal number from 0 to max; nothing else (no sign, no blanks inside).
bool parse_number(const std::string &text, std::int64_t max, std::int64_t &out) {
  // INT64_MAX has 19 digits. Longer text is turned down even when the extra characters are only
  // leading zeros.
  if (text.empty() || text.size() > 19)
    return false;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    const int digit = c - '0';
    // Tested before multiplying, so value cannot overflow. With max 999999, value 99999 and digit
    // 9 pass, since (999999 - 9) / 10 is 99999; value 100000 and digit 0 do not.
    if (value > (max - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
    // 0x20; the cast lets such text through.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool url_scheme_known(const std::string &url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos)
    return false;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https" || scheme == "ftp";
}

// What the document's elements say, read through the loaded library.
class Reader {
 public:
  explicit Reader(const XmlLibrary &xml) : xml_(xml) {}

  // Matches namespace and local name, so the prefix a document picks does not matter, and an
  // element of the same name from another namespace is not taken for ours.
  bool is_element(const xmlNode *node, const char *name) const {
    return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           xml_.str_equal(node->ns->href, BAD_CAST kMetalink4Namespace) &&
           xml_.str_equal(node->name, BAD_CAST name);
  }
  bool in_namespace(const xmlNode *node, const char *href) const {
    return node->ns && node->ns->href && xml_.str_equal(node->ns->href, BAD_CAST href);
  }
  // The XmlText temporary lives to the end of the full expression, long enough for its text to be
  // copied before it is freed.
  std::string content(const xmlNode *node) const {
    return trimmed(XmlText(xml_, xml_.node_get_content(node)).str());
  }
  // The attribute's text untrimmed, and whether it is there at all.
  std::string raw_attribute(const xmlNode *node, const char *name, bool &present) const {
    XmlText value(xml_, xml_.get_no_ns_prop(node, BAD_CAST name));
    present = value.present();
    return value.str();
  }
  std::string attribute(const xmlNode *node, const char *name, bool *present = nullptr) const {
    bool given = false;
    std::string value = trimmed(raw_attribute(node, name, given));
    if (present)
      *present = given;
    return value;
  }
  std::string at_line(const xmlNode *node) const {
    return " (line " + decimal(xml_.get_line_no(node)) + ")";
  }

 private:
  const XmlLibrary &xml_;
};

class Parser : public Reader {
 public:
  // Both arguments are kept as references and must outlive the parser.
  Parser(const XmlLibrary &xml, const MetalinkLimits &limits) : Reader(xml), limits_(limits) {}

  bool file(const xmlNode *node, MetalinkFile &out);
  const std::string &error() const { return error_; }

 private:
  // Gives false back so that a method can store its text and stop in one return statement.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool digest_of(const xmlNode *hash, HashAlgorithm algorithm, const std::string &what,
                 std::vector<unsigned char> &out);
  bool pieces(const xmlNode *node, MetalinkFile &file);
  bool url(const xmlNode *node, MetalinkFile &file);

  const MetalinkLimits &limits_;
  std::string error_;
};

// The length check ties the text to the algorithm: a SHA-1 hash is 20 bytes and so must be 40 hex
// digits. out is written only on success.
bool Parser::digest_of(const xmlNode *hash, HashAlgorithm algorithm, const std::string &what,
                       std::vector<unsigned char> &out) {
  const std::string text = content(hash);
  auto bytes = decode_hex(text);
  if (!bytes || bytes->size() != hash_size(algorithm))
    return fail(what + ": a " + hash_name(algorithm) + " hash wants " +
                decimal(static_cast<std::int64_t>(2 * hash_size(algorithm))) +
                " hex digits, not '" + text.substr(0, 140) + "'" + at_line(hash));
  out = std::move(*bytes);
  return true;
}

// Builds the set on the side and adds it to file only once each of its hashes has been decoded.
// Whether their number fits the file size is left to file(), which knows the size only after all
// children are read.
bool Parser::pieces(const xmlNode *node, MetalinkFile &file) {
  const std::string what = "file '" + file.name + "'";
  const auto algorithm = hash_algorithm(attribute(node, "type"));
  if (!algorithm)
    return true;  // a hash we cannot compute proves nothing to us
  std::int64_t length = 0;
  const std::string length_text = attribute(node, "length");
  if (!parse_number(length_text, INT64_MAX, length) || length == 0)
    return fail(what + ": the piece length '" + length_text.substr(0, 40) +
                "' is not a positive number of bytes" + at_line(node));
  for (const MetalinkPieces &p : file.pieces)
    if (p.algorithm == *algorithm)
      return fail(what + " has two sets of " + hash_name(*algorithm) + " pieces" + at_line(node));
  MetalinkPieces set{*algorithm, length, {}};
  for (const xmlNode *child = node->children; child; child = child->next) {
    if (!is_element(child, "hash"))
      continue;
    // Checked before the next hash is decoded, so the list cannot grow past the limit; one hash
    // too many is an error and not a silent cut.
    if (set.hashes.size() == limits_.max_pieces_per_file)
      return fail(what + " has more than " +
                  decimal(static_cast<std::int64_t>(limits_.max_pieces_per_file)) +
                  " piece hashes" + at_line(child));
    std::vector<unsigned char> bytes;
    if (!digest_of(child, *algorithm, what + ", piece " + decimal(set.hashes.size()), bytes))
      return false;
    set.hashes.push_back(std::move(bytes));
  }
  file.pieces.push_back(std::move(set));
  return true;
}

// True means that the URL was added or that it was passed over. The priority is checked first, so
// a bad one fails the document even on a URL that would be passed over.
bool Parser::url(const xmlNode *node, MetalinkFile &file) {
  const std::string what = "file '" + file.name + "'";
  // Counts the URLs kept so far, so those passed over do not use up the limit.
  if (file.urls.size() == limits_.max_urls_per_file)
    return fail(what + " has more than " +
                decimal(static_cast<std::int64_t>(limits_.max_urls_per_file)) + " URLs" +
                at_line(node));
  MetalinkUrl entry;
  entry.url = content(node);
  bool given = false;
  const std::string priority = attribute(node, "priority", &given);
  std::int64_t value = 0;
  if (given) {
    // Zero gets through parse_number and has to be ruled out here. Without the attribute the entry
    // keeps its default, 999999.
    if (!parse_number(priority, 999999, value) || value == 0)
      return fail(what + ": the priority '" + priority.substr(0, 40) +
                  "' is not a number from 1 to 999999" + at_line(node));
    entry.priority = static_cast<std::int32_t>(value);
  }
  for (char c : attribute(node, "location"))
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      entry.location += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (entry.location.size() != 2)
    entry.location.clear();  // not a country code: a hint we can do without
  // Other schemes (a torrent's magnet, a local file) are not ours to fetch; a URL with a control
  // character or a blank inside would reach the request line.
  if (!url_scheme_known(entry.url) || has_control(entry.url) ||
      entry.url.find(' ') != std::string::npos)
    return true;
  file.urls.push_back(std::move(entry));
  return true;
}

bool Parser::file(const xmlNode *node, MetalinkFile &out) {
  bool present = false;
  // Taken untrimmed, so the name that is checked is exactly the name that is stored.
  const std::string name = raw_attribute(node, "name", present);
  if (!present || name.empty())
    return fail("a file has no name" + at_line(node));
  std::string reason;
  if (!metalink_name_is_safe(name, reason))
    return fail("the file name '" + name.substr(0, 200) + "' " + reason + at_line(node));
  // Set before the children are read, because pieces() and url() quote it in their messages.
  out.name = name;
  const std::string what = "file '" + name + "'";
  bool sized = false;
  for (const xmlNode *child = node->children; child; child = child->next) {
    if (is_element(child, "size")) {
      const std::string text = content(child);
      if (sized)
        return fail(what + " has two sizes" + at_line(child));
      // A size of 0 is a given size; only -1, which parse_number cannot produce, means none.
      if (!parse_number(text, INT64_MAX, out.size))
        return fail(what + ": the size '" + text.substr(0, 40) + "' is not a number of bytes" +
                    at_line(child));
      sized = true;
    } else if (is_element(child, "hash")) {
      const auto algorithm = hash_algorithm(attribute(child, "type"));
      if (!algorithm)
        continue;
      Digest digest{*algorithm, {}};
      if (!digest_of(child, *algorithm, what, digest.bytes))
        return false;
      // Two values for one algorithm leave no way to tell which is right, so the file is refused.
      // The same hash given twice is stored once.
      for (const Digest &d : out.hashes)
        if (d.algorithm == digest.algorithm && d.bytes != digest.bytes)
          return fail(what + " has two different " + hash_name(*algorithm) + " hashes" +
                      at_line(child));
      if (std::find(out.hashes.begin(), out.hashes.end(), digest) == out.hashes.end())
        out.hashes.push_back(std::move(digest));
    } else if (is_element(child, "pieces")) {
      if (!pieces(child, out))
        return false;
    } else if (is_element(child, "url")) {
      if (!url(child, out))
        return false;
    } else if (is_element(child, "metaurl")) {
      ++out.metaurls;
    }
  }
  // Waits until the loop above is done, because the size element may come after the pieces.
  for (const MetalinkPieces &p : out.pieces) {
    if (out.size < 0)
      continue;  // nothing to hold them against; the size the server gives will be
    // Rounds up without adding to the size, which could overflow near INT64_MAX: 1000 bytes in
    // pieces of 256 give 3, plus 1 for the 232 left over, so 4. A file of 0 bytes wants no pieces.
    // The length cannot be 0, as pieces() refuses that.
    const std::int64_t wanted = out.size / p.length + (out.size % p.length != 0 ? 1 : 0);
    if (static_cast<std::int64_t>(p.hashes.size()) != wanted)
      return fail(what + ": " + decimal(static_cast<std::int64_t>(p.hashes.size())) + " " +
                  hash_name(p.algorithm) + " pieces of " + decimal(p.length) +
                  " bytes do not cover its " + decimal(out.size) + " bytes (that takes " +
                  decimal(wanted) + ")");
  }
  // Puts the highest enumerator first, and best_pieces takes the front. The values of
  // HashAlgorithm must therefore keep rising with strength.
  std::stable_sort(out.pieces.begin(), out.pieces.end(),
                   [](const MetalinkPieces &a, const MetalinkPieces &b) {
                     return static_cast<int>(a.algorithm) > static_cast<int>(b.algorithm);
                   });
  // URLs of equal priority, such as those that give none, stay in document order.
  std::stable_sort(
      out.urls.begin(), out.urls.end(),
      [](const MetalinkUrl &a, const MetalinkUrl &b) { return a.priority < b.priority; });
  return true;
}

// The error belongs to the context, so this must run while ctxt is alive; the text is copied out.
// Trimming removes the newline that libxml2 puts at the end of its messages.
std::string xml_error_text(const XmlLibrary &xml, xmlParserCtxt *ctxt) {
  const xmlError *error = xml.ctxt_get_last_error(ctxt);
  if (!error || !error->message)
    return "is not well-formed XML";
  std::string message = trimmed(error->message);
  return "is not well-formed XML: " + message + " (line " + decimal(error->line) + ")";
}

}  // namespace

bool metalink_name_is_safe(std::string_view name, std::string &reason) {
  if (name.empty()) {
    reason = "is empty";
    return false;
  }
  // front() needs a non-empty view, so the empty test has to stay above this one.
  if (name.front() == '/') {
    reason = "is an absolute path";
    return false;
  }
  if (name.find('\\') != std::string_view::npos) {
    reason = "has a backslash";
    return false;
  }
  if (has_control(name)) {
    reason = "has a control character";
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    // When no slash is left, the count is far too large and substr cuts it to the rest of the
    // name. "docs/readme.txt" gives "docs" and "readme.txt"; "a//b" and "a/" each give an empty
    // part and are turned down.
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty()) {
      reason = "has an empty folder name";
      return false;
    }
    if (part == "." || part == "..") {
      reason = "leaves its folder ('" + std::string(part) + "')";
      return false;
    }
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  return true;
}

bool is_metalink_media_type(std::string_view content_type) {
  std::string type;
  // Parameters go first, at the ";" if there is one, then blanks and case, so
  // "Application/Metalink4+XML ; charset=utf-8" still matches.
  for (char c : content_type.substr(0, content_type.find(';')))
    if (c != ' ' && c != '\t')
      type += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return type == kMetalinkMediaType;
}

bool is_metalink_file_name(std::string_view name) {
  constexpr std::string_view extension = ".meta4";
  // Turns down a bare ".meta4", and keeps the subtraction below from wrapping on shorter names.
  if (name.size() <= extension.size())
    return false;
  std::string end;
  for (char c : name.substr(name.size() - extension.size()))
    end += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == extension;
}

// The pointer leads into file.pieces, so it holds only while file lives and that list is
// unchanged. The front is the strongest set because Parser::file sorted the list.
const MetalinkPieces *best_pieces(const MetalinkFile &file) {
  return file.pieces.empty() ? nullptr : &file.pieces.front();
}

MetalinkResult parse_metalink(std::string_view document, const MetalinkLimits &limits) {
  MetalinkResult result;
  // Returns a copy of result with ok still false, since ok is set only at the very end.
  const auto fail = [&](std::string text) {
    result.error = "The Metalink " + text;
    return result;
  };
  // The INT_MAX test applies whatever the limits say, because the size is cast to int for the read
  // below.
  if (document.size() > limits.max_bytes || document.size() > static_cast<std::size_t>(INT_MAX))
    return fail("is larger than " + size_text(static_cast<std::int64_t>(limits.max_bytes)));
  if (document.empty())
    return fail("is empty");

  std::string unloaded;
  const XmlLibrary *xml = xml_library(unloaded);
  if (!xml)
    return fail("cannot be read: " + unloaded);
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xml->new_parser_ctxt(), CtxtFree{xml});
  if (!ctxt)
    return fail("cannot be read: out of memory");
  // Has to live through ctxt_read_memory, as refuse_doctype writes to it during the read.
  Refusal refusal{xml};
  ctxt->_private = &refusal;
  ctxt->sax->internalSubset = refuse_doctype;
  // No network, no entities substituted, no DTD loaded, and libxml2's own bounds kept (no
  // XML_PARSE_HUGE); errors come back here instead of to stderr.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xml->ctxt_read_memory(ctxt.get(), document.data(), static_cast<int>(document.size()),
                            "metalink.meta4", nullptr, options),
      DocFree{xml});
  // Asked before the general check, so that a parse stopped on purpose gets its own text and not
  // that of malformed XML.
  if (refusal.doctype)
    return fail("has a document type declaration, which a Metalink has no use for");
  if (!doc || !ctxt->wellFormed)
    return fail(xml_error_text(*xml, ctxt.get()));

  const xmlNode *root = xml->doc_get_root_element(doc.get());
  if (!root)
    return fail("has no root element");
  Parser parser(*xml, limits);
  // Version 3 would fail the next test as well; asking first gives the user a clearer reason.
  if (parser.in_namespace(root, kMetalink3Namespace))
    return fail("is of version 3; only Metalink 4 (RFC 5854) is read");
  if (!parser.is_element(root, "metalink"))
    return fail("is not one: its root element is <" +
                std::string(reinterpret_cast<const char *>(root->name)).substr(0, 60) +
                "> and not <metalink> of Metalink 4");

  std::set<std::string> names;
  for (const xmlNode *node = root->children; node; node = node->next) {
    if (!parser.is_element(node, "file"))
      continue;
    if (result.metalink.files.size() == limits.max_files)
      return fail("describes more than " + decimal(static_cast<std::int64_t>(limits.max_files)) +
                  " files");
    MetalinkFile file;
    if (!parser.file(node, file))
      return fail("is refused: " + parser.error());
    // insert reports false in second when the name is already in the set.
    if (!names.insert(file.name).second)
      return fail("is refused: it names the file '" + file.name + "' twice" + parser.at_line(node));
    result.metalink.files.push_back(std::move(file));
  }
  if (result.metalink.files.empty())
    return fail("describes no file");
  result.ok = true;
  return result;
}

}  // namespace qn

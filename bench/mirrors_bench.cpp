// The engine fetching one file from several sources, for bench/mirrors: the first URL is the
// download's, the others its mirrors; a Metalink file, when given, adds its size, whole-file
// digests and piece hashes as tessel-get would pass them on.
//
//   mirrors_bench OUT CONNECTIONS [--trace] [--metalink FILE.meta4] URL [MIRROR...]
//
// --trace prints every message of the engine with the milliseconds since the start, to see
// where the time of a run goes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "metalink/metalink.h"
#include "qnengine.h"

namespace {

class Quiet : public qn::Events {
 public:
  explicit Quiet(bool trace) : trace_(trace) {}
  void on_message(const std::string &text) override {
    if (trace_)
      std::cerr << stamp() << text << "\n";
    else if (text.find("dropped") != std::string::npos ||
             text.find("failed its hash") != std::string::npos)
      std::cerr << text << "\n";
  }
  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    std::cerr << stamp() << "error " << code << ": " << text << "\n";
  }
  void on_finished(qn::Outcome) override {
    if (trace_)
      std::cerr << stamp() << "finished\n";
  }

 private:
  std::string stamp() const {
    if (!trace_)
      return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    return std::to_string(ms.count()) + " ms: ";
  }
  bool trace_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::cerr
        << "usage: mirrors_bench OUT CONNECTIONS [--trace] [--metalink FILE] URL [MIRROR...]\n";
    return 2;
  }
  qn::Options o;
  o.path = argv[1];
  o.connections = std::atoi(argv[2]);
  o.storage = qn::StorageKind::SingleFile;
  o.probe = qn::ProbeKind::FirstRequest;
  int next = 3;
  bool trace = false;
  if (std::string(argv[next]) == "--trace") {
    trace = true;
    ++next;
  }
  if (next + 1 < argc && std::string(argv[next]) == "--metalink" && next + 2 < argc) {
    std::ifstream in(argv[next + 1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const qn::MetalinkResult parsed = qn::parse_metalink(text.str());
    if (!parsed.ok || parsed.metalink.files.empty()) {
      std::cerr << "mirrors_bench: the Metalink is not usable: " << parsed.error << "\n";
      return 2;
    }
    const qn::MetalinkFile &file = parsed.metalink.files.front();
    o.expected_size = file.size;
    for (const qn::Digest &d : file.hashes)
      o.digests.push_back(
          {qn::hash_name(d.algorithm), std::string(d.bytes.begin(), d.bytes.end())});
    if (const qn::MetalinkPieces *p = qn::best_pieces(file)) {
      o.pieces.algorithm = qn::hash_name(p->algorithm);
      o.pieces.length = p->length;
      for (const auto &h : p->hashes)
        o.pieces.hashes.emplace_back(h.begin(), h.end());
    }
    next += 2;
  }
  o.url = argv[next++];
  for (; next < argc; ++next)
    o.mirrors.push_back(qn::Mirror{argv[next], 999999, {}});
  Quiet events(trace);
  qn::Download download(o, events);
  return download.run() == qn::Outcome::Completed ? 0 : 1;
}

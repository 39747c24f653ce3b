// One download through the C export, as the window makes it: curl_qnGetHttpFile with N
// segments, then its part files joined into one file in order.
//   export_bench URL DEST N
// Exit status 0 when the call completed and the file was joined.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qnlibcurl.h"

namespace {

bool append(int out, const std::string &path) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return false;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0)
      break;
    if (n < 0) {
      ok = false;
      break;
    }
  }
  ::close(in);
  ::unlink(path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: export_bench URL DEST N\n");
    return 2;
  }
  const std::string dest = argv[2];
  const std::string prefix = dest + ".part";
  HttpFileRequest request{};
  request.url = argv[1];
  request.destPath = prefix.c_str();
  request.segmentCount = std::atoi(argv[3]);
  if (curl_qnGetHttpFile(&request) != 1) {
    std::fprintf(stderr, "export_bench: the call failed\n");
    return 1;
  }
  const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  for (int i = 0; ok && i < request.segmentCount; ++i)
    ok = append(out, prefix + std::to_string(i));
  if (out >= 0)
    ::close(out);
  return ok ? 0 : 1;
}

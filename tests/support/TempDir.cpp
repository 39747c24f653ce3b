#include "TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessel::test {

TempDir::TempDir() {
  std::string pattern = "/tmp/tessel-test-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may leave a folder read-only; give it back so that it can be removed.
  for (auto &e : std::filesystem::recursive_directory_iterator(path_, ignored))
    if (e.is_directory(ignored))
      ::chmod(e.path().c_str(), 0755);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessel::test

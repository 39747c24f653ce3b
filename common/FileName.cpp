#include "FileName.h"

std::string file_name_from_url(const std::string &url) {
  std::string::size_type slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

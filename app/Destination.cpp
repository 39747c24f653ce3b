#include "Destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FileName.h"
#include "FileStream.h"

namespace {

std::string Quoted(const std::string &path) {
  return "\"" + ExpandFileName(path) + "\"";
}

[[noreturn]] void Refuse(const std::string &path, const std::string &why) {
  throw EDestinationError("Cannot save the download as " + Quoted(path) + ": " + why);
}

bool IsFolder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderOf(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Proves that the folder takes new files by making one (a unique name, removed at once): the
// mode bits say nothing on a read-only mount, under ACLs or for root.
int CreateProbe(const std::string &folder) {
  std::string name = folder + "/.tessel-check-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0)
    return errno;
  ::close(fd);
  ::unlink(name.c_str());
  return 0;
}

}  // namespace

CheckedDestination CheckDestination(const std::string &text, const std::string &url, int parts) {
  if (text.empty())
    throw EDestinationError("No destination file: enter the name to save the download as");

  CheckedDestination result{text};
  if (text.back() == '/' || IsFolder(text)) {
    const std::string name = file_name_from_url(url);
    if (name.empty() || name == "." || name == "..")
      throw EDestinationError("Cannot save the download into the folder " + Quoted(text) +
                              ": the URL names no file; add a file name to the destination");
    result.path = (text.back() == '/' ? text : text + "/") + name;
  }
  const std::string &path = result.path;

  const std::string folder = FolderOf(path);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    Refuse(path, "the folder " + Quoted(folder) + " does not exist");

  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      Refuse(path, "that is a folder");
    if (!S_ISREG(st.st_mode))
      Refuse(path, "that is not a plain file");
    result.exists = true;
  }

  // The part files are the longest names: the file's own followed by the highest index.
  const std::string name =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0)
    limit = NAME_MAX;
  const std::size_t longest = name.size() + std::to_string(parts > 0 ? parts - 1 : 0).size();
  if (longest > static_cast<std::size_t>(limit))
    Refuse(path, "the name is too long for its folder (at most " +
                     std::to_string(limit - (longest - name.size())) +
                     " characters, leaving room for the part files' numbers)");

  if (const int error = CreateProbe(folder))
    Refuse(path, "the folder " + Quoted(folder) + " cannot be written: " + std::strerror(error));
  return result;
}

/*
 * Builds the JSON manifest for each browser kind and installs or removes it in that browser's
 * folder. register_host drives the work: for each folder it makes the path, renders the text with
 * host_manifest and hands it to write_file, or just unlinks the file. Helpers pass failures back
 * through an error string, which register_host turns into a report line before going on to the
 * next folder.
 */
#include "HostManifests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "Text.h"

namespace {

// An unset variable and an empty one both come back as "", since a std::string must not be built
// from a null pointer.
std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool make_folders(const std::string &folder, std::string &error) {
  // Starting at 1 skips the leading slash; each later slash, and the end, closes one prefix.
  // "/a/b" makes "/a" at 2 and "/a/b" at 4.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/')
      continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// A whole old manifest or a whole new one, never half of one.
bool write_file(const std::string &path, const std::string &text, std::string &error) {
  // The temporary sits beside the target, so rename stays on one file system and replaces the old
  // file in one step.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  // close comes first so that the descriptor is released even after a failed write; rename runs
  // only when both succeeded.
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string host_manifest(BrowserKind browser, const std::string &host_path) {
  boost::json::object manifest{
      {"name", kHostName},
      {"description", "Hands the browser's downloads to the tessel window"},
      {"path", tessel::text::well_formed_utf8(host_path)},
      {"type", "stdio"}};
  if (browser == BrowserKind::Chromium)
    manifest["allowed_origins"] =
        boost::json::array{"chrome-extension://" + std::string(kChromiumExtensionId) + "/"};
  else
    manifest["allowed_extensions"] = boost::json::array{kFirefoxExtensionId};
  // One member a line, as people read and edit these files.
  std::string text = "{";
  // text holds just "{" before the first member, so its size of 1 means no comma is due yet.
  for (const auto &member : manifest)
    text += std::string(text.size() > 1 ? "," : "") + "\n  " +
            boost::json::serialize(member.key()) + ": " + boost::json::serialize(member.value());
  return text + "\n}\n";
}

std::vector<ManifestFolder> user_manifest_folders() {
  const std::string home = environment("HOME");
  // This variable moves only the Chromium and Chrome folders; Firefox's hangs off HOME alone.
  std::string config = environment("XDG_CONFIG_HOME");
  if (config.empty())
    config = home + "/.config";
  return {chromium_user_data_folder(config + "/chromium"),
          chromium_user_data_folder(config + "/google-chrome"), firefox_home_folder(home)};
}

ManifestFolder chromium_user_data_folder(const std::string &user_data) {
  return {BrowserKind::Chromium, user_data + "/NativeMessagingHosts"};
}

ManifestFolder firefox_home_folder(const std::string &home) {
  return {BrowserKind::Firefox, home + "/.mozilla/native-messaging-hosts"};
}

bool register_host(const std::vector<ManifestFolder> &folders, const std::string &host_path,
                   bool remove, std::vector<std::string> &report) {
  bool all = true;
  for (const ManifestFolder &f : folders) {
    const std::string path = f.folder + "/" + kHostName + ".json";
    std::string error;
    // A manifest that is already absent (ENOENT) counts as success and adds no line to the report.
    if (remove) {
      if (::unlink(path.c_str()) == 0)
        report.push_back("removed " + path);
      else if (errno != ENOENT)
        error = "cannot remove " + path + ": " + std::strerror(errno);
    } else if (make_folders(f.folder, error) &&
               write_file(path, host_manifest(f.browser, host_path), error)) {
      report.push_back("wrote " + path);
    }
    if (!error.empty()) {
      report.push_back(error);
      all = false;
    }
  }
  return all;
}

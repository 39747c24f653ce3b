// Where a download from the window is saved, checked before anything is fetched. Free of Qt.
#pragma once

#include <stdexcept>
#include <string>

// A destination the download cannot be saved to; what() says why, for the user.
class EDestinationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CheckedDestination {
  std::string path;     // the file to save to: the text typed, or the URL's name inside a folder
  bool exists = false;  // a file of that name is there and would be replaced
};

// Resolves the destination box's text for a download of url into `parts` part files and checks,
// without leaving anything behind, that the file and its part files can be made: the folder
// exists and takes new files, the names fit its limit, and the path is no folder or special file.
// A text that names an existing folder (or ends in "/") saves into it under the URL's name.
// Throws EDestinationError.
CheckedDestination CheckDestination(const std::string &text, const std::string &url, int parts);

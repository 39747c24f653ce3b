// Where a download of tessel-get goes, and how the finished file takes its place without
// replacing anything unasked.
#pragma once

#include <string>

// What -o and -d make of one download.
struct Destination {
  enum Kind {
    kFile,    // a file named `name` in `folder`
    kStream,  // standard output ("-o -")
    kDevice,  // -o names something that is not a plain file (/dev/null, a pipe): written in place
  };
  Kind kind = kFile;
  std::string folder;  // kFile: the folder, "." for the current one; created when missing
  std::string name;    // kFile: the file's name; kDevice: its path
  bool named = false;  // -o gave the name: no name from the server replaces it
};

// The destination for url: -o FILE (inside -d DIR when relative), -o naming a folder (an
// existing one, or any text ending in "/"), -d DIR, or the folder we are in; the name is then
// the URL's (default_file_name).
Destination plan_destination(const std::string &output, const std::string &directory,
                             const std::string &url);

// Makes folder and every missing folder above it. Throws EFCreateError ("Cannot create folder
// \"<full path>\". <reason>").
void make_folders(const std::string &folder);

// folder joined with name; just name when folder is ".".
std::string path_in(const std::string &folder, const std::string &name);

// Moves the complete file `from` into folder under name. Without overwrite an existing entry of
// that name is never replaced: the file goes to name.1, name.2, ... (the first free one, taken
// atomically). With overwrite, a file in the way is replaced (through a symbolic link, the file it
// names, which keeps its permissions). Returns the name taken. Throws EFCreateError naming the
// destination when the move fails; `from` is then still there.
std::string commit_file(const std::string &from, const std::string &folder, const std::string &name,
                        bool overwrite);

// Copies the whole file at path to the descriptor (standard output, a device), in order.
// Throws EReadError/EWriteError naming the path or shown_as.
void copy_file_to(const std::string &path, int fd, const std::string &shown_as);

// Writes text to path (a file of the user's own, mode 0600) in place of what was there: a whole
// old file or a whole new one remains, whatever happens meanwhile, a power cut included (the new
// file is flushed before it takes the name, and the name after). False with error set when it
// could not.
bool write_atomically(const std::string &path, const std::string &text, std::string &error);

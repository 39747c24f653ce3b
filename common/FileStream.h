// A small file stream over POSIX descriptors, with the failure texts the program shows its user.
// Qt-free, so the window and the command-line program share it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Cannot create file \"<full path>\". <strerror>"
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// "Cannot open file \"<full path>\". <strerror>"
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// "Stream read error: <full path>: <reason>": the source ended (or failed) before the requested
// count; the reason is the system's, or "unexpected end of file".
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// "Stream write error: <full path>: <reason>": the destination refused bytes, e.g. "No space left
// on device".
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class TFileStream {
 public:
  enum Mode {
    fmCreate,   // make the file or cut it to zero length; read and write
    fmOpenRead  // an existing file, read only
  };

  // Throws EFCreateError or EFOpenError naming the full path of fileName.
  TFileStream(const std::string &fileName, Mode mode);
  // Takes ownership of an open descriptor; fileName is used in messages only.
  TFileStream(int fd, const std::string &fileName);
  ~TFileStream();

  TFileStream(const TFileStream &) = delete;
  TFileStream &operator=(const TFileStream &) = delete;

  // Size of the file now, in bytes.
  std::int64_t Size() const;
  // Moves to position, counted from the start, and returns it.
  std::int64_t Seek(std::int64_t position);
  // Moves to the end and returns the new position.
  std::int64_t SeekToEnd();
  // Copies count bytes from source's current position to this stream's current position,
  // without holding them in memory: copy_file_range where the kernel can, read/write
  // otherwise. Returns count. Throws EReadError when source ends early, EWriteError when
  // writing fails.
  std::int64_t CopyFrom(TFileStream &source, std::int64_t count);

  int Handle() const { return fd_; }
  const std::string &FileName() const { return fileName_; }

 private:
  int fd_;
  std::string fileName_;
};

// Deletes a file; false when it could not be deleted.
bool DeleteFile(const std::string &path);

// Flushes a folder's entries to disk, so that a name made or changed in it outlasts a power
// cut; false, with errno set, when it could not.
bool SyncFolder(const std::string &folder);

// The full path of fileName as messages show it: relative names are taken from the current
// directory; nothing is resolved on disk. An empty name stays empty.
std::string ExpandFileName(const std::string &fileName);

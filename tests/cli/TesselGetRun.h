// tessel-get as a child process: its arguments, its standard streams, its exit status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessel::test {

struct ProgramRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
  long peak_rss_kib = 0;  // with RunSetup::measure_memory: the most memory it held at once

  std::vector<std::string> err_lines() const;
};

// How the child's standard streams are set up besides the defaults: standard input /dev/null,
// standard output and error pipes (not terminals).
struct RunSetup {
  std::string input;                 // non-empty: standard input is a pipe holding these bytes
  bool nobody_reads_output = false;  // standard output's reading end is already closed
  bool nobody_reads_errors = false;  // likewise for standard error
  std::vector<std::string> env;      // "NAME=value" added to the child's environment
  // Started through peak_rss, which measures it (signals then reach peak_rss, not tessel-get).
  bool measure_memory = false;
  // Above 0: standard error is a terminal (a pseudo-terminal) of this size, and `err` gets
  // what was written to it.
  int terminal_columns = 0;
  int terminal_rows = 24;
};

// A started tessel-get; finish() collects its outputs until it ends.
class StartedProgram {
 public:
  StartedProgram(const std::filesystem::path &cwd, const std::vector<std::string> &args,
                 const RunSetup &setup = {});
  ~StartedProgram();
  StartedProgram(const StartedProgram &) = delete;
  StartedProgram &operator=(const StartedProgram &) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard error until it holds `text` or the program ends; what was read so far
  // stays for finish().
  bool wait_for_error_text(const std::string &text, int timeout_ms = 20000);
  // What standard error held so far.
  const std::string &error_text() const { return run_.err; }
  ProgramRun finish();

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string rss_file_;  // where peak_rss writes its figure
  ProgramRun run_;
};

ProgramRun run_tessel_get(const std::filesystem::path &cwd, const std::vector<std::string> &args,
                          const RunSetup &setup = {});

std::string sha256_of(const std::string &bytes);
// The Repr-Digest header value a server sends for bytes.
std::string repr_digest_of(const std::string &bytes);
// The SHA-512 of bytes in base64, as a Repr-Digest member carries it.
std::string sha512_base64(const std::string &bytes);

bool starts_with(const std::string &text, const std::string &prefix);
bool contains(const std::string &text, const std::string &part);

}  // namespace tessel::test

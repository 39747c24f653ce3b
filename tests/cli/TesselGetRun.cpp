#include "TesselGetRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>

namespace tessel::test {

std::vector<std::string> ProgramRun::err_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

StartedProgram::StartedProgram(const std::filesystem::path &cwd,
                               const std::vector<std::string> &args, const RunSetup &setup) {
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (setup.terminal_columns > 0) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(setup.terminal_columns);
    size.ws_row = static_cast<unsigned short>(setup.terminal_rows);
    // err[0] is the terminal's master side, err[1] the child's. Raw: the bytes come as written,
    // without "\n" turned into "\r\n".
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&err[0], &err[1], nullptr, &raw, &size) != 0)
      throw std::runtime_error("openpty");
    ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (!setup.input.empty()) {
    // Written before the start, so the input must fit a pipe's buffer.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::write(in[1], setup.input.data(), setup.input.size()) !=
                                           static_cast<ssize_t>(setup.input.size()))
      throw std::runtime_error("input pipe");
    ::close(in[1]);
  }
  // Built before the fork: the child only calls what is safe after it.
  std::vector<char *> argv;
  if (setup.measure_memory) {
    char name[] = "/tmp/tessel-peak-rss-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
      throw std::runtime_error("mkstemp");
    ::close(fd);
    rss_file_ = name;
    argv.push_back(const_cast<char *>(PEAK_RSS));
    argv.push_back(rss_file_.data());
  }
  const char *program = argv.empty() ? TESSEL_GET : PEAK_RSS;
  argv.push_back(const_cast<char *>(TESSEL_GET));
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The setup's variables replace those of the same name: getenv finds the first one.
  std::vector<std::string> env_text(setup.env);
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string &mine : setup.env)
      replaced = replaced || mine.rfind(name, 0) == 0;
    if (!replaced)
      env_text.push_back(entry);
  }
  std::vector<char *> envp;
  for (auto &e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::dup2(in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY), 0);
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::execve(program, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (in[0] >= 0)
    ::close(in[0]);
  out_ = out[0];
  err_ = err[0];
  if (setup.nobody_reads_output) {
    ::close(out_);
    out_ = -1;
  }
  if (setup.nobody_reads_errors) {
    ::close(err_);
    err_ = -1;
  }
}

StartedProgram::~StartedProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0)
    ::close(out_);
  if (err_ >= 0)
    ::close(err_);
  if (!rss_file_.empty())
    ::unlink(rss_file_.c_str());
}

bool StartedProgram::wait_for_error_text(const std::string &text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (run_.err.find(text) == std::string::npos && err_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buf[4096];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      ::close(err_);
      err_ = -1;
      break;
    }
    run_.err.append(buf, static_cast<std::size_t>(n));
  }
  return run_.err.find(text) != std::string::npos;
}

ProgramRun StartedProgram::finish() {
  int *fds[2] = {&out_, &err_};
  std::string *sinks[2] = {&run_.out, &run_.err};
  for (;;) {
    pollfd p[2];
    int count = 0, which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) {
        p[count] = {*fds[i], POLLIN, 0};
        which[count++] = i;
      }
    }
    if (count == 0)
      break;
    ::poll(p, static_cast<nfds_t>(count), -1);
    for (int k = 0; k < count; ++k) {
      if (p[k].revents == 0)
        continue;
      char buf[65536];
      const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p[k].fd);
        *fds[which[k]] = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!rss_file_.empty()) {
    std::ifstream figure(rss_file_);
    figure >> run_.peak_rss_kib;
  }
  run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run_;
}

ProgramRun run_tessel_get(const std::filesystem::path &cwd, const std::vector<std::string> &args,
                          const RunSetup &setup) {
  StartedProgram program(cwd, args, setup);
  return program.finish();
}

std::string sha256_of(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char *>(md), size);
}

namespace {

std::string base64(const std::string &bytes) {
  unsigned char b64[256];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char *>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char *>(b64), static_cast<std::size_t>(n));
}

}  // namespace

std::string repr_digest_of(const std::string &bytes) {
  return "sha-256=:" + base64(sha256_of(bytes)) + ":";
}

std::string sha512_base64(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha512(), nullptr);
  return base64(std::string(reinterpret_cast<char *>(md), size));
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace tessel::test

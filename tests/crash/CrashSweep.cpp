// Power cuts across whole downloads. Each scenario runs once on the forgetting file system
// against the loopback test server, paced so that the run lasts several state saves; then, for
// each chosen moment of its log (every durability point: an fsync, a rename, a link, a truncate;
// and moments in between) and each choice of what the disk kept besides (none of it, all of it,
// random pages and a random prefix of the metadata, seeded), the folder is laid out as the
// disk could be after a cut at that moment, checked, and the same command is run again there,
// in another boot (a boot id of its own), unpaced, and its result checked:
//
// * a file under its final name is byte-exact, before the next run and after it;
// * no state file claims bytes its data file does not hold, and every state reads;
// * the completed record never vouches for a file that is not whole;
// * the window's list reads, and is one the program wrote whole;
// * the next run ends with every file saved byte-exact.
//
// The bytes fetched again (what the next run fetched beyond what the cut run had not written)
// are reported as a distribution, in seconds of the paced run at its average rate and as
// multiples of the journal's and the state's intervals.
//
//   crash_sweep TESSEL_GET CRASH_WINDOW [--seconds N] [--seed S] [--sample] [--scenario NAME]
//               [--same-boot]
//
// Exit status 0 when every cut passed, 1 when one failed (each failure printed with its
// scenario, moment and choice), 77 when this machine cannot mount FUSE file systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CompletedRecord.h"
#include "Files.h"
#include "ForgetFs.h"
#include "Metalinks.h"
#include "Queue.h"
#include "TempDir.h"
#include "TestServer.h"
#include "storage/resume_state.h"

using namespace tessel::crash;
using namespace tessel::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The engine's intervals, for the figures: the journal's notes and the flushed state's saves.
constexpr double kJournalSeconds = 0.1;
constexpr double kStateSeconds = 2.0;

struct Settings {
  std::string tessel_get, crash_window;
  double seconds = 600;
  std::uint64_t seed = 0;
  bool sample = false;
  // The next run is in the same boot, as if the power had not gone: it trusts the cut run's
  // journal, and the sweep must then find the bytes the journal counts and the cut took back.
  bool same_boot = false;
  bool trace = false;  // print the recorded run's ops but its writes, and each cut's requests
  std::string keep;        // the folder of the first failed cut, as the cut left it, is kept here
  std::set<std::string> only;
};

// A program run: its arguments; the folder it runs in is the scenario's download folder.
struct Command {
  std::vector<std::string> args;
  // Above 0: the run is interrupted (SIGINT) after this long, as a user's Ctrl-C.
  double interrupt_after = 0;
};

struct Served {
  std::string name;  // the URL's path, without the leading slash
  std::string body;
};

struct Scenario {
  std::string name;
  std::vector<Served> files;
  std::size_t pace = 0;  // bytes per second per connection in the recorded run
  // The recorded run; the last command is the one each later boot runs again.
  std::function<std::vector<Command>(const std::string &root, const TestServer &)> commands;
  bool window = false;  // the window's list: its file is checked too
  // The window's join of part files NAME0, NAME1, ... into NAME (the first file served): the
  // parts are no final names, and no join work file may outlive the next run.
  bool join = false;
  // Lays out what the disk held before the recorded run (the backing folder), if anything.
  std::function<void(const std::string &backing)> before;
};

// A cut the sweep once failed, kept so that it is tried on every run: the scenario, the
// durability point (the first op of the log of that kind whose path ends so) and the choice.
struct KeptCase {
  const char *scenario;
  Op::Kind kind;
  const char *path_end;
  Choice choice;
};

const std::vector<KeptCase> &kept_cases() {
  static const std::vector<KeptCase> cases = {
      // A finished file renamed to its name without a flush: the name with holes behind it.
      {"list", Op::Rename, "/list0.bin", {Choice::Names, 0}},
      {"window", Op::Rename, "/row0.bin", {Choice::Names, 0}},
      // The state removed before the file had its name: a whole work file no state claims,
      // refused by every later run.
      {"single", Op::Unlink, "/single.bin.tessel-state", {Choice::Names, 0}},
      {"small", Op::Unlink, "/small.bin.tessel-state", {Choice::Names, 0}},
      // The C export's state removed before its parts were joined: parts no state claims.
      {"window", Op::Unlink, "/row0.bin.tessel.tessel-state", {Choice::Names, 0}},
      // Part 0 grown into the whole file while its rename was not on disk yet: a part file
      // longer than its part.
      {"window", Op::SyncFile, "/row0.bin.tessel", {Choice::None, 0}},
      // The joined work file cut off before its name: refused as another run's by the next.
      // Kept by the cut, it is whole (flushed before its name), and nothing of it comes again.
      {"window", Op::Rename, "/row0.bin.tessel", {Choice::All, 0}},
      // The same whole file with its first part's removal cut off: every part still beside it.
      {"window", Op::Unlink, "/row0.bin.tessel0", {Choice::All, 0}},
      // The completed record rewritten past its bound without a flush: its name over nothing,
      // and the entries it held on disk lost.
      {"record", Op::Rename, "/state/tessel/completed", {Choice::Names, 0}},
      // The joined file renamed to its name without a flush: the name with holes behind it.
      {"join", Op::Rename, "/joined.bin", {Choice::Names, 0}},
      // Parts removed while the joined file was not on disk: their bytes gone with the power,
      // and part 0 inside a work file no later join finds.
      {"join", Op::Unlink, "/joined.bin1", {Choice::None, 0}},
  };
  return cases;
}

std::string kind_name(Op::Kind kind) {
  switch (kind) {
    case Op::Create: return "create";
    case Op::MakeFolder: return "mkdir";
    case Op::Link: return "link";
    case Op::Unlink: return "unlink";
    case Op::Rename: return "rename";
    case Op::Size: return "truncate";
    case Op::Times: return "utimes";
    case Op::Data: return "write";
    case Op::SyncFile: return "fsync";
    case Op::SyncFolder: return "fsync-folder";
  }
  return "?";
}

bool ends_with(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The files the programs keep while they work: never a final name.
bool work_file(const std::string &name) {
  return name.find(".tessel") != std::string::npos || name.find(".tmp-") != std::string::npos;
}

// A file that receives the downloaded bytes: "NAME.tessel" or a part file "NAME.tesselN".
bool data_file(const std::string &path) {
  const auto at = path.rfind(".tessel");
  if (at == std::string::npos)
    return false;
  for (std::size_t i = at + 7; i < path.size(); ++i)
    if (path[i] < '0' || path[i] > '9')
      return false;
  return true;
}

// NAME followed by digits: a part file of NAME.
bool part_file_of(const std::string &file, const std::string &name) {
  return file.size() > name.size() && file.compare(0, name.size(), name) == 0 &&
         file.find_first_not_of("0123456789", name.size()) == std::string::npos;
}

// "NAME.3" -> "NAME": the numbered copy a taken name gives.
std::string unnumbered(const std::string &name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size())
    return name;
  for (std::size_t i = dot + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9')
      return name;
  return name.substr(0, dot);
}

extern "C" void on_stop_signal(int signal) {
  unmount_on_signal();
  ::_exit(128 + signal);
}

std::string new_boot_id(std::mt19937_64 &random) {
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 36; ++i)
    id += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[random() % 16];
  return id;
}

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a command in folder with env, bounded in time; its output goes to log.
RunResult run(const Settings &settings, const Command &command, const std::string &folder,
              const std::vector<std::string> &env, const std::string &log, double limit) {
  std::vector<std::string> args = command.args;
  if (args.front() == "tessel-get")
    args.front() = settings.tessel_get;
  else if (args.front() == "crash_window")
    args.front() = settings.crash_window;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(folder.c_str()) != 0)
      ::_exit(126);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    for (const std::string &e : env)
      ::putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto started = Clock::now();
  bool interrupted = false;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (command.interrupt_after > 0 && !interrupted && elapsed >= command.interrupt_after) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
    if (elapsed > limit) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      RunResult r;
      r.status = -2;
      r.output = "timed out after " + std::to_string(limit) + " s";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  try {
    r.output = read_file(log);
  } catch (...) {
  }
  return r;
}

std::vector<Scenario> scenarios(const Settings &settings) {
  const bool small = settings.sample;
  const std::size_t mib = 1 << 20;
  std::vector<Scenario> all;
  {
    Scenario s;
    s.name = "single";
    s.files = {{"single.bin", random_bytes(small ? 8 * mib : 12 * mib, 1)}};
    s.pace = small ? 2 << 20 : 768 << 10;
    s.commands = [](const std::string &, const TestServer &server) {
      return std::vector<Command>{{{"tessel-get", "-q", "-n", "4", server.url("/single.bin")}}};
    };
    all.push_back(std::move(s));
  }
  {
    Scenario s;
    s.name = "resumed";
    s.files = {{"resumed.bin", random_bytes(small ? 8 * mib : 12 * mib, 2)}};
    s.pace = small ? 2 << 20 : 768 << 10;
    s.commands = [small](const std::string &, const TestServer &server) {
      Command first{{"tessel-get", "-q", "-n", "4", server.url("/resumed.bin")}, small ? 0.6 : 2.5};
      Command again{{"tessel-get", "-q", "-n", "4", server.url("/resumed.bin")}};
      return std::vector<Command>{first, again};
    };
    all.push_back(std::move(s));
  }
  {
    Scenario s;
    s.name = "small";
    s.files = {{"small.bin", random_bytes(48 << 10, 3)}};
    s.pace = 0;
    s.commands = [](const std::string &, const TestServer &server) {
      return std::vector<Command>{{{"tessel-get", "-q", server.url("/small.bin")}}};
    };
    all.push_back(std::move(s));
  }
  {
    // The window's join button over part files a C-export download left: four parts of
    // unequal sizes, on disk before the run. Quick, so before the scenarios that need the time
    // it leaves.
    Scenario s;
    s.name = "join";
    s.join = true;
    std::vector<std::string> parts;
    for (int i = 0; i < 4; ++i)
      parts.push_back(random_bytes(((small ? 96u : 320u) << 10) + static_cast<unsigned>(i) * 4099,
                                   40 + static_cast<unsigned>(i)));
    std::string whole;
    for (const std::string &p : parts)
      whole += p;
    s.files = {{"joined.bin", whole}};
    s.before = [parts](const std::string &backing) {
      for (std::size_t i = 0; i < parts.size(); ++i)
        write_file(backing + "/dl/joined.bin" + std::to_string(i), parts[i]);
    };
    s.commands = [](const std::string &root, const TestServer &) {
      return std::vector<Command>{{{"crash_window", "--join", root + "/mnt/dl/joined.bin", "4"}}};
    };
    all.push_back(std::move(s));
  }
  {
    Scenario s;
    s.name = "list";
    for (int i = 0; i < 4; ++i)
      s.files.push_back({"list" + std::to_string(i) + ".bin",
                         random_bytes((small ? 256 : 640) << 10, 10 + static_cast<unsigned>(i))});
    s.pace = small ? 512 << 10 : 256 << 10;
    s.commands = [files = s.files](const std::string &root, const TestServer &server) {
      std::string list;
      for (const Served &f : files)
        list += server.url("/" + f.name) + "\n";
      write_file(root + "/urls.txt", list);
      return std::vector<Command>{{{"tessel-get", "-q", "-j", "2", "-i", root + "/urls.txt"}}};
    };
    all.push_back(std::move(s));
  }
  {
    Scenario s;
    s.name = "metalink";
    s.files = {{"piece.bin", random_bytes(small ? 2 * mib : 4 * mib, 4)},
               {"mirror/piece.bin", {}}};
    s.files[1].body = s.files[0].body;
    s.pace = small ? 1 << 20 : 256 << 10;
    s.commands = [body = s.files[0].body](const std::string &root, const TestServer &server) {
      MetalinkFile file;
      file.name = "piece.bin";
      file.body = body;
      file.urls = {server.url("/piece.bin"), server.url("/mirror/piece.bin")};
      file.piece = 256 << 10;
      write_file(root + "/piece.meta4", metalink_document({file}));
      return std::vector<Command>{{{"tessel-get", "-q", "-n", "4", root + "/piece.meta4"}}};
    };
    all.push_back(std::move(s));
  }
  {
    Scenario s;
    s.name = "window";
    s.window = true;
    for (int i = 0; i < 3; ++i)
      s.files.push_back({"row" + std::to_string(i) + ".bin",
                         random_bytes((small ? 768 : 1536) << 10, 20 + static_cast<unsigned>(i))});
    s.pace = small ? 512 << 10 : 192 << 10;
    s.commands = [files = s.files](const std::string &root, const TestServer &server) {
      Command c{{"crash_window", root + "/mnt/dl", "3"}};
      for (const Served &f : files)
        c.args.push_back(server.url("/" + f.name));
      return std::vector<Command>{c};
    };
    all.push_back(std::move(s));
  }
  {
    // The completed record at its bound: the second command's entry rewrites it.
    Scenario s;
    s.name = "record";
    for (int i = 0; i < 2; ++i)
      s.files.push_back({"record" + std::to_string(i) + ".bin",
                         random_bytes(64 << 10, 30 + static_cast<unsigned>(i))});
    s.before = [](const std::string &backing) {
      // Entries of files long gone, which the rewrite forgets; one short of the bound.
      std::string text = "# tessel-get: the files it completed\n";
      for (int i = 0; i < 9999; ++i)
        text += std::string(64, 'a' + static_cast<char>(i % 6)) + "\t1\t1\t\t\t/gone/" +
                std::to_string(i) + "\t/gone/" + std::to_string(i) + "\n";
      fs::create_directories(backing + "/state/tessel");
      write_file(backing + "/state/tessel/completed", text);
    };
    s.commands = [files = s.files](const std::string &root, const TestServer &server) {
      write_file(root + "/urls.txt",
                 server.url("/" + files[0].name) + "\n" + server.url("/" + files[1].name) + "\n");
      return std::vector<Command>{{{"tessel-get", "-q", server.url("/" + files[0].name)}},
                                  {{"tessel-get", "-q", "-i", root + "/urls.txt"}}};
    };
    all.push_back(std::move(s));
  }
  if (!settings.only.empty())
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const Scenario &s) { return !settings.only.count(s.name); }),
              all.end());
  return all;
}

// The moments to cut at: after every durability point, and after random ops between them.
struct Moment {
  std::size_t count;  // ops done
  std::string what;   // for the report
};

std::string describe_op(const std::vector<Op> &log, std::size_t i) {
  const Op &op = log[i];
  std::string text = "after op " + std::to_string(i) + " (" + kind_name(op.kind);
  if (!op.path.empty())
    text += " " + op.path;
  if (!op.to.empty())
    text += " -> " + op.to;
  return text + ")";
}

bool durability_point(const Op &op) {
  return op.kind == Op::SyncFile || op.kind == Op::SyncFolder || op.kind == Op::Rename ||
         op.kind == Op::Link || op.kind == Op::Size || op.kind == Op::Unlink;
}

// The path an op names, or the last name of its inode (for syncs and writes).
std::vector<std::string> op_paths(const std::vector<Op> &log) {
  std::vector<std::string> paths(log.size());
  std::map<std::uint64_t, std::string> name_of;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const Op &op = log[i];
    if (op.kind == Op::Create || op.kind == Op::Link)
      name_of[op.inode] = op.path;
    if (op.kind == Op::Rename)
      name_of[op.inode] = op.to;
    paths[i] = op.kind == Op::Rename ? op.to : !op.path.empty() ? op.path : name_of[op.inode];
  }
  return paths;
}

struct Figures {
  std::vector<double> refetched_seconds;
  int cuts = 0, failures = 0;
  int beyond_state = 0;  // cuts after which more than a state interval's bytes came again
  std::string worst;     // the cut that fetched the most again
};

class Sweep {
 public:
  Sweep(const Settings &settings, const Scenario &scenario, std::mt19937_64 &random)
      : settings_(settings), scenario_(scenario), random_(random) {}

  // Runs the recorded run; false when it could not be set up (printed).
  bool record();
  // Cuts at the moments chosen; until the deadline.
  void cut_all(Clock::time_point deadline, Figures &figures);

 private:
  // durable_record: a copy of the record as the moment's cut that keeps nothing more left it,
  // none when that cut has no record.
  void cut(const Moment &moment, const Choice &choice,
           const std::optional<std::string> &durable_record, Figures &figures);
  std::vector<std::string> env() const;
  void serve(bool paced);
  // The problems of the folder as laid out or left by a run; empty when none.
  std::vector<std::string> check(bool after_run) const;
  // The files a completed record vouches for, by name, as the folder holds them now.
  std::map<std::string, std::string> vouched(const std::string &record) const;
  // A copy of the record as it was on disk for sure at the moment after count ops (the cut
  // that keeps nothing more), to be read against each cut's folder; none when there was none.
  std::optional<std::string> durable_record(std::size_t count) const;

  const Settings &settings_;
  const Scenario &scenario_;
  std::mt19937_64 &random_;
  TempDir temp_;
  std::string root_, mount_, backing_;
  TestServer server_;
  std::unique_ptr<ForgetFs> fs_;
  std::vector<Command> commands_;
  std::vector<std::string> paths_;
  std::vector<std::int64_t> written_;  // bytes written into data files by op i (exclusive)
  std::map<std::string, std::set<std::string>> versions_;  // renamed into place, by path
  std::map<std::string, const Served *> by_name_;
  std::int64_t total_ = 0;
  double rate_ = 0;  // bytes per second of the recorded run, for the figures
  bool kept_ = false;
};

std::vector<std::string> Sweep::env() const {
  return {"XDG_STATE_HOME=" + mount_ + "/state", "XDG_DATA_HOME=" + mount_ + "/data",
          "XDG_CONFIG_HOME=" + root_ + "/config", "XDG_RUNTIME_DIR=" + root_ + "/runtime",
          "TMPDIR=" + root_ + "/tmp", "HOME=" + root_ + "/home",
          "TESSEL_BOOT_ID_FILE=" + root_ + "/boot_id"};
}

void Sweep::serve(bool paced) {
  for (const Served &f : scenario_.files) {
    Reply reply;
    reply.etag = "\"" + scenario_.name + "\"";
    reply.last_modified = "Mon, 21 Dec 2026 10:00:00 GMT";
    reply.pace = paced ? scenario_.pace : 0;
    server_.serve("/" + f.name, f.body, reply);
  }
}

bool Sweep::record() {
  root_ = temp_.path().string();
  mount_ = root_ + "/mnt";
  backing_ = root_ + "/backing";
  for (const char *dir : {"/mnt", "/backing", "/config", "/runtime", "/tmp", "/home"})
    fs::create_directories(root_ + dir);
  ::chmod((root_ + "/runtime").c_str(), 0700);
  for (const char *dir : {"/dl", "/state", "/data"})
    fs::create_directories(backing_ + dir);
  if (scenario_.before)
    scenario_.before(backing_);
  for (const Served &f : scenario_.files) {
    if (f.name.find('/') == std::string::npos)
      by_name_[f.name] = &f;
    total_ += f.body.empty() ? 0 : static_cast<std::int64_t>(f.body.size());
  }
  if (scenario_.name == "metalink")
    total_ = static_cast<std::int64_t>(scenario_.files[0].body.size());
  std::mt19937_64 boot_random(random_());
  write_file(root_ + "/boot_id", new_boot_id(boot_random) + "\n");
  serve(true);
  commands_ = scenario_.commands(root_, server_);
  fs_ = std::make_unique<ForgetFs>(backing_, mount_);
  const auto started = Clock::now();
  int i = 0;
  for (const Command &command : commands_) {
    const RunResult r =
        run(settings_, command, mount_ + "/dl", env(), root_ + "/recorded" + std::to_string(i++), 120);
    const bool last = &command == &commands_.back();
    if (last && r.status != 0) {
      std::cout << scenario_.name << ": the recorded run failed (status " << r.status
                << "): " << r.output << "\n";
      fs_->unmount();
      return false;
    }
  }
  fs_->unmount();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (scenario_.pace > 0)
    rate_ = static_cast<double>(total_) / seconds;

  // What the log says once, for every cut: paths, bytes written, whole versions.
  const std::vector<Op> &log = fs_->log();
  paths_ = op_paths(log);
  written_.assign(log.size() + 1, 0);
  Image names = fs_->start();
  for (std::size_t k = 0; k < log.size(); ++k) {
    const Op &op = log[k];
    std::int64_t add = 0;
    if (op.kind == Op::Data) {
      for (const auto &[path, inode] : names.names)
        if (inode == op.inode && data_file(path)) {
          add = static_cast<std::int64_t>(op.bytes.size());
          break;
        }
    }
    if (op.kind == Op::Rename && (ends_with(op.to, "downloads.list") ||
                                  ends_with(op.to, ".tessel-state"))) {
      if (const auto at = names.inodes.find(op.inode); at != names.inodes.end())
        versions_[op.to].insert(at->second.data);
    }
    names.apply(op);
    written_[k + 1] = written_[k] + add;
  }
  if (settings_.trace)
    for (std::size_t k = 0; k < log.size(); ++k)
      if (log[k].kind != Op::Data)
        std::cout << "  " << describe_op(log, k) << "\n";
  std::cout << scenario_.name << ": recorded run " << seconds << " s, " << log.size() << " ops, "
            << total_ << " bytes\n";
  return true;
}

std::map<std::string, std::string> Sweep::vouched(const std::string &record) const {
  std::map<std::string, std::string> found;
  if (!fs::exists(record))
    return found;
  const CompletedRecord completed(record);
  for (const auto &[name, served] : by_name_) {
    const std::string url = scenario_.name == "metalink" ? server_.url("/piece.bin")
                                                         : server_.url("/" + name);
    if (std::string saved = completed.find(url, mount_ + "/dl/" + name, false); !saved.empty())
      found[name] = std::move(saved);
  }
  return found;
}

std::optional<std::string> Sweep::durable_record(std::size_t count) const {
  const Image durable = fs_->cut(count, {Choice::None, 0});
  const auto at = durable.names.find("/state/tessel/completed");
  if (at == durable.names.end())
    return std::nullopt;
  const std::string copy = root_ + "/durable-record";
  write_file(copy, durable.inodes.at(at->second).data);
  return copy;
}

std::vector<std::string> Sweep::check(bool after_run) const {
  std::vector<std::string> problems;
  const std::string dl = mount_ + "/dl";
  std::set<std::string> finals;
  for (const auto &entry : fs::directory_iterator(dl)) {
    const std::string name = entry.path().filename().string();
    if (scenario_.join && after_run && work_file(name))
      problems.push_back("the join's work file " + name + " is left after the run");
    if (work_file(name) || (scenario_.join && part_file_of(name, scenario_.files[0].name)))
      continue;
    const auto expected = by_name_.find(unnumbered(name));
    if (expected == by_name_.end()) {
      problems.push_back("an unexpected file " + name);
      continue;
    }
    const std::string bytes = read_file(entry.path());
    if (bytes != expected->second->body)
      problems.push_back(name + " is under its final name with wrong bytes (" +
                         std::to_string(bytes.size()) + " of " +
                         std::to_string(expected->second->body.size()) + " bytes)");
    finals.insert(unnumbered(name));
  }
  // Every state reads, and claims only bytes its data file holds.
  for (const auto &entry : fs::directory_iterator(dl)) {
    const std::string path = entry.path().string();
    if (!ends_with(path, ".tessel-state"))
      continue;
    qn::ResumeState state;
    std::string why;
    if (qn::load_resume_state(path, state, why) != qn::LoadStatus::Loaded) {
      problems.push_back(entry.path().filename().string() + " does not read: " + why);
      continue;
    }
    const std::string base = fs::path(state.data_path).filename().string();
    const auto expected = by_name_.find(base.substr(0, base.rfind(".tessel")));
    if (expected == by_name_.end()) {
      problems.push_back(entry.path().filename().string() + " is for an unknown file " + base);
      continue;
    }
    const std::string &body = expected->second->body;
    std::map<std::string, std::string> held_by_path;  // each data file read once
    std::map<std::int32_t, std::int64_t> segment_first;
    for (const qn::ResumePiece &p : state.pieces)
      if (!segment_first.count(p.segment) || p.first < segment_first[p.segment])
        segment_first[p.segment] = p.first;
    for (const qn::ResumePiece &p : state.pieces) {
      if (p.committed == p.first)
        continue;
      const bool parts = state.storage == "parts";
      const std::string data = parts ? state.data_path + std::to_string(p.segment) : state.data_path;
      const std::int64_t offset = parts ? p.first - segment_first[p.segment] : p.first;
      // A state whose data file is gone (it took its final name) vouches for nothing: the next
      // run must start over, which its own checks see.
      if (!fs::exists(data))
        continue;
      auto read = held_by_path.try_emplace(data);
      if (read.second)
        read.first->second = read_file(data);
      const std::string &held = read.first->second;
      const auto length = static_cast<std::size_t>(p.committed - p.first);
      if (held.size() < static_cast<std::size_t>(offset) + length ||
          held.compare(static_cast<std::size_t>(offset), length, body,
                       static_cast<std::size_t>(p.first), length) != 0) {
        problems.push_back(entry.path().filename().string() + " claims bytes " +
                           std::to_string(p.first) + "-" + std::to_string(p.committed) +
                           " that " + fs::path(data).filename().string() + " does not hold");
        break;
      }
    }
  }
  // The completed record vouches only for whole files.
  for (const auto &[name, found] : vouched(mount_ + "/state/tessel/completed"))
    if (read_file(found) != by_name_.at(name)->body)
      problems.push_back("the completed record vouches for " + found + ", which is not whole");
  // The window's list reads, and is one that was written whole.
  if (scenario_.window) {
    const std::string list = mount_ + "/data/tessel/downloads.list";
    if (fs::exists(list)) {
      const std::string text = read_file(list);
      const auto at = versions_.find("/data/tessel/downloads.list");
      if (!after_run && (at == versions_.end() || !at->second.count(text)))
        problems.push_back("downloads.list is not a list the program wrote whole (" +
                           std::to_string(text.size()) + " bytes)");
      Queue queue(list);
      if (const std::string told = queue.load(RestartPolicy::Continue); !told.empty())
        problems.push_back("downloads.list does not read: " + told);
      else if (after_run)
        for (const QueueItem &row : queue.items())
          if (row.state != QueueState::Complete)
            problems.push_back("the row " + row.destination + " is not complete after the run");
    } else if (after_run) {
      problems.push_back("downloads.list is missing after the run");
    }
  }
  if (after_run)
    for (const auto &[name, served] : by_name_)
      if (!finals.count(name))
        problems.push_back(name + " is missing after the run");
  return problems;
}

void Sweep::cut(const Moment &moment, const Choice &choice,
                const std::optional<std::string> &durable_record, Figures &figures) {
  ++figures.cuts;
  const Image image = fs_->cut(moment.count, choice);
  image.write(mount_);
  std::vector<std::string> problems = check(false);
  // A row's joined file whole under its work name (the cut came before its state went): the
  // next run has every byte of it and fetches none again.
  std::set<std::string> whole;
  if (scenario_.window)
    for (const Served &f : scenario_.files)
      if (const fs::path work = mount_ + "/dl/" + f.name + ".tessel";
          fs::exists(work) && read_file(work) == f.body)
        whole.insert(f.name);
  if (choice.mode != Choice::None && durable_record) {
    // Both read against this cut's folder: what the record vouches for depends on the files
    // the cut left, and the folder of the moment's earlier cut is another.
    const std::map<std::string, std::string> now = vouched(mount_ + "/state/tessel/completed");
    for (const auto &[name, saved] : vouched(*durable_record))
      if (!now.count(name))
        problems.push_back("the completed record lost its entry for " + saved +
                           ", which was on disk before the cut");
  }
  const bool keep = !settings_.keep.empty() && !kept_;
  if (keep) {
    fs::create_directories(settings_.keep);
    image.write(settings_.keep);
  }
  if (!settings_.same_boot) {
    std::mt19937_64 boot(choice.seed ^ moment.count);
    write_file(root_ + "/boot_id", new_boot_id(boot) + "\n");
  }
  server_.clear_requests();
  const RunResult r = run(settings_, commands_.back(), mount_ + "/dl", env(), root_ + "/again", 60);
  if (r.status != 0)
    problems.push_back("the next run ended with status " + std::to_string(r.status) + ": " +
                       r.output);
  for (const std::string &p : check(true))
    problems.push_back("after the next run: " + p);
  for (const ReceivedRequest &request : server_.requests())
    if (request.method == "GET" && request.body_bytes > 0 &&
        whole.count(request.path.substr(request.path.rfind('/') + 1))) {
      problems.push_back("the next run fetched " + request.path +
                         " again, which was whole on disk");
      break;
    }
  // The bytes of the file the next run fetched, each once: connections that overlap are the
  // engine's cost, not the cut's. (A whole file saved again as NAME.1 counts whole.)
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
  for (const ReceivedRequest &request : server_.requests())
    if (request.method == "GET" && request.body_bytes > 0) {
      std::int64_t first = 0;
      if (request.range.rfind("bytes=", 0) == 0)
        first = std::stoll(request.range.substr(6));
      // A mirror's path serves the same file.
      ranges[request.path.substr(request.path.rfind('/') + 1)].emplace_back(first,
                                        first + static_cast<std::int64_t>(request.body_bytes));
    }
  std::int64_t fetched = 0;
  for (auto &[path, spans] : ranges) {
    std::sort(spans.begin(), spans.end());
    std::int64_t end = 0;
    for (const auto &[first, last] : spans) {
      fetched += std::max<std::int64_t>(0, last - std::max(first, end));
      end = std::max(end, last);
    }
  }
  const std::int64_t missing = total_ - written_[moment.count];
  const std::int64_t again = std::max<std::int64_t>(0, fetched - std::max<std::int64_t>(0, missing));
  if (settings_.trace) {
    std::cout << "  cut " << moment.what << ", kept " << choice.describe() << ": " << again
              << " bytes again;";
    for (const ReceivedRequest &request : server_.requests())
      std::cout << " " << request.method << " " << request.path << " " << request.range << " "
                << request.status << " " << request.body_bytes << ";";
    std::cout << "\n";
  }
  if (rate_ > 0) {
    const double seconds = static_cast<double>(again) / rate_;
    if (figures.refetched_seconds.empty() ||
        seconds > *std::max_element(figures.refetched_seconds.begin(),
                                    figures.refetched_seconds.end()))
      figures.worst = moment.what + ", kept " + choice.describe() + ": " +
                      std::to_string(again) + " bytes again";
    figures.beyond_state += seconds > kStateSeconds;
    figures.refetched_seconds.push_back(seconds);
  }
  if (keep)
    kept_ = !problems.empty();
  if (!problems.empty()) {
    ++figures.failures;
    std::cout << "FAIL " << scenario_.name << " " << moment.what << ", kept " << choice.describe()
              << ":\n";
    for (const std::string &p : problems)
      std::cout << "  " << p << "\n";
  }
}

void Sweep::cut_all(Clock::time_point deadline, Figures &figures) {
  serve(false);
  const std::vector<Op> &log = fs_->log();
  std::vector<Moment> moments;
  // The kept cases first.
  for (const KeptCase &c : kept_cases()) {
    if (c.scenario != scenario_.name)
      continue;
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].kind == c.kind && ends_with(paths_[i], c.path_end)) {
        cut({i + 1, "kept case: " + describe_op(log, i)}, c.choice, durable_record(i + 1),
            figures);
        break;
      }
  }
  for (std::size_t i = 0; i < log.size(); ++i)
    if (durability_point(log[i]))
      moments.push_back({i + 1, describe_op(log, i)});
  const std::size_t points = moments.size();
  std::uniform_int_distribution<std::size_t> anywhere(0, log.size());
  for (std::size_t k = 0; k < std::max<std::size_t>(points / 2, 4); ++k) {
    const std::size_t count = anywhere(random_);
    moments.push_back({count, count == 0 ? "before any op" : describe_op(log, count - 1)});
  }
  std::shuffle(moments.begin(), moments.end(), random_);
  if (settings_.sample) {
    // A few moments only, one after each kind of op first (a rename, a flush, a truncate, a
    // write in between...), so that no kind of moment is left to chance.
    std::set<int> kinds;
    std::vector<Moment> first, rest;
    for (Moment &m : moments) {
      const int kind = m.count == 0 ? -1 : static_cast<int>(log[m.count - 1].kind);
      (kinds.insert(kind).second ? first : rest).push_back(std::move(m));
    }
    moments = std::move(first);
    moments.insert(moments.end(), rest.begin(), rest.end());
    if (moments.size() > 6)
      moments.resize(6);
  }
  for (const Moment &moment : moments) {
    std::vector<Choice> choices = {{Choice::None, 0}, {Choice::All, 0}, {Choice::Names, 0}};
    for (int k = 0; k < (settings_.sample ? 1 : 3); ++k)
      choices.push_back({Choice::Random, random_()});
    // Once a moment, not once a choice: the cut copies every file's bytes.
    const std::optional<std::string> durable = durable_record(moment.count);
    for (const Choice &choice : choices) {
      if (Clock::now() > deadline)
        return;
      cut(moment, choice, durable, figures);
    }
  }
}

double quantile(std::vector<double> v, double q) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string figures_line(const std::vector<double> &seconds) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(2);
  const double median = quantile(seconds, 0.5), p90 = quantile(seconds, 0.9),
               worst = quantile(seconds, 1.0);
  out << "median " << median << " s (" << median / kJournalSeconds << " journal, "
      << median / kStateSeconds << " state intervals), 90% " << p90 << " s, worst " << worst
      << " s (" << worst / kJournalSeconds << " journal, " << worst / kStateSeconds
      << " state intervals)";
  return out.str();
}

}  // namespace

int main(int argc, char **argv) {
  std::cout << std::unitbuf;  // each line as it comes, also into a log
  Settings settings;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: crash_sweep TESSEL_GET CRASH_WINDOW [--seconds N] [--seed S] [--sample] "
                 "[--scenario NAME] [--same-boot] [--trace] [--keep DIR]\n";
    return 2;
  }
  settings.tessel_get = fs::absolute(args[0]).string();
  settings.crash_window = fs::absolute(args[1]).string();
  settings.seed = static_cast<std::uint64_t>(::time(nullptr));
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string &a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--seconds" && more)
      settings.seconds = std::stod(args[++i]);
    else if (a == "--seed" && more)
      settings.seed = std::stoull(args[++i]);
    else if (a == "--scenario" && more)
      settings.only.insert(args[++i]);
    else if (a == "--sample")
      settings.sample = true;
    else if (a == "--same-boot")
      settings.same_boot = true;
    else if (a == "--trace")
      settings.trace = true;
    else if (a == "--keep" && more)
      settings.keep = args[++i];
    else {
      std::cerr << "crash_sweep: unknown argument " << a << "\n";
      return 2;
    }
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ::signal(signal, on_stop_signal);
  if (const std::string why = why_no_fuse(); !why.empty()) {
    std::cout << "crash_sweep: skipped: " << why << "\n";
    return 77;
  }
  std::cout << "crash_sweep: seed " << settings.seed << " (--seed " << settings.seed
            << " chooses the same moments and choices again)\n";
  std::mt19937_64 random(settings.seed);
  const std::vector<Scenario> all = scenarios(settings);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings.seconds));
  std::map<std::string, Figures> figures;
  bool failed = false;
  for (std::size_t s = 0; s < all.size(); ++s) {
    const Scenario &scenario = all[s];
    Sweep sweep(settings, scenario, random);
    try {
      if (!sweep.record()) {
        failed = true;
        continue;
      }
      // Each scenario's share of what is left.
      const auto now = Clock::now();
      sweep.cut_all(now + (deadline - now) / static_cast<long>(all.size() - s),
                    figures[scenario.name]);
    } catch (const std::exception &e) {
      std::cout << scenario.name << ": " << e.what() << "\n";
      if (std::string(e.what()).find("cannot mount") != std::string::npos) {
        std::cout << "crash_sweep: skipped: " << e.what() << "\n";
        return 77;
      }
      failed = true;
    }
  }
  std::vector<double> every;
  int cuts = 0, failures = 0;
  for (const auto &[name, f] : figures) {
    std::cout << name << ": " << f.cuts << " cuts, " << f.failures << " failed; fetched again: "
              << figures_line(f.refetched_seconds) << "; " << f.beyond_state
              << " beyond one state interval";
    if (!f.worst.empty())
      std::cout << "; worst " << f.worst;
    std::cout << "\n";
    every.insert(every.end(), f.refetched_seconds.begin(), f.refetched_seconds.end());
    cuts += f.cuts;
    failures += f.failures;
  }
  std::cout << "all: " << cuts << " cuts, " << failures << " failed; fetched again: "
            << figures_line(every) << "\n";
  return failed || failures > 0 ? 1 : 0;
}

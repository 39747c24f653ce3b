// The test server as a program of its own, serving one file with one fault, for benchmarks that
// run whole downloaders against it:
//
//   tessel_fault_server --list                       the cases, one "name<TAB>what" a line
//   tessel_fault_server CASE FILE [NEXT] [--log LOG]
//
// Serves FILE at /FILE's-name on 127.0.0.1 and a free port, prints the URL on a line of its own,
// and runs until SIGTERM, SIGINT or the end of the process that started it. NEXT is the file that replaces
// FILE in the "changed" case. With --log it writes one line per request on the way out:
// "METHOD PATH RANGE-or-- STATUS BODY-BYTES FAULTY".
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Files.h"
#include "TestServer.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

struct Case {
  const char *name;
  const char *what;
  // Sets up the reply; next is NEXT's bytes (empty when not given).
  std::function<void(Reply &, ConnectionLimit &, const std::string &body, std::string next)> setup;
};

// The validators of every case, so that a client sending If-Range is answered as a real
// server answers it.
const char *const kEtag = "\"v1\"";
const char *const kNextEtag = "\"v2\"";
const char *const kDate = "Mon, 21 Dec 2026 10:00:00 GMT";

const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"plain", "no fault (the baseline)", [](Reply &, ConnectionLimit &, auto &, auto) {}},
      {"reset", "the first 8 GETs reset at 30-70 % of their body",
       [](Reply &r, ConnectionLimit &, auto &, auto) {
         r.reset = true;
         r.close_at_fraction = 0.3;
         r.close_at_fraction_max = 0.7;
         r.fail_first = 8;
       }},
      {"503", "the first 4 GETs get 503 with Retry-After: 1",
       [](Reply &r, ConnectionLimit &, auto &, auto) {
         r.status = 503;
         r.retry_after = "1";
         r.error_body = "busy\n";
         r.fail_first = 4;
       }},
      {"cut", "the first GET is closed cleanly half-way",
       [](Reply &r, ConnectionLimit &, auto &, auto) {
         r.close_at_fraction = 0.5;
         r.fail_first = 1;
       }},
      {"stall", "the first GET goes silent for 20 s after 1 MiB",
       [](Reply &r, ConnectionLimit &, auto &, auto) {
         r.stall = 20s;
         r.stall_after = 1 << 20;
         r.fail_first = 1;
       }},
      {"no-ranges", "every GET gets 200 and the whole file (python's http.server)",
       [](Reply &r, ConnectionLimit &, auto &, auto) { r.honour_range = false; }},
      {"head-405", "HEAD refused with 405, GET works",
       [](Reply &r, ConnectionLimit &, auto &, auto) { r.head_status = 405; }},
      {"head-403", "HEAD refused with 403, GET works (signed links)",
       [](Reply &r, ConnectionLimit &, auto &, auto) { r.head_status = 403; }},
      {"no-length", "no length anywhere, chunked, Range ignored (a dynamic page)",
       [](Reply &r, ConnectionLimit &, auto &, auto) {
         r.chunked = true;
         r.honour_range = false;
       }},
      {"gzip", "every GET gzip-encoded, chunked, Range ignored (forced compression)",
       [](Reply &r, ConnectionLimit &, const std::string &body, auto) {
         r.encoded_body = gzip(body);
         r.chunked = true;
       }},
      {"changed", "the file is replaced after the 5th request (new ETag)",
       [](Reply &r, ConnectionLimit &, auto &, std::string next) {
         r.change_after = 5;
         r.next_body = std::move(next);
         r.next_etag = kNextEtag;
         r.next_last_modified = "Tue, 22 Dec 2026 10:00:00 GMT";
       }},
      {"limit-4", "4 connections per client, 503 beyond",
       [](Reply &, ConnectionLimit &l, auto &, auto) {
         l.max = 4;
         l.status = 503;
       }},
      {"not-found", "every GET and HEAD gets 404",
       [](Reply &r, ConnectionLimit &, auto &, auto) {
         r.status = 404;
         r.error_body = "not found\n";
         r.misbehave_on_head = true;
       }},
  };
  return all;
}

int usage() {
  std::cerr << "usage: tessel_fault_server --list | CASE FILE [NEXT] [--log LOG]\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const pid_t parent = ::getppid();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string log_path;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--log" && i + 1 < args.size()) {
      log_path = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  if (args.size() == 1 && args[0] == "--list") {
    for (const Case &c : cases())
      std::cout << c.name << '\t' << c.what << '\n';
    return 0;
  }
  if (args.size() < 2 || args.size() > 3)
    return usage();
  const Case *chosen = nullptr;
  for (const Case &c : cases())
    if (args[0] == c.name)
      chosen = &c;
  if (!chosen) {
    std::cerr << "tessel_fault_server: no case '" << args[0] << "' (see --list)\n";
    return 2;
  }

  std::string body, next;
  try {
    body = read_file(args[1]);
    if (args.size() == 3)
      next = read_file(args[2]);
  } catch (const std::exception &e) {
    std::cerr << "tessel_fault_server: " << e.what() << '\n';
    return 1;
  }

  // Blocked before the server's threads exist, so that they inherit the mask and only sigwait
  // below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Reply reply;
  reply.etag = kEtag;
  reply.last_modified = kDate;
  ConnectionLimit limit;
  chosen->setup(reply, limit, body, std::move(next));

  TestServer server;
  const std::string name = args[1].substr(args[1].find_last_of('/') + 1);
  server.serve("/" + name, std::move(body), std::move(reply));
  server.limit_connections(limit);
  std::cout << server.url("/" + name) << std::endl;

  // The parent's end also stops the server, so that it never outlives a script that died
  // without killing it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent)
    return 0;
  int signal = 0;
  sigwait(&stop_signals, &signal);

  if (!log_path.empty()) {
    std::ofstream log(log_path);
    for (const ReceivedRequest &r : server.requests())
      log << r.method << ' ' << r.path << ' ' << (r.range.empty() ? "-" : r.range) << ' '
          << r.status << ' ' << r.body_bytes << ' ' << r.faulty << '\n';
  }
  // The server's destructor ends every connection, a stalled one included.
  return 0;
}

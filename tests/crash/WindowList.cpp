// The window's downloads without the window: its list ($XDG_DATA_HOME/tessel/downloads.list),
// read at start as the window reads it, and its rows run one after another over the C export's
// part files, each row's state saved as the window saves it. The sweep cuts its runs as it cuts
// tessel-get's.
//
//   crash_window FOLDER THREADS URL...
//
// A list that holds rows already is continued, and the URLs it lacks are added. Exit
// status 0 when every row is complete, 1 otherwise, 2 when the list was unreadable.
//
//   crash_window --join DEST COUNT
//
// The window's join button: joins DEST's part files 0 to COUNT-1 into DEST. A join that finds a
// part missing after an earlier join gave DEST its name and removed parts has nothing left to
// do (the sweep checks DEST's bytes). Exit status 0 when DEST is joined, 1 otherwise.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DownloadSession.h"
#include "FileStream.h"
#include "PartFileFetcher.h"
#include "PartJoiner.h"
#include "Queue.h"

namespace {

int join(const std::string &dest, int count) {
  try {
    join_part_files(dest, count);
    return 0;
  } catch (const EFOpenError &e) {
    struct stat st;
    if (::stat(dest.c_str(), &st) == 0)
      return 0;
    std::fprintf(stderr, "crash_window: %s\n", e.what());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "crash_window: %s\n", e.what());
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--join")
    return join(argv[2], std::atoi(argv[3]));
  if (argc < 4) {
    std::fprintf(stderr, "usage: crash_window FOLDER THREADS URL...\n");
    return 2;
  }
  const char *data = std::getenv("XDG_DATA_HOME");
  if (!data) {
    std::fprintf(stderr, "crash_window: XDG_DATA_HOME is not set\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int threads = std::atoi(argv[2]);
  Queue queue(std::string(data) + "/tessel/downloads.list");
  if (const std::string told = queue.load(RestartPolicy::Continue); !told.empty()) {
    std::fprintf(stderr, "crash_window: %s\n", told.c_str());
    return 2;
  }
  // The URLs the list does not hold yet become rows, as when they are added again.
  for (int i = 3; i < argc; ++i) {
    const std::string url = argv[i];
    bool listed = false;
    for (const QueueItem &row : queue.items())
      listed = listed || row.url == url;
    if (!listed)
      queue.add(url, folder + "/" + url.substr(url.rfind('/') + 1), threads);
  }
  // As the window's list does when a download ends: its figures, its name, its state.
  FetchEvents quiet;
  for (;;) {
    const auto started = queue.start_next(1);
    if (started.empty())
      break;
    const QueueItem row = *queue.find(started.front());
    SessionOptions options;
    options.url = row.url;
    options.output = row.destination;
    PartFileFetcher fetcher(row.threads);
    const SessionResult result = run_session(options, fetcher, quiet);
    queue.set_progress(row.id, result.size, result.size);
    if (result.saved) {
      if (!result.saved_as.empty() && result.saved_as != row.destination)
        queue.set_destination(row.id, result.saved_as);
      queue.set_state(row.id, QueueState::Complete);
    } else {
      const std::string why = result.errors.empty() ? "the download failed" : result.errors.front();
      std::fprintf(stderr, "crash_window: %s: %s\n", row.destination.c_str(), why.c_str());
      queue.set_state(row.id, QueueState::Failed, why);
    }
  }
  if (!queue.save_error().empty()) {
    std::fprintf(stderr, "crash_window: %s\n", queue.save_error().c_str());
    return 1;
  }
  return queue.count(QueueState::Complete) == static_cast<int>(queue.items().size()) ? 0 : 1;
}

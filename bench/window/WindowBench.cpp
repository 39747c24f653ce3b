// How fast the window lets a download go: one file from a local nginx, fetched with the same
// segment count through the window (offscreen, "Download" clicked) and through the library
// alone with a progress callback that does nothing, each followed by the same join. Runs
// alternate, and the median of each is compared.
//
//   tessel_window_bench [MIB] [SEGMENTS] [RUNS]      defaults: 1024 8 3
//
// Last, it times one progress report in the window on its own.
//
//   tessel_window_bench many [MIB] [CONNECTIONS] [KIB_PER_S]      defaults: 256 8 800
//
// Five files at once through the window's list, from an nginx that sends each connection at
// KIB_PER_S: how long they take against what the server's rates allow, how late the window's
// event loop answers meanwhile (a 10 ms timer's lateness), and the CPU time of the window's
// thread.
//
//   tessel_window_bench rows [COUNT]      default: 5000
//
// A list of COUNT rows, three of them running from a slow nginx: how long pasting them takes,
// sorting by each column (a header's click), filtering as one types (each key), a key press on
// the list (the next row selected and shown), and the process's memory.
//
//   tessel_window_bench figures [MIB] [LIMIT_KIB_PER_S]      defaults: 64 2000
//
// One download through the form from an nginx that sends each connection at 2 MiB/s, without a
// speed limit and then under the window's limit: once a second, Speed against the bytes that
// arrived in that second, Time against the stopwatch, and D/Time (in seconds) against the time
// the download took in the end (from Download to the file checked and named); and D/Time once
// it has ended.
//
// bench/window/run builds it without sanitizers and runs it.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>
#include <QTimer>

#include <time.h>

#include "CURLProgress.h"
#include "Downloads.h"
#include "NginxServer.h"
#include "PartJoiner.h"
#include "QueuePage.h"
#include "TempDir.h"
#include "platform/Dialogs.h"
#include "qnlibcurl.h"
#include "umain.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void WriteSample(const fs::path &path, std::size_t mib) {
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i * 2654435761u >> 24);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

long long g_reports = 0;

void CountReport(void *, double, double, double, double, double, double, int32_t) {
  ++g_reports;
}

double LibraryAlone(const std::string &url, const std::string &dest, int segments) {
  HttpFileRequest request{};
  request.url = url.c_str();
  request.destPath = dest.c_str();
  request.segmentCount = segments;
  request.progressProc = CountReport;
  const auto start = Clock::now();
  const int result = curl_qnGetHttpFile(&request);
  join_part_files(dest, segments);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result != 1)
    throw std::runtime_error("the library failed");
  return seconds;
}

// Runs the event loop, as the program does, until the window's downloads have ended.
void RunUntilIdle(const TkvForm &form) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (!form.Downloading())
      loop.quit();
  });
  check.start(20);
  loop.exec();
}

double ThroughTheWindow(TkvForm &form, const std::string &url, const std::string &dest,
                        int segments) {
  form.cbb1->setEditText(QString::fromStdString(url));
  form.cbb2->setEditText(QString::fromStdString(dest));
  form.edt1->setText(QString::number(segments));
  bool completed = false;
  SetMessageBoxHook([&](QWidget *, const QString &text, const QString &, MessageIcon icon) {
    completed = icon == MessageIcon::Information;
    if (!completed)
      std::fprintf(stderr, "error box: %s\n", qPrintable(text));
    return IDOK;
  });
  const auto start = Clock::now();
  form.btnDwClick();
  RunUntilIdle(form);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SetMessageBoxHook({});
  if (!completed)
    throw std::runtime_error("the window's download failed");
  return seconds;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int ManyAtOnce(std::size_t mib, int connections, int kibPerSecond) {
  constexpr int kFiles = 5;
  tessel::test::TempDir www;
  tessel::test::TempDir out;
  QStringList links;
  for (int n = 0; n < kFiles; ++n)
    WriteSample(www.path() / ("f" + std::to_string(n) + ".bin"), mib);
  tessel::test::NginxServer nginx(www.path(), "limit_rate " + std::to_string(kibPerSecond) +
                                                  "k;\n  sendfile_max_chunk 256k;");
  for (int n = 0; n < kFiles; ++n)
    links.append(QString::fromStdString(nginx.url("/f" + std::to_string(n) + ".bin")));

  TkvForm form;
  form.show();
  form.edt1->setText(QString::number(connections));
  form.cbb2->setEditText(QString::fromStdString((out.path() / "x").string()));
  form.downloads().setMaxRunning(kFiles);
  QCoreApplication::processEvents();

  // The event loop's answer: how late a 10 ms timer fires while the downloads run.
  std::vector<double> late;
  auto last = Clock::now();
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    late.push_back(std::chrono::duration<double, std::milli>(now - last).count() - 10);
    last = now;
  });
  probe.setTimerType(Qt::PreciseTimer);

  const double cpuBefore = ThreadCpuSeconds();
  const auto start = Clock::now();
  form.AddUrls(links);
  probe.start(10);
  last = Clock::now();
  RunUntilIdle(form);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  probe.stop();

  for (int n = 0; n < kFiles; ++n)
    if (fs::file_size(out.path() / ("f" + std::to_string(n) + ".bin")) != mib << 20)
      throw std::runtime_error("a file came out of the wrong size");
  fs::remove_all(out.path());
  fs::create_directories(out.path());

  // The same five through the library alone, each on a thread of its own, each joined.
  const auto libraryStart = Clock::now();
  std::vector<std::thread> threads;
  std::vector<double> libraryEnds(kFiles);
  for (int n = 0; n < kFiles; ++n)
    threads.emplace_back([&, n] {
      const std::string name = "f" + std::to_string(n) + ".bin";
      const std::string url = nginx.url("/" + name);
      LibraryAlone(url, (out.path() / name).string(), connections);
      libraryEnds[n] = std::chrono::duration<double>(Clock::now() - libraryStart).count();
    });
  for (std::thread &t : threads)
    t.join();
  const double library = *std::max_element(libraryEnds.begin(), libraryEnds.end());
  // Every connection the downloads may hold at once at the server's rate: their calls share one
  // budget of 16 connections per host (or one download's own count, when that is more).
  const int atOnce = std::min(kFiles * connections, std::max(16, connections));
  const double allowed =
      static_cast<double>(kFiles) * static_cast<double>(mib) * 1024 / (atOnce * kibPerSecond);
  std::sort(late.begin(), late.end());
  std::printf("%d files of %zu MiB at once, %d connections each, %d KiB/s per connection, %d "
              "connections to the server at once\n",
              kFiles, mib, connections, kibPerSecond, atOnce);
  std::printf("window: %.2f s; the server's rates allow %.2f s: %+.1f %%\n", seconds, allowed,
              (seconds / allowed - 1) * 100);
  std::printf("library alone, five threads: %.2f s: %+.1f %%\n", library,
              (library / allowed - 1) * 100);
  std::printf("event loop lateness: median %.1f ms, 99th %.1f ms, worst %.1f ms (%zu samples)\n",
              late[late.size() / 2], late[late.size() * 99 / 100], late.back(), late.size());
  std::printf("window thread CPU: %.2f s of %.2f s, %.1f %% of one core\n", cpu, seconds,
              cpu / seconds * 100);
  return 0;
}

// What one progress report costs the window, servicing its events included: `reports` reports
// of an 8-segment download of 1 GiB, spread evenly, as the library sends them.
double MicrosecondsPerReport(TkvForm &form, int reports) {
  constexpr int kSegments = 8;
  constexpr double kSize = 1024.0 * 1024 * 1024;
  constexpr double kSegment = kSize / kSegments;
  form.DownloadRequest.segmentCount = kSegments;
  form.CP->setProgressNumberParts(kSegments);
  form.CP->BuildParts();
  form.btnLVClick();
  QCoreApplication::processEvents();
  const auto start = Clock::now();
  for (int i = 0; i < reports; ++i) {
    const double done = double(i + 1) / reports;
    ProgressCallback(nullptr, kSize, done * kSize, kSegment, done * kSegment, 4.0e8 + i, done * 2.5,
                     i % kSegments);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  form.CP->ResetParts();
  return seconds * 1e6 / reports;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

int ManyRows(int count) {
  tessel::test::TempDir www;
  tessel::test::TempDir out;
  // Files of their own names, each larger than a slow connection fetches during the run.
  for (int n = 0; n < 3; ++n)
    WriteSample(www.path() / ("running" + std::to_string(n) + ".bin"), 64);
  tessel::test::NginxServer nginx(www.path(), "limit_rate 100k;");
  QStringList urls;
  for (int n = 0; n < 3; ++n)
    urls.append(QString::fromStdString(nginx.url("/running" + std::to_string(n) + ".bin")));
  for (int n = 3; n < count; ++n)
    urls.append(QString::fromStdString(nginx.url("/files/set-" + std::to_string(n % 97) +
                                                 "/tessel-demo-" + std::to_string(n) + ".bin")));
  TkvForm form;
  SetMessageBoxHook([](QWidget *, const QString &, const QString &, MessageIcon) { return IDOK; });
  form.cbb2->setEditText(QString::fromStdString((out.path() / "x").string()));
  form.show();
  QCoreApplication::processEvents();

  auto start = Clock::now();
  form.AddUrls(urls);
  QCoreApplication::processEvents();
  std::printf("%d rows pasted: %.0f ms; running: %d\n", count, Milliseconds(start),
              form.downloads().runningCount());
  QueuePage &page = *form.queuePage();
  QTreeWidget *list = page.list();
  form.pgc2->setCurrentWidget(&page);
  QCoreApplication::processEvents();

  const char *names[] = {"name", "folder", "size", "progress", "speed", "time left", "state"};
  QHeaderView *header = list->header();
  for (int column = 0; column < QueuePage::kColumns; ++column) {
    std::vector<double> times;
    for (int click = 0; click < 3; ++click) {  // ascending, descending, the list's order
      start = Clock::now();
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                        QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
      QCoreApplication::processEvents();
      times.push_back(Milliseconds(start));
    }
    std::printf("sort by %-9s: %.1f ms, %.1f ms the other way, %.1f ms back to the list's order\n",
                names[column], times[0], times[1], times[2]);
  }

  std::vector<double> keys;
  for (const QChar c : QStringLiteral("demo-4")) {
    start = Clock::now();
    QTest::keyClick(page.filterBox(), c.toLatin1());
    QCoreApplication::processEvents();
    keys.push_back(Milliseconds(start));
  }
  std::printf("filter, each key of \"demo-4\": ");
  for (double ms : keys)
    std::printf("%.1f ", ms);
  std::printf("ms\n");
  page.filterBox()->clear();
  QCoreApplication::processEvents();

  list->setFocus();
  list->setCurrentItem(list->topLevelItem(0));
  std::vector<double> presses;
  for (int k = 0; k < 20; ++k) {
    start = Clock::now();
    QTest::keyClick(list, Qt::Key_Down);
    QCoreApplication::processEvents();
    presses.push_back(Milliseconds(start));
  }
  std::printf("Down on the list (next row shown): median %.1f ms, longest %.1f ms\n",
              Median(presses), *std::max_element(presses.begin(), presses.end()));
  std::printf("memory: %.1f MiB resident\n", static_cast<double>(ResidentKib()) / 1024);
  form.downloads().pauseAll();
  RunUntilIdle(form);
  return 0;
}

// The number a figure's label begins with ("10608.7 KB/s", "33", "2.9 s").
double Figure(const QLabel *label) {
  return label->text().section(QLatin1Char(' '), 0, 0).toDouble();
}

double PercentOff(double shown, double truth) {
  return (shown - truth) / truth * 100;
}

void FiguresOfOneDownload(TkvForm &form, const std::string &url, const std::string &dest,
                          std::int64_t limit) {
  form.downloads().setSpeedLimit(limit);
  form.cbb1->setEditText(QString::fromStdString(url));
  form.cbb2->setEditText(QString::fromStdString(dest));
  form.edt1->setText(QStringLiteral("5"));
  SetMessageBoxHook([](QWidget *, const QString &, const QString &, MessageIcon) { return IDOK; });
  const auto start = Clock::now();
  form.btnDwClick();
  const std::uint64_t id = form.ShownDownload();
  struct Sample {
    double at, speed, shownSpeed, shownTime, estimate;
  };
  std::vector<Sample> samples;
  std::int64_t before = 0;
  auto last = start;
  QEventLoop loop;
  // The stopwatch stops when the download has ended, its file checked and named.
  auto end = start;
  QObject::connect(&form.downloads(), &Downloads::ended, &loop, [&](std::uint64_t ended) {
    if (ended == id) {
      end = Clock::now();
      QTimer::singleShot(0, &loop, &QEventLoop::quit);
    }
  });
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const DownloadJob *job = form.downloads().job(id);
    if (!job)
      return;
    const auto now = Clock::now();
    const std::int64_t received = job->figures().received;
    const double second = std::chrono::duration<double>(now - last).count();
    samples.push_back({std::chrono::duration<double>(now - start).count(),
                       static_cast<double>(received - before) / second / 1024, Figure(form.lbl7),
                       Figure(form.lbl9), Figure(form.lbl12)});
    before = received;
    last = now;
  });
  tick.start(1000);
  loop.exec();
  const double total = std::chrono::duration<double>(end - start).count();
  SetMessageBoxHook({});
  std::printf("%s: %.2f s in all\n", limit > 0 ? "under the limit" : "without a limit", total);
  std::vector<double> speedErrors, timeErrors, estimateErrors;
  for (const Sample &s : samples) {
    const double speedError = PercentOff(s.shownSpeed, s.speed);
    const double timeError = PercentOff(s.shownTime, s.at);
    const double estimateError = PercentOff(s.estimate, total);
    std::printf("  at %5.2f s: arrived %8.1f KiB/s, Speed %8.1f KB/s (%+5.1f %%), Time %5.1f s "
                "(%+5.1f %%), D/Time %5.1f s (%+5.1f %%)\n",
                s.at, s.speed, s.shownSpeed, speedError, s.shownTime, timeError, s.estimate,
                estimateError);
    speedErrors.push_back(std::abs(speedError));
    timeErrors.push_back(std::abs(timeError));
    estimateErrors.push_back(std::abs(estimateError));
  }
  std::printf("  at the end: D/Time %s s (%s) for %.2f s (%+.1f %%)\n",
              qPrintable(form.lbl12->text()), qPrintable(form.lbl11->text()), total,
              PercentOff(Figure(form.lbl12), total));
  if (!samples.empty())
    std::printf("  largest |error|: Speed %.1f %%, Time %.1f %%, D/Time %.1f %%\n",
                *std::max_element(speedErrors.begin(), speedErrors.end()),
                *std::max_element(timeErrors.begin(), timeErrors.end()),
                *std::max_element(estimateErrors.begin(), estimateErrors.end()));
}

int Figures(std::size_t mib, int limitKib) {
  tessel::test::TempDir www;
  tessel::test::TempDir out;
  WriteSample(www.path() / "sample.bin", mib);
  // Small chunks: nginx then paces each connection evenly, instead of sending a second's bytes
  // at once at the start of each second, which no one-second figure can follow.
  tessel::test::NginxServer nginx(www.path(), "limit_rate 2m;\n  sendfile_max_chunk 64k;");
  TkvForm form;
  form.show();
  QCoreApplication::processEvents();
  const std::string dest = (out.path() / "sample.bin").string();
  FiguresOfOneDownload(form, nginx.url("/sample.bin"), dest, 0);
  fs::remove(dest);
  FiguresOfOneDownload(form, nginx.url("/sample.bin"), dest, std::int64_t{limitKib} * 1024);
  return 0;
}

int main(int argc, char *argv[]) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // The window's list goes to a folder of the run's own, not into the user's.
  tessel::test::TempDir data;
  qputenv("XDG_DATA_HOME", data.path().string().c_str());
  if (argc > 1 && std::string(argv[1]) == "figures")
    return Figures(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64,
                   argc > 3 ? std::atoi(argv[3]) : 2000);
  if (argc > 1 && std::string(argv[1]) == "rows")
    return ManyRows(argc > 2 ? std::atoi(argv[2]) : 5000);
  if (argc > 1 && std::string(argv[1]) == "many") {
    try {
      return ManyAtOnce(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256,
                        argc > 3 ? std::atoi(argv[3]) : 8, argc > 4 ? std::atoi(argv[4]) : 800);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "tessel_window_bench: %s\n", e.what());
      return 1;
    }
  }
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int segments = argc > 2 ? std::atoi(argv[2]) : 8;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  try {
    tessel::test::TempDir www;
    tessel::test::TempDir out;
    WriteSample(www.path() / "sample.bin", mib);
    tessel::test::NginxServer nginx(www.path());
    const std::string url = nginx.url("/sample.bin");
    const std::string dest = (out.path() / "sample.bin").string();

    TkvForm form;
    form.show();
    QCoreApplication::processEvents();

    std::vector<double> library, window;
    long long libraryReports = 0;
    for (int run = 0; run < runs; ++run) {
      g_reports = 0;
      library.push_back(LibraryAlone(url, dest, segments));
      libraryReports = g_reports;
      if (fs::file_size(dest) != mib << 20)
        throw std::runtime_error("library: wrong size");
      fs::remove(dest);
      window.push_back(ThroughTheWindow(form, url, dest, segments));
      if (fs::file_size(dest) != mib << 20)
        throw std::runtime_error("window: wrong size");
      fs::remove(dest);
      std::printf("run %d: library %.3f s, window %.3f s\n", run + 1, library.back(),
                  window.back());
    }
    const double lib = Median(library), win = Median(window);
    std::printf("%zu MiB, %d segments, %lld progress reports per download\n", mib, segments,
                libraryReports);
    std::printf("library alone: %.3f s (%.0f MiB/s)\n", lib, mib / lib);
    std::printf("window:        %.3f s (%.0f MiB/s)\n", win, mib / win);
    std::printf("ratio (window throughput / library throughput): %.3f\n", lib / win);
    std::printf("one progress report in the window: %.1f us\n", MicrosecondsPerReport(form, 4000));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tessel_window_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

// How fast the window lets a download go: one file from a local nginx, fetched with the same
// segment count through the window (offscreen, "Download" clicked) and through the library
// alone with a progress callback that does nothing, each followed by the same join. Runs
// alternate, and the median of each is compared.
//
//   tessel_window_bench [MIB] [SEGMENTS] [RUNS]      defaults: 1024 8 3
//
// Last, it times one progress report in the window on its own.
//
// bench/window/run builds it without sanitizers and runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>

#include "CURLProgress.h"
#include "NginxServer.h"
#include "PartJoiner.h"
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SetMessageBoxHook({});
  if (!completed)
    throw std::runtime_error("the window's download failed");
  return seconds;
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

int main(int argc, char *argv[]) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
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

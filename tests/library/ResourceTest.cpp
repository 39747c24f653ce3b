// What a download leaves behind in the process, and the library's export table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>
#include <set>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count: under AddressSanitizer mallinfo2 does not see the heap.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "Recorder.h"
#include "RefusingPort.h"
#include "TempDir.h"
#include "TestServer.h"
#include "internal.h"

using namespace tessel::test;

namespace {

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(Resources, HundredDownloadsLeaveNoDescriptorAndNoGrowingHeap) {
  TestServer server;
  const std::string body = random_bytes(20000, 21);
  server.serve("/f", body);
  // HEAD answers with the length, every GET with 404.
  Reply not_found;
  not_found.status = 404;
  server.serve("/404", body, not_found);
  TempDir out;
  const auto dest = out.path() / "f";
  // A directory where part file 1 belongs: the call stops before creating any.
  TempDir blocked_dir;
  const auto blocked = blocked_dir.path() / "f";
  std::filesystem::create_directory(part_path(blocked, 1));
  const RefusingPort refusing;
  const std::string refused = refusing.url("/f");
  auto download = [&](int i) {
    server.clear_requests();
    // The caller joins and removes the part files after each download; a name left taken would
    // be refused.
    for (int k = 0; k < 6; ++k)
      std::filesystem::remove(part_path(dest, k));
    Recorder rec;
    const int n = 2 + i % 4;
    // Every tenth call leaves by an error path: a segment refused for good, a part file name
    // that is taken, a probe that cannot connect (after its retries).
    switch (i % 30) {
      case 9:
        ASSERT_EQ(rec.run(server.url("/404"), dest, n), 1);
        ASSERT_EQ(rec.codes(), std::vector<std::int32_t>{QN_ERR_HTTP_STATUS});
        return;
      case 19:
        ASSERT_EQ(rec.run(server.url("/f"), blocked, n), -1);
        ASSERT_EQ(rec.codes(), std::vector<std::int32_t>{QN_ERR_PART_EXISTS});
        return;
      case 29:
        ASSERT_EQ(rec.run(refused, dest, n), -1);
        ASSERT_EQ(rec.codes(), std::vector<std::int32_t>{QN_ERR_PROBE_FAILED});
        return;
      default:
        ASSERT_EQ(rec.run(server.url("/f"), dest, n), 1);
        ASSERT_TRUE(rec.errors.empty()) << rec.errors.front().text;
        ASSERT_TRUE(join_parts(dest, n) == body);
    }
  };
  // The warm-up passes every way out once, so that libcurl's one-time allocations are behind.
  for (int i = 0; i < 30; ++i)
    download(i);
  // Both counts are taken once the C export's lingering session has let go of its connections
  // and workers, and the server has closed its ends: otherwise a multi handle's wake-up pair or
  // a kept-alive connection is counted at one moment and not at the other.
  ASSERT_TRUE(qn::wait_until_c_export_released(std::chrono::seconds(10)));
  ASSERT_TRUE(server.wait_until_idle());
  server.clear_requests();
  const std::size_t descriptors = open_descriptors();
  const std::size_t heap = heap_in_use();
  for (int i = 30; i < 130; ++i)
    download(i);
  ASSERT_TRUE(qn::wait_until_c_export_released(std::chrono::seconds(10)));
  ASSERT_TRUE(server.wait_until_idle());
  server.clear_requests();
  EXPECT_EQ(open_descriptors(), descriptors);
  // The heap holds steady once warm; one small block lost per call would pass 4 KiB here.
  EXPECT_LT(heap_in_use(), heap + 4096) << "heap grew from " << heap << " to " << heap_in_use();
}

TEST(Resources, DownloadWorksWithMoreThan1024DescriptorsOpen) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200 && limit.rlim_max >= 1200) {
    limit.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 1200)
    GTEST_SKIP() << "the hard descriptor limit is below 1200";
  TestServer server;
  const std::string body = random_bytes(50000, 22);
  server.serve("/f", body);
  std::vector<int> held;
  while (open_descriptors() < 1100)
    held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  TempDir out;
  Recorder rec;
  const std::int32_t result = rec.run(server.url("/f"), out.path() / "f", 5);
  for (int fd : held)
    ::close(fd);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  EXPECT_TRUE(join_parts(out.path() / "f", 5) == body);
}

TEST(Export, TheSharedLibraryExportsOnlyItsCFunctions) {
  FILE *nm = ::popen("nm -D --defined-only " QNLIBCURL_SO, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string text(line);
    text.erase(text.find_last_not_of("\r\n") + 1);
    symbols.insert(text.substr(text.rfind(' ') + 1));
  }
  ASSERT_EQ(::pclose(nm), 0);
  EXPECT_EQ(symbols,
            (std::set<std::string>{"curl_qnGetHttpFile", "curl_qnStopHttpFile",
                                   "curl_qnStopHttpFileRequest", "curl_qnSetSharedSpeedLimit",
                                   "curl_qnReadMetalink", "curl_qnGetHttpFileEx"}));
}

}  // namespace

#include "Queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

std::vector<QueueState> States(const Queue &queue) {
  std::vector<QueueState> out;
  for (const QueueItem &i : queue.items())
    out.push_back(i.state);
  return out;
}

std::vector<std::uint64_t> Ids(const Queue &queue) {
  std::vector<std::uint64_t> out;
  for (const QueueItem &i : queue.items())
    out.push_back(i.id);
  return out;
}

using S = QueueState;

TEST(Queue, StartsQueuedRowsInOrderUpToTheLimit) {
  Queue queue;
  for (int n = 0; n < 5; ++n)
    queue.add("http://h/" + std::to_string(n), "/d/f" + std::to_string(n), 4);
  const std::vector<std::uint64_t> id = Ids(queue);

  EXPECT_EQ(queue.start_next(3), (std::vector<std::uint64_t>{id[0], id[1], id[2]}));
  EXPECT_TRUE(queue.start_next(3).empty()) << "three already run";

  // A pause, a completion and a failure each free a slot for the next in order.
  queue.set_state(id[1], S::Paused);
  EXPECT_EQ(queue.start_next(3), std::vector<std::uint64_t>{id[3]});
  queue.set_state(id[0], S::Complete);
  queue.set_state(id[2], S::Failed, "The server answered 404");
  EXPECT_EQ(queue.start_next(3), std::vector<std::uint64_t>{id[4]});
  EXPECT_EQ(queue.find(id[2])->reason, "The server answered 404");

  // Continuing and retrying queue the rows again, in the list's order.
  queue.set_state(id[2], S::Queued);
  queue.set_state(id[1], S::Queued);
  EXPECT_EQ(queue.find(id[2])->reason, "");
  EXPECT_EQ(queue.start_next(3), std::vector<std::uint64_t>{id[1]});
  EXPECT_EQ(queue.start_next(4), std::vector<std::uint64_t>{id[2]}) << "a higher limit";
  EXPECT_EQ(States(queue), (std::vector<S>{S::Complete, S::Downloading, S::Downloading,
                                            S::Downloading, S::Downloading}));

  EXPECT_EQ(queue.clear_completed(), 1);
  EXPECT_EQ(Ids(queue), (std::vector<std::uint64_t>{id[1], id[2], id[3], id[4]}));
  queue.remove(id[2]);
  EXPECT_EQ(Ids(queue), (std::vector<std::uint64_t>{id[1], id[3], id[4]}));
}

TEST(Queue, ADestinationAnotherRowHasGetsTheNextNumber) {
  Queue queue;
  for (int n = 0; n < 3; ++n)
    queue.add("http://h/f.iso", "/d/f.iso", 5);
  queue.add("http://h/g.iso", "/d/f.iso.1.iso", 5);
  std::vector<std::string> destinations;
  for (const QueueItem &i : queue.items())
    destinations.push_back(i.destination);
  EXPECT_EQ(destinations,
            (std::vector<std::string>{"/d/f.iso", "/d/f.iso.1", "/d/f.iso.2", "/d/f.iso.1.iso"}));
  // A row that went frees its name.
  queue.remove(queue.items()[1].id);
  EXPECT_EQ(queue.find(queue.add("http://h/f.iso", "/d/f.iso", 5))->destination, "/d/f.iso.1");
}

// A file on disk (a complete row's, or anyone's) is never replaced unasked, so the row takes the
// next free name at once, not only when its download ends; unless the user agreed to replace it.
TEST(Queue, AFileOnDiskGivesTheRowTheNextNameFromTheStart) {
  TempDir dir;
  const std::string file = (dir.path() / "f32M.bin").string();
  write_file(file, "done before");
  write_file(file + ".1", "someone's");
  Queue queue;
  EXPECT_EQ(queue.find(queue.add("http://h/f32M.bin", file, 5))->destination, file + ".2");
  EXPECT_EQ(queue.find(queue.add("http://h/f32M.bin", file, 5, {}, -1, true))->destination, file);
}

TEST(QueueList, EveryChangeIsOnDiskAndReadBackAsItWas) {
  TempDir dir;
  const std::string list = (dir.path() / "sub" / "downloads.list").string();
  Queue queue(list);
  const auto a = queue.add("http://h/a.iso", "/d/odd\tname\nwith\\escapes", 30);
  const auto b = queue.add("https://h/b?x=1#y", "/d/b", 1);
  const auto c = queue.add("http://h/c", "/d/c", 7);
  const auto d = queue.add("http://h/d", "/d/d", 2);
  queue.start_next(2);
  queue.set_progress(a, 123456789012, 5000);
  queue.set_state(c, S::Failed, "Segment 2: reset\tafter 1 MiB");
  queue.set_state(d, S::Paused);
  queue.set_state(b, S::Complete);

  for (RestartPolicy policy : {RestartPolicy::Continue, RestartPolicy::Pause}) {
    Queue again(list);
    EXPECT_EQ(again.load(policy), "");
    ASSERT_EQ(again.items().size(), 4u);
    const QueueItem &first = again.items()[0];
    EXPECT_EQ(first.url, "http://h/a.iso");
    EXPECT_EQ(first.destination, "/d/odd\tname\nwith\\escapes");
    EXPECT_EQ(first.threads, 30);
    EXPECT_EQ(first.size, 123456789012);
    EXPECT_EQ(first.received, 5000);
    EXPECT_EQ(again.items()[1].url, "https://h/b?x=1#y");
    EXPECT_EQ(again.items()[2].reason, "Segment 2: reset\tafter 1 MiB");
    // The one that was running comes back as the setting says; the others as they were.
    const S was_running = policy == RestartPolicy::Continue ? S::Queued : S::Paused;
    EXPECT_EQ(States(again), (std::vector<S>{was_running, S::Complete, S::Failed, S::Paused}));
  }
  EXPECT_EQ(file_names(dir.path() / "sub"), std::set<std::string>{"downloads.list"})
      << "no temporary file stays";

  queue.remove(a);
  Queue after_remove(list);
  after_remove.load(RestartPolicy::Continue);
  EXPECT_EQ(after_remove.items().size(), 3u);
}

TEST(QueueList, APasswordIsNeverSavedAndItsRowAsksForItAgain) {
  TempDir dir;
  const std::string list = (dir.path() / "downloads.list").string();
  {
    Queue queue(list);
    queue.add("http://ann:s3cret@h/private.iso", "/d/private.iso", 4);
    queue.add("http://bob@h/named.iso", "/d/named.iso", 4);
    queue.start_next(3);
  }
  const std::string saved = read_file(list);
  EXPECT_EQ(saved.find("s3cret"), std::string::npos) << saved;

  Queue queue(list);
  queue.load(RestartPolicy::Continue);
  const QueueItem &row = queue.items()[0];
  EXPECT_EQ(row.url, "http://ann@h/private.iso");
  EXPECT_EQ(row.state, S::Failed);
  EXPECT_EQ(row.reason, kNeedsPassword);
  EXPECT_FALSE(queue.set_state(row.id, S::Queued)) << "a retry cannot run it without the password";
  EXPECT_EQ(queue.start_next(3), std::vector<std::uint64_t>{queue.items()[1].id})
      << "a user name alone is no secret";

  // Given again with its password, the same row goes on (its files are there).
  const auto id = queue.add("http://ann:s3cret@h/private.iso", "/d/private.iso", 4);
  EXPECT_EQ(id, row.id);
  EXPECT_EQ(queue.items().size(), 2u);
  EXPECT_EQ(queue.find(id)->state, S::Queued);
  EXPECT_EQ(queue.find(id)->url, "http://ann:s3cret@h/private.iso");
  EXPECT_EQ(read_file(list).find("s3cret"), std::string::npos);
}

// A browser's cookies stay in memory with their row: the list keeps only that the row had
// them (in a version older programs refuse rather than take for damaged), the restored row
// waits for the page, and the browser handing the same download over again lets it go on.
TEST(QueueList, ABrowsersCookiesAreNeverSavedAndTheirRowAsksForThePageAgain) {
  TempDir dir;
  const std::string list = (dir.path() / "downloads.list").string();
  const std::vector<std::string> session = {"Cookie: session=s3cret", "Referer: http://h/page"};
  {
    Queue queue(list);
    const auto id = queue.add_from_page("http://h/report.pdf", "/d/report.pdf", 4, session);
    EXPECT_EQ(queue.find(id)->session, session);
    queue.add_from_page("http://h/public.iso", "/d/public.iso", 4, {"Referer: http://h/page"});
    queue.start_next(3);
  }
  const std::string saved = read_file(list);
  EXPECT_EQ(saved.find("s3cret"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Referer"), std::string::npos) << saved;
  EXPECT_EQ(saved.substr(0, 19), "tessel-downloads 3\n");

  Queue queue(list);
  ASSERT_EQ(queue.load(RestartPolicy::Continue), "");
  const QueueItem &row = queue.items()[0];
  EXPECT_EQ(row.state, S::Failed);
  EXPECT_EQ(row.reason, kNeedsPage);
  EXPECT_TRUE(row.session.empty());
  EXPECT_FALSE(queue.set_state(row.id, S::Queued)) << "a retry cannot run it without the cookies";
  EXPECT_EQ(queue.start_next(3), std::vector<std::uint64_t>{queue.items()[1].id})
      << "a referrer alone is no secret";

  const auto id = queue.add_from_page("http://h/report.pdf", "/d/report.pdf", 4, session);
  EXPECT_EQ(id, row.id);
  EXPECT_EQ(queue.items().size(), 2u);
  EXPECT_EQ(queue.find(id)->state, S::Queued);
  EXPECT_EQ(queue.find(id)->session, session);
  // Gone with the row's end; the list then has nothing to wait for.
  queue.set_state(id, S::Complete);
  EXPECT_TRUE(queue.find(id)->session.empty());
  EXPECT_EQ(read_file(list).substr(0, 19), "tessel-downloads 1\n");
}

// A row of a Metalink keeps its document and file index across a restart; the list is written in
// the older format for as long as no row needs the newer one, and an older list still loads.
TEST(QueueList, AMetalinkRowKeepsItsDocumentAndTheOlderFormatStaysReadable) {
  TempDir dir;
  const fs::path list = dir.path() / "downloads.list";
  Queue queue(list.string());
  queue.add("http://h/plain", "/d/plain", 2);
  EXPECT_EQ(read_file(list).substr(0, 19), "tessel-downloads 1\n");
  queue.add("http://m/a", "/d/a", 4, "/data/m\tx.meta4", 3);
  EXPECT_EQ(read_file(list).substr(0, 19), "tessel-downloads 2\n");

  Queue again(list.string());
  ASSERT_EQ(again.load(RestartPolicy::Continue), "");
  ASSERT_EQ(again.items().size(), 2u);
  EXPECT_EQ(again.items()[0].metalink, "");
  EXPECT_EQ(again.items()[0].metalink_file, -1);
  EXPECT_EQ(again.items()[1].metalink, "/data/m\tx.meta4");
  EXPECT_EQ(again.items()[1].metalink_file, 3);
  EXPECT_TRUE(again.uses_metalink("/data/m\tx.meta4"));
  again.remove(again.items()[1].id);
  EXPECT_FALSE(again.uses_metalink("/data/m\tx.meta4"));
  EXPECT_EQ(read_file(list).substr(0, 19), "tessel-downloads 1\n");
}

// A front end that serves remote clients names its rows: the names and what a client gave a
// row outlive the program, older lists get names when read, and a list without either stays in
// the older format.
TEST(QueueList, RowNamesAndWhatAClientGaveThemAreKept) {
  TempDir dir;
  const fs::path list = dir.path() / "downloads.list";
  {
    Queue older(list.string());
    older.add("http://h/old", "/d/old", 2);
  }
  EXPECT_EQ(read_file(list).substr(0, 19), "tessel-downloads 1\n");
  Queue queue(list.string());
  queue.name_rows();
  ASSERT_EQ(queue.load(RestartPolicy::Continue), "");
  queue.add("http://h/plain", "/d/plain", 2);
  const auto given = queue.add("http://h/given", "/d/given", 4);
  const auto secret = queue.add("http://h/secret", "/d/secret", 4);
  queue.set_remote(given, "{\"header\":[\"X-A:\\tb\"]}\n", false);
  queue.set_remote(secret, "{}", true);
  EXPECT_EQ(read_file(list).substr(0, 19), "tessel-downloads 4\n");
  std::set<std::uint64_t> gids;
  for (const QueueItem &i : queue.items()) {
    EXPECT_NE(i.gid, 0u);
    gids.insert(i.gid);
    EXPECT_EQ(queue.find_gid(i.gid), &i);
  }
  EXPECT_EQ(gids.size(), 4u);
  EXPECT_EQ(queue.find_gid(1), nullptr);

  Queue again(list.string());
  ASSERT_EQ(again.load(RestartPolicy::Continue), "");
  ASSERT_EQ(again.items().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(again.items()[i].gid, queue.items()[i].gid) << i;
    EXPECT_EQ(again.items()[i].remote, queue.items()[i].remote) << i;
  }
  EXPECT_TRUE(again.items()[3].needs_password) << "a secret left out is asked for again";
  EXPECT_EQ(again.items()[3].reason, kNeedsPassword);
  EXPECT_FALSE(again.items()[2].waits());
}

TEST(QueueList, AListThatCannotBeReadIsKeptAsideAndTheQueueStartsEmpty) {
  const std::string good_row = "queued\t5\t-1\t0\t-\thttp://h/f\t/d/f\t\n";
  const struct {
    const char *what;
    std::string text;
    const char *why;
  } cases[] = {
      {"another file", "some notes\n", "it is not a download list"},
      {"a newer version", "tessel-downloads 5\n" + good_row,
       "it comes from a newer version of tessel"},
      {"an unknown state", "tessel-downloads 1\n" + good_row + "sleeping\t5\t-1\t0\t-\tu\t/d\t\n",
       "line 3 is damaged"},
      {"a missing field", "tessel-downloads 1\nqueued\t5\t-1\t0\thttp://h/f\t/d/f\n",
       "line 2 is damaged"},
      {"a bad escape", "tessel-downloads 1\nqueued\t5\t-1\t0\t-\thttp://h/f\\q\t/d/f\t\n",
       "line 2 is damaged"},
      {"threads out of range", "tessel-downloads 1\nqueued\t31\t-1\t0\t-\thttp://h/f\t/d/f\t\n",
       "line 2 is damaged"},
      {"a cut last line", "tessel-downloads 1\n" + good_row.substr(0, 12), "line 2 is damaged"},
      {"binary bytes", std::string("\0\x01\xff\n", 4), "it is not a download list"},
      {"a version 2 row without its Metalink", "tessel-downloads 2\n" + good_row,
       "line 2 is damaged"},
      {"a browser row's flag before its version",
       "tessel-downloads 2\nqueued\t5\t-1\t0\tpage-left-out\thttp://h/f\t/d/f\t\t\t-1\n",
       "line 2 is damaged"},
      {"a Metalink without its file",
       "tessel-downloads 2\nqueued\t5\t-1\t0\t-\thttp://h/f\t/d/f\t\t/m.meta4\t-1\n",
       "line 2 is damaged"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path list = dir.path() / "downloads.list";
    write_file(list, c.text);
    write_file(dir.path() / "downloads.list.unreadable", "an earlier one");

    Queue queue(list.string());
    const std::string message = queue.load(RestartPolicy::Continue);

    const fs::path aside = dir.path() / "downloads.list.unreadable.1";
    EXPECT_EQ(message, "The download list " + list.string() + " could not be read (" + c.why +
                           "); it was kept as " + aside.string() + " and the list starts empty.");
    EXPECT_TRUE(queue.items().empty());
    EXPECT_EQ(read_file(aside), c.text);
    EXPECT_EQ(read_file(dir.path() / "downloads.list.unreadable"), "an earlier one");
    // The next change writes a list of our own again.
    queue.add("http://h/new", "/d/new", 3);
    Queue again(list.string());
    EXPECT_EQ(again.load(RestartPolicy::Continue), "");
    EXPECT_EQ(again.items().size(), 1u);
  }
}

TEST(QueueUrl, ThePasswordIsLeftOutAndNothingElse) {
  const struct {
    const char *url, *without;
  } cases[] = {
      {"http://u:p@h/f", "http://u@h/f"},
      {"https://u:p:q@h:8080/f?a=b@c", "https://u@h:8080/f?a=b@c"},
      {"http://u@h/f", "http://u@h/f"},
      {"http://h:80/f", "http://h:80/f"},
      {"http://h/f?user=a:b@c", "http://h/f?user=a:b@c"},
      {"http://:p@h/", "http://@h/"},
      {"not a url", "not a url"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(url_without_password(c.url), c.without) << c.url;
    EXPECT_EQ(url_has_password(c.url), std::string(c.url) != c.without) << c.url;
  }
}

TEST(QueueFiles, WhatAnUnfinishedDownloadKeepsBesideItsFile) {
  const std::vector<std::string> files = leftover_files("/d/f.iso", 2);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            (std::set<std::string>{"/d/f.iso.tessel", "/d/f.iso.tessel.tessel-state",
                                   "/d/f.iso.tessel.tessel-state-journal", "/d/f.iso.tessel0",
                                   "/d/f.iso.tessel1"}));
}

}  // namespace

// The window's list of downloads, driven as a user would (paste, drop, keys on the list, its
// settings) on the offscreen platform, against loopback servers and real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "Downloads.h"
#include "Files.h"
#include "ParametersPage.h"
#include "QueuePage.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"
#include "platform/Ticks.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

const QString kCompletion = "Download succesfully accomplished !!!\r\nZUVARUROVADUVARE";

class DownloadList : public testing::Test {
 protected:
  DownloadList() {
    // New rows go into the folder the destination box names.
    form().cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
  }

  TkvForm &form() { return window.form; }
  Downloads &downloads() { return form().downloads(); }
  QTreeWidget *list() { return form().queuePage()->list(); }

  std::vector<QueueState> States() {
    std::vector<QueueState> out;
    for (const QueueItem &i : downloads().queue().items())
      out.push_back(i.state);
    return out;
  }
  const QueueItem &Row(int n) { return downloads().queue().items().at(static_cast<std::size_t>(n)); }

  // Puts `text` on the clipboard and presses the paste keys in `where`.
  void Paste(QWidget *where, const QString &text) {
    QGuiApplication::clipboard()->setText(text);
    QTest::keySequence(where, QKeySequence::Paste);
  }

  // Selects row n of the list and presses key there.
  void KeyOnRow(int n, Qt::Key key) {
    list()->setCurrentItem(list()->topLevelItem(n));
    QTest::keyClick(list(), key);
  }

  bool WaitForState(int n, QueueState state) {
    return QTest::qWaitFor([&] { return Row(n).state == state; }, 60000);
  }

  TempDir dir;
  ShownWindow window;
  BoxRecorder boxes;
};

TEST_F(DownloadList, LinesPastedOrDroppedTogetherBecomeARowEachAndOtherLinesAreRefusedByName) {
  TestServer server;
  const std::string one = random_bytes(200000, 61), two = random_bytes(150001, 62);
  server.serve("/d/one.iso", one);
  server.serve("/d/two.iso", two);
  const QString links = QString::fromStdString(server.url("/d/one.iso") + "\n  ftp://h/x.iso \n\n" +
                                               server.url("/d/two.iso") + "\nsome words\n");
  enum How { kUrlBox, kList, kDrop };
  for (How how : {kUrlBox, kList, kDrop}) {
    SCOPED_TRACE(how);
    boxes.boxes.clear();
    if (how == kDrop) {
      QMimeData data;
      data.setText(links);
      const QPoint at = form().lv1->mapTo(&form(), form().lv1->rect().center());
      QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&form(), &enter);
      ASSERT_TRUE(enter.isAccepted());
      QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&form(), &drop);
    } else {
      Paste(how == kUrlBox ? static_cast<QWidget *>(form().cbb1->lineEdit()) : list(), links);
    }
    ASSERT_TRUE(WaitForDownloads(form()));

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Not added, not an http:// or https:// URL:\nftp://h/x.iso\nsome words");
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Warning);
    EXPECT_EQ(form().pgc2->currentWidget(), form().queuePage());
    ASSERT_EQ(downloads().queue().items().size(), 2u);
    EXPECT_EQ(read_file(dir.path() / "one.iso"), one);
    EXPECT_EQ(read_file(dir.path() / "two.iso"), two);
    EXPECT_EQ(States(), (std::vector<QueueState>{QueueState::Complete, QueueState::Complete}));
    EXPECT_EQ(list()->topLevelItem(1)->text(QueuePage::kName), "two.iso");
    EXPECT_EQ(list()->topLevelItem(1)->text(QueuePage::kState), "Complete");
    EXPECT_EQ(list()->topLevelItem(1)->text(QueuePage::kProgress), "100 %");
    EXPECT_EQ(form().cbb1->currentText(), "http://127.0.0.1:8642/tessel-demo-64M.bin")
        << "the URL box keeps its text";

    // Completed rows stay until cleared.
    QTest::mouseClick(form().queuePage()->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(downloads().queue().items().empty());
    EXPECT_EQ(list()->topLevelItemCount(), 0);
    EXPECT_EQ(read_file(dir.path() / "one.iso"), one) << "clearing leaves the files";
    fs::remove(dir.path() / "one.iso");
    fs::remove(dir.path() / "two.iso");
  }
}

// The ranges [first, last] asked for by GETs.
std::vector<std::pair<unsigned long long, unsigned long long>> Ranges(
    const std::vector<ReceivedRequest> &requests) {
  std::vector<std::pair<unsigned long long, unsigned long long>> out;
  for (const ReceivedRequest &r : requests) {
    unsigned long long first = 0, last = 0;
    if (r.method == "GET" && std::sscanf(r.range.c_str(), "bytes=%llu-%llu", &first, &last) == 2)
      out.emplace_back(first, last);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DownloadList, SpacePausesARunningDownloadAndContinuesItFromWhatItKept) {
  TestServer server;
  const std::string body = random_bytes(2000000, 63);
  Reply slow;
  slow.bytes_per_second = 150000;
  server.serve("/p.bin", body, slow);
  Paste(list(), QString::fromStdString(server.url("/p.bin")));
  ASSERT_EQ(downloads().queue().items().size(), 1u);
  // The first has kept something of itself (its state counts what is on disk every 2 s).
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const DownloadJob *job = downloads().job(Row(0).id);
        return job && job->figures().received > 700000;
      },
      60000));

  // The figures are redrawn while a download runs, and an idle window sets no timer at all.
  const auto *repaint = form().findChild<QTimer *>("repaintTimer");
  ASSERT_NE(repaint, nullptr);
  EXPECT_TRUE(repaint->isActive());

  KeyOnRow(0, Qt::Key_Space);
  EXPECT_EQ(Row(0).state, QueueState::Paused);
  EXPECT_EQ(list()->topLevelItem(0)->text(QueuePage::kState), "Paused");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !downloads().job(Row(0).id); }, 10000));
  EXPECT_FALSE(repaint->isActive()) << "an idle window wakes ten times a second";
  EXPECT_EQ(Row(0).state, QueueState::Paused);
  EXPECT_TRUE(fs::exists(dir.path() / "p.bin.tessel.tessel-state"));
  EXPECT_FALSE(fs::exists(dir.path() / "p.bin"));
  EXPECT_TRUE(boxes.boxes.empty()) << "a pause is no failure";
  ASSERT_TRUE(server.wait_until_idle());
  server.serve("/p.bin", body);  // at full speed now
  server.clear_requests();

  KeyOnRow(0, Qt::Key_Space);
  EXPECT_TRUE(repaint->isActive());
  ASSERT_TRUE(WaitForDownloads(form()));

  EXPECT_FALSE(repaint->isActive());
  EXPECT_EQ(read_file(dir.path() / "p.bin"), body);
  EXPECT_EQ(States(), std::vector<QueueState>{QueueState::Complete});
  const auto ranges = Ranges(server.requests());
  unsigned long long asked = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    asked += ranges[k].second + 1 - ranges[k].first;
    if (k > 0) {
      EXPECT_GT(ranges[k].first, ranges[k - 1].second) << "a byte was asked for twice";
    }
  }
  EXPECT_GT(asked, 0u);
  EXPECT_LT(asked, body.size()) << "the pause lost what had arrived";
}

TEST_F(DownloadList, DeleteRemovesARowAndItsFilesOnlyWhenTheUserSaysSo) {
  TestServer server;
  const std::string body = random_bytes(1500000, 64);
  Reply slow;
  slow.bytes_per_second = 100000;
  server.serve("/slow.bin", body, slow);
  server.serve("/done.bin", body);
  const struct {
    const char *path;
    bool running;
    bool deleteFiles;
  } cases[] = {{"/slow.bin", true, false},
               {"/slow.bin", true, true},
               {"/done.bin", false, false},
               {"/done.bin", false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.deleteFiles ? ", deleting" : ", keeping"));
    Paste(list(), QString::fromStdString(server.url(c.path)));
    const std::string name = std::string(c.path).substr(1);
    if (c.running) {
      // Some bytes have arrived: a stop keeps them.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            const DownloadJob *job = downloads().job(Row(0).id);
            return job && job->figures().received > 200000;
          },
          60000));
    } else {
      ASSERT_TRUE(WaitForDownloads(form()));
    }
    boxes.boxes.clear();
    // The first question (remove?) is answered Yes, the second (the files too?) as the case says.
    int questions = 0;
    boxes.onBox = [&] { boxes.answer = ++questions == 1 || c.deleteFiles ? IDYES : IDNO; };

    KeyOnRow(0, Qt::Key_Delete);

    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].text, QString::fromStdString("Remove \"" + name + "\" from the list?"));
    EXPECT_TRUE(boxes.boxes[1].text.startsWith(c.running ? "Delete what has arrived of"
                                                          : "Delete the file"));
    EXPECT_TRUE(downloads().queue().items().empty());
    EXPECT_FALSE(form().Downloading());
    const std::set<std::string> left = file_names(dir.path());
    if (c.deleteFiles) {
      EXPECT_TRUE(left.empty()) << *left.begin();
    } else if (c.running) {
      EXPECT_TRUE(left.count(name + ".tessel.tessel-state")) << "what arrived is kept";
    } else {
      EXPECT_EQ(left, std::set<std::string>{name});
    }
    boxes.onBox = nullptr;
    ASSERT_TRUE(server.wait_until_idle());
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
  }
}

// A row refused for a name taken by a file that is no download's: deleting the row's files
// leaves that file alone.
TEST_F(DownloadList, DeletingTheFilesOfARefusedRowLeavesFilesThatAreNotItsOwn) {
  TestServer server;
  server.serve("/taken.bin", random_bytes(300000, 65));
  write_file(dir.path() / "taken.bin.tessel0", "mine");
  Paste(list(), QString::fromStdString(server.url("/taken.bin")));
  ASSERT_TRUE(WaitForDownloads(form()));
  ASSERT_EQ(Row(0).state, QueueState::Failed);
  boxes.boxes.clear();
  boxes.onBox = [&] { boxes.answer = IDYES; };

  KeyOnRow(0, Qt::Key_Delete);

  EXPECT_TRUE(downloads().queue().items().empty());
  EXPECT_EQ(read_file(dir.path() / "taken.bin.tessel0"), "mine");
  boxes.onBox = nullptr;
}

// A row paused with what it kept, and then tessel-get run for the same file and stopped: its
// work file and state sit beside the row's files. Deleting the row's files deletes its own, and
// leaves tessel-get's download for tessel-get to continue.
TEST_F(DownloadList, DeletingARowsFilesLeavesTesselGetsDownloadOfTheSameFile) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 100000;
  server.serve("/both.bin", random_bytes(1500000, 66), slow);
  Paste(list(), QString::fromStdString(server.url("/both.bin")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const DownloadJob *job = downloads().job(Row(0).id);
        return job && job->figures().received > 100000;
      },
      60000));
  KeyOnRow(0, Qt::Key_Space);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !downloads().job(Row(0).id); }, 30000));
  ASSERT_TRUE(fs::exists(dir.path() / "both.bin.tessel.tessel-state"));
  write_file(dir.path() / "both.bin.tessel", "tessel-get's bytes");
  write_file(dir.path() / "both.bin.tessel-state", "tessel-get's state");
  boxes.boxes.clear();
  boxes.onBox = [&] { boxes.answer = IDYES; };

  KeyOnRow(0, Qt::Key_Delete);

  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_TRUE(downloads().queue().items().empty());
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"both.bin.tessel", "both.bin.tessel-state"}));
  EXPECT_EQ(read_file(dir.path() / "both.bin.tessel"), "tessel-get's bytes");
  EXPECT_EQ(read_file(dir.path() / "both.bin.tessel-state"), "tessel-get's state");
  boxes.onBox = nullptr;
}

// A row's Speed is what arrived of it over the last second, on the window's clock, and its time
// left follows from that; nothing while nothing arrives. (The segments' own figures, which the
// list added up, ran to twice what three downloads under one shared limit received.) The
// server sends a first part, then a second one when the test says, then holds.
TEST_F(DownloadList, ARowsSpeedIsWhatArrivesOfIt) {
  constexpr std::size_t kPart = 100000;
  const std::string body = random_bytes(2000000, 67);
  std::atomic<bool> second{false};
  Reply held;
  held.raw = [&](RawConnection &c) {
    unsigned long long first = 0;
    std::sscanf(c.request().range.c_str(), "bytes=%llu-", &first);
    c.set_status(206);
    if (!c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                "\r\nContent-Length: " + std::to_string(body.size() - first) + "\r\n\r\n") ||
        !c.send(body.substr(first, kPart)))
      return;
    for (int waited = 0; !second.load() && waited < 3000; ++waited)
      if (!c.pause(std::chrono::milliseconds(20)))
        return;
    if (c.send(body.substr(first + kPart, kPart)))
      c.pause(std::chrono::seconds(60));
  };
  TestServer server;
  server.serve("/held.bin", body, held);
  const std::uint64_t id = downloads().add(QString::fromStdString(server.url("/held.bin")),
                                           QString::fromStdString((dir.path() / "held.bin").string()),
                                           1);
  auto received = [&] {
    const DownloadJob *job = downloads().job(id);
    return job ? job->figures().received : -1;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return received() == kPart; }, 30000)) << received();
  QueuePage *page = form().queuePage();
  QTreeWidgetItem *row = page->rowOf(id);
  ASSERT_NE(row, nullptr);
  SetTickCountForTesting(10000);
  page->refresh();
  SetTickCountForTesting(11000);
  second = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return received() == 2 * kPart; }, 30000)) << received();

  page->refresh();
  EXPECT_EQ(row->text(QueuePage::kSpeed).toStdString(), "97.7 KB/s");
  EXPECT_EQ(row->text(QueuePage::kLeft).toStdString(), "0:18");  // 1.8 MB at 100000 bytes a second

  SetTickCountForTesting(12000);
  page->refresh();
  EXPECT_EQ(row->text(QueuePage::kSpeed).toStdString(), "");
  EXPECT_EQ(row->text(QueuePage::kLeft).toStdString(), "");
  SetTickCountForTesting(std::nullopt);
}

TEST_F(DownloadList, NoMoreRunAtOnceThanTheSettingAllowsAndTheRestWaitInOrder) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 300000;
  QString links;
  for (int n = 0; n < 5; ++n) {
    server.serve("/f" + std::to_string(n), random_bytes(400000, 70 + n), slow);
    links += QString::fromStdString(server.url("/f" + std::to_string(n))) + "\n";
  }
  form().queuePage()->atOnceBox()->setValue(2);
  int most = 0;
  bool inOrder = true;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const std::vector<QueueState> states = States();
    most = std::max(most, static_cast<int>(std::count(states.begin(), states.end(),
                                                      QueueState::Downloading)));
    // No row runs or ends while one above it still waits.
    const auto firstQueued = std::find(states.begin(), states.end(), QueueState::Queued);
    inOrder = inOrder && std::all_of(firstQueued, states.end(), [](QueueState s) {
                return s == QueueState::Queued;
              });
  });
  watch.start(10);

  Paste(list(), links);
  ASSERT_TRUE(WaitForDownloads(form()));

  EXPECT_EQ(most, 2);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(States(), std::vector<QueueState>(5, QueueState::Complete));
  for (int n = 0; n < 5; ++n)
    EXPECT_EQ(read_file(dir.path() / ("f" + std::to_string(n))), random_bytes(400000, 70 + n));
}

TEST_F(DownloadList, TheSettingsComeBackInTheNextRun) {
  IsolatedSettings settings;
  {
    ShownWindow first(&settings);
    QueuePage *page = first.form.queuePage();
    EXPECT_EQ(page->atOnceBox()->value(), 3) << "three at once on a first run";
    EXPECT_EQ(page->limitBox()->value(), 0);
    QComboBox *restart = first.form.parameters()->restartBox();
    EXPECT_EQ(restart->currentIndex(), 0) << "continuing after a restart";
    page->atOnceBox()->setValue(5);
    page->limitBox()->setValue(800);
    restart->setCurrentIndex(1);
    EXPECT_EQ(first.form.downloads().speedLimit(), 800 * 1024);
    EXPECT_EQ(first.form.downloads().restartPolicy(), RestartPolicy::Pause);
  }
  ShownWindow next(&settings);
  EXPECT_EQ(next.form.queuePage()->atOnceBox()->value(), 5);
  EXPECT_EQ(next.form.queuePage()->limitBox()->value(), 800);
  EXPECT_EQ(next.form.downloads().maxRunning(), 5);
  EXPECT_EQ(next.form.downloads().restartPolicy(), RestartPolicy::Pause);
  EXPECT_EQ(next.form.parameters()->restartBox()->currentIndex(), 1);
  next.form.queuePage()->limitBox()->setValue(0);  // the process-wide limit goes again
}

// Enter ends what was typed in the list's boxes, and on a row it is no command: it does not
// press the form's Download, which would start (or ask to replace) whatever the URL box holds.
TEST_F(DownloadList, EnterOnTheListPageLeavesTheFormsDownloadAlone) {
  TestServer server;
  server.serve("/in-the-box.bin", random_bytes(1000, 63));
  downloads().add(QString::fromStdString(server.url("/in-the-box.bin")),
                  QString::fromStdString((dir.path() / "listed.bin").string()), 1);
  ASSERT_TRUE(WaitForDownloads(form()));
  form().cbb1->setEditText(QString::fromStdString(server.url("/in-the-box.bin")));
  form().cbb2->setEditText(QString::fromStdString((dir.path() / "listed.bin").string()));
  form().pgc2->setCurrentWidget(form().queuePage());
  QueuePage *page = form().queuePage();
  list()->setCurrentItem(list()->topLevelItem(0));
  for (QWidget *where : std::initializer_list<QWidget *>{page->limitBox(), page->atOnceBox(),
                                                        page->filterBox(), list()}) {
    SCOPED_TRACE(where->objectName().toStdString());
    boxes.answer = IDYES;
    where->setFocus();
    if (where == page->limitBox()) {
      page->limitBox()->selectAll();
      QTest::keyClicks(where, "300");
    }
    QTest::keyClick(where, Qt::Key_Return);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(downloads().queue().items().size(), 1u);
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"listed.bin"});
    boxes.boxes.clear();
  }
  EXPECT_EQ(downloads().speedLimit(), 300 * 1024);
  page->limitBox()->setValue(0);  // the process-wide limit goes again
  // On one of the page's buttons, Enter presses that button.
  page->clearButton()->setFocus();
  QTest::keyClick(page->clearButton(), Qt::Key_Return);
  EXPECT_TRUE(downloads().queue().items().empty());
  EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
}

TEST_F(DownloadList, ARestoredRowThatNeedsItsPasswordSaysSoAndDoesNotRun) {
  IsolatedSettings settings;
  {
    Queue saved((fs::path(settings.folder().toStdString()) / "tessel" / "downloads.list").string());
    saved.add("http://ann:s3cret@127.0.0.1:9/private.iso", (dir.path() / "private.iso").string(), 4);
    saved.start_next(3);
  }
  ShownWindow shown(&settings);
  Downloads &restored = shown.form.downloads();
  ASSERT_EQ(restored.queue().items().size(), 1u);
  const QueueItem &row = restored.queue().items()[0];
  EXPECT_EQ(row.state, QueueState::Failed);
  EXPECT_EQ(row.url, "http://ann@127.0.0.1:9/private.iso");
  EXPECT_FALSE(shown.form.Downloading());
  QTreeWidget *rows = shown.form.queuePage()->list();
  EXPECT_EQ(rows->topLevelItem(0)->text(QueuePage::kState),
            QString("Failed: ") + kNeedsPassword);
  shown.form.queuePage()->retry(row.id);
  EXPECT_EQ(row.state, QueueState::Failed);
  EXPECT_FALSE(shown.form.Downloading());
}

// A killed window's running rows come back with the size their run saved and the bytes their
// part files hold, not with the figures they started with.
TEST_F(DownloadList, ARowWhoseWindowWasKilledShowsWhatItsPartsHold) {
  IsolatedSettings settings;
  QSettings(QStringLiteral("tessel"), QStringLiteral("tessel"))
      .setValue(QStringLiteral("downloads/afterRestart"), QStringLiteral("pause"));
  const fs::path dest = dir.path() / "killed.iso";
  {
    Queue saved((fs::path(settings.folder().toStdString()) / "tessel" / "downloads.list").string());
    const std::uint64_t id = saved.add("http://127.0.0.1:9/killed.iso", dest.string(), 3);
    saved.start_next(3);
    saved.set_size(id, 1'000'000);
  }
  write_file(dest.string() + ".tessel0", std::string(150'000, 'a'));
  write_file(dest.string() + ".tessel1", std::string(100'000, 'b'));
  ShownWindow shown(&settings);
  ASSERT_EQ(shown.form.downloads().queue().items().size(), 1u);
  EXPECT_EQ(shown.form.downloads().queue().items()[0].state, QueueState::Paused);
  QTreeWidgetItem *row = shown.form.queuePage()->list()->topLevelItem(0);
  EXPECT_EQ(row->text(QueuePage::kSize), Bytes(1'000'000));
  EXPECT_EQ(row->text(QueuePage::kProgress), "25.0 %");
}

TEST_F(DownloadList, AnUnreadableListIsNamedInABoxAndTheListStartsEmpty) {
  IsolatedSettings settings;
  const fs::path list = fs::path(settings.folder().toStdString()) / "tessel" / "downloads.list";
  fs::create_directories(list.parent_path());
  write_file(list, "tessel-downloads 1\nqueued\tmany\n");
  BoxRecorder recorder;
  ShownWindow shown(&settings);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.boxes.empty(); }, 5000));
  EXPECT_EQ(recorder.boxes[0].text.toStdString(),
            "The download list " + list.string() + " could not be read (line 2 is damaged); it " +
                "was kept as " + list.string() + ".unreadable and the list starts empty.");
  EXPECT_EQ(recorder.boxes[0].icon, MessageIcon::Warning);
  EXPECT_TRUE(shown.form.downloads().queue().items().empty());
  EXPECT_EQ(read_file(list.string() + ".unreadable"), "tessel-downloads 1\nqueued\tmany\n");
}

TEST_F(DownloadList, TheMemoShowsTheSelectedDownloadsMessagesWithTheirTime) {
  TestServer server;
  Reply busyOnce;
  busyOnce.close_after = 1000;
  busyOnce.fail_first = 1;
  busyOnce.min_from = 1;
  server.serve("/retried.bin", random_bytes(300000, 65), busyOnce);
  server.serve("/plain.bin", random_bytes(1000, 66));
  Paste(list(), QString::fromStdString(server.url("/retried.bin") + "\n" + server.url("/plain.bin")));
  ASSERT_TRUE(WaitForDownloads(form()));

  form().queuePage()->select(Row(0).id);
  const QString retried = form().mmo1->toPlainText();
  form().queuePage()->select(Row(1).id);
  const QString plain = form().mmo1->toPlainText();

  const QRegularExpression timed("^\\d\\d:\\d\\d:\\d\\d ");
  for (const QString &memo : {retried, plain}) {
    ASSERT_FALSE(memo.isEmpty());
    for (const QString &line : memo.split('\n'))
      EXPECT_TRUE(timed.match(line).hasMatch()) << line.toStdString();
  }
  EXPECT_TRUE(retried.contains("cut short after 1000 bytes; retrying")) << retried.toStdString();
  EXPECT_FALSE(plain.contains("retrying")) << plain.toStdString();
  EXPECT_TRUE(plain.endsWith("END. Download succesfully finished !")) << plain.toStdString();
}

TEST_F(DownloadList, TheStatusBarIsAsHighAsItsTextAndSaysWhatTheListDoes) {
  QStatusBar *bar = form().statusBar();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_GE(bar->height(), bar->fontMetrics().height() + 4);
  EXPECT_LE(bar->geometry().bottom(), form().height() - 1);
  EXPECT_GE(bar->geometry().top(), form().pgc1->geometry().bottom());
  const QLabel *summary = bar->findChild<QLabel *>();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->text(), "No downloads in the list");

  TestServer server;
  server.serve("/s.bin", random_bytes(1000, 67));
  Paste(list(), QString::fromStdString(server.url("/s.bin")));
  ASSERT_TRUE(WaitForDownloads(form()));
  EXPECT_EQ(summary->text(), "Downloads: 1 complete");
  EXPECT_GE(summary->geometry().top(), 0);
  EXPECT_LE(summary->geometry().bottom(), bar->height());
}

}  // namespace

// Whole downloads from the window, driven as a user would: type the URL, the destination and
// the count, click "Download". Real loopback servers, real files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QCryptographicHash>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "CURLProgress.h"
#include "ChildProcess.h"
#include "Files.h"
#include "NginxServer.h"
#include "RefusingPort.h"
#include "TempDir.h"
#include "TestServer.h"
#include "Downloads.h"
#include "WindowTesting.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

const QString kCompletion = "Download succesfully accomplished !!!\r\nZUVARUROVADUVARE";
const QString kContinueLine =
    "\nWhat has arrived is kept: press Download to continue the download.";

// Beside a destination, the library's part files and state are named after the work file.
constexpr char kWorkSuffix[] = ".tessel";
constexpr char kStateSuffix[] = ".tessel.tessel-state";

// The files a download into `name` keeps for the next Download to continue from.
std::set<std::string> KeptFiles(const std::string &name, int count) {
  std::set<std::string> files = {name + kStateSuffix};
  for (int i = 0; i < count; ++i)
    files.insert(name + kWorkSuffix + std::to_string(i));
  return files;
}

// The bytes of a file of `size` bytes that the GETs asked for, by their ranges.
std::uint64_t BytesAskedFor(const std::vector<ReceivedRequest> &requests, std::uint64_t size) {
  std::uint64_t bytes = 0;
  for (const ReceivedRequest &r : requests) {
    unsigned long long first = 0, last = 0;
    if (r.method == "GET" && std::sscanf(r.range.c_str(), "bytes=%llu-%llu", &first, &last) == 2)
      bytes += std::min<std::uint64_t>(last, size - 1) + 1 - first;
  }
  return bytes;
}

void TypeInto(QLineEdit *edit, const std::string &text) {
  edit->clear();
  QTest::keyClicks(edit, QString::fromStdString(text));
}

class Download : public testing::Test {
 protected:
  // Types the three inputs; the destination is a file of the test's own directory.
  void Fill(const std::string &url, const std::string &count,
            const std::string &name = "file.bin") {
    TypeInto(form().cbb1->lineEdit(), url);
    dest = dir.path() / name;
    TypeInto(form().cbb2->lineEdit(), dest.string());
    TypeInto(form().edt1, count);
  }

  // Clicks "Download" and waits for the download to end.
  void Click() {
    QTest::mouseClick(form().btnDw, Qt::LeftButton);
    ASSERT_TRUE(WaitForDownloads(form()));
  }
  // Empties the window's list, so that the next case starts as on a first run.
  void ClearList() {
    while (!form().downloads().queue().items().empty())
      form().downloads().remove(form().downloads().queue().items().front().id, false);
  }

  void ExpectCompletedDownload(const std::string &body, int count) {
    EXPECT_EQ(read_file(dest), body);
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{dest.filename()})
        << "part files or a temporary file were left";
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, kCompletion);
    EXPECT_EQ(boxes.boxes[0].caption, "Libcurl based downloader");
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Information);
    EXPECT_FALSE(form().CP->IsBuilt());
    // The overall bar stays full, as the row is complete.
    EXPECT_GT(form().pb1->maximum(), 0);
    EXPECT_EQ(form().pb1->value(), form().pb1->maximum());
    ASSERT_EQ(form().lv1->topLevelItemCount(), count);
    for (int row = 0; row < count; ++row) {
      QTreeWidgetItem *item = form().lv1->topLevelItem(row);
      EXPECT_EQ(item->text(0), QString::number(row + 1));
      EXPECT_NE(item->text(1), "Waiting ...");
      EXPECT_EQ(item->text(2), "100") << "row " << row;
    }
    EXPECT_TRUE(form().btnDw->isEnabled());
    EXPECT_TRUE(form().edt1->isEnabled());
  }

  TkvForm &form() { return window.form; }

  TempDir dir;
  fs::path dest;
  ShownWindow window;
  BoxRecorder boxes;
};

TEST_F(Download, FromTheTestServer) {
  TestServer server;
  const std::string body = random_bytes(1024 * 1024 + 123, 7);
  server.serve("/pkg/file.bin", body);
  Fill(server.url("/pkg/file.bin"), "4");
  EXPECT_EQ(form().cbb2->currentText().toStdString(), dest.string());

  Click();

  ExpectCompletedDownload(body, 4);
  // The URL's own port: the library was told to keep it.
  EXPECT_EQ(form().DownloadRequest.port, 0);
  EXPECT_EQ(form().DownloadRequest.segmentCount, 4);
  const auto requests = server.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const ReceivedRequest &r) { return r.method == "GET"; }),
            4);
}

TEST_F(Download, FromNginx) {
  TempDir www;
  const std::string body = random_bytes(3 * 1024 * 1024 + 5, 11);
  write_file(www.path() / "big.iso", body);
  NginxServer nginx(www.path());
  Fill(nginx.url("/big.iso"), "8", "big.iso");

  Click();

  ExpectCompletedDownload(body, 8);
}

// An empty file is complete like any other: saved, its box shown, the overall bar full. Served
// by nginx, and by a server that refuses every range of it with a bare 416.
TEST_F(Download, AnEmptyFileEndsWithTheBarFull) {
  TempDir www;
  write_file(www.path() / "empty.bin", "");
  NginxServer nginx(www.path());
  TestServer server;
  Reply bare;
  bare.bare_416 = true;
  server.serve("/empty.bin", "", bare);
  for (const std::string &url : {nginx.url("/empty.bin"), server.url("/empty.bin")}) {
    SCOPED_TRACE(url);
    ClearList();
    boxes.boxes.clear();
    Fill(url, "4", "empty.bin");

    Click();

    ASSERT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"empty.bin"});
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, kCompletion);
    EXPECT_GT(form().pb1->maximum(), 0);
    EXPECT_EQ(form().pb1->value(), form().pb1->maximum());
    fs::remove(dest);
  }
}

TEST_F(Download, ASecondDownloadRebuildsTheListForItsCount) {
  TestServer server;
  const std::string body = random_bytes(300000, 3);
  server.serve("/a.bin", body);
  Fill(server.url("/a.bin"), "6", "a.bin");
  Click();
  ASSERT_EQ(form().lv1->topLevelItemCount(), 6);

  fs::remove(dest);
  boxes.boxes.clear();
  Fill(server.url("/a.bin"), "2", "a.bin");
  Click();

  ExpectCompletedDownload(body, 2);
}

struct FailingServer {
  const char *what;
  Reply reply;
  bool served;       // false: the URL names no file the server has
  bool refused;      // true: nothing listens on the URL's port
  bool writesParts;  // whether the library gets as far as creating part files
};

TEST_F(Download, AFailureShowsOneErrorBoxAndChangesNoFile) {
  Reply wrongRange;
  wrongRange.content_range = "bytes 0-99/100";
  Reply closesEarly;
  closesEarly.close_after = 1000;
  const FailingServer cases[] = {
      {"404", {}, false, false, false},
      {"refused connection", {}, true, true, false},
      {"wrong Content-Range", wrongRange, true, false, true},
      {"connection closed early", closesEarly, true, false, true},
  };
  for (const FailingServer &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir caseDir;
    TestServer server;
    const std::string body = random_bytes(200000, 5);
    if (c.served)
      server.serve("/f.bin", body, c.reply);
    const RefusingPort refusing;
    const std::string url = c.refused ? refusing.url("/f.bin") : server.url("/f.bin");
    Fill(url, "3", "f.bin");
    write_file(dest, "keep me");
    // A file of a part file's name, where this download fails before any part file, must
    // survive it. (Where it gets as far as the part files, such a file would be refused.)
    if (!c.writesParts)
      write_file(dest.string() + "0", "not a part of this download");
    boxes.boxes.clear();
    boxes.answer = IDYES;  // replace the existing file

    Click();

    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Question);
    const ShownBox &box = boxes.boxes[1];
    EXPECT_EQ(box.icon, MessageIcon::Error);
    EXPECT_EQ(box.caption, "orvane- Tessel");
    EXPECT_TRUE(box.text.startsWith("The download failed:\n")) << box.text.toStdString();
    // Where the transfers ran, the library may keep what arrived for the next Download.
    const bool kept = fs::exists(dest.string() + kStateSuffix);
    if (!c.writesParts) {
      EXPECT_FALSE(kept);
    }
    EXPECT_TRUE(box.text.endsWith(QString::fromStdString(dest.string() + " was not changed.") +
                                  (kept ? kContinueLine : QString())))
        << box.text.toStdString();
    EXPECT_EQ(read_file(dest), "keep me");
    std::set<std::string> expected = {"f.bin"};
    if (!c.writesParts)
      expected.insert("f.bin0");
    if (kept)
      expected.merge(KeptFiles("f.bin", 3));
    EXPECT_EQ(file_names(dir.path()), expected);
    EXPECT_TRUE(form().btnDw->isEnabled());
    ClearList();
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
  }
}

TEST_F(Download, IntoAFolderUnderTheUrlsName) {
  TestServer server;
  const std::string body = random_bytes(100000, 4);
  server.serve("/pkg/setup.exe", body);
  Fill(server.url("/pkg/setup.exe"), "3");
  TypeInto(form().cbb2->lineEdit(), dir.path().string());
  dest = dir.path() / "setup.exe";

  Click();

  ExpectCompletedDownload(body, 3);
  EXPECT_EQ(form().cbb2->currentText().toStdString(), dest.string());
}

TEST_F(Download, AnExistingFileIsReplacedOnlyWhenTheUserSaysSo) {
  TestServer server;
  const std::string body = random_bytes(50000, 8);
  server.serve("/f.bin", body);
  Fill(server.url("/f.bin"), "2", "f.bin");
  write_file(dest, "keep me");

  Click();  // the question is answered No

  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Question);
  EXPECT_EQ(boxes.boxes[0].text.toStdString(),
            "\"" + dest.string() + "\" already exists.\nReplace it with the download?");
  EXPECT_EQ(read_file(dest), "keep me");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(form().lv1->topLevelItemCount(), 0);

  boxes.boxes.clear();
  boxes.answer = IDYES;
  Click();

  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Question);
  boxes.boxes.erase(boxes.boxes.begin());
  ExpectCompletedDownload(body, 2);
}

TEST_F(Download, ADestinationThatCannotBeWrittenIsRefusedBeforeAnyRequest) {
  TestServer server;
  server.serve("/f.bin", random_bytes(1000, 1));
  const std::string missing = (dir.path() / "missing" / "f.bin").string();
  const std::string cases[][2] = {
      {missing, "Cannot save the download as \"" + missing + "\": the folder \"" +
                    (dir.path() / "missing").string() + "\" does not exist."},
      {"/sys/f.bin",
       "Cannot save the download as \"/sys/f.bin\": the folder \"/sys\" cannot be written: "
       "Permission denied."},
  };
  for (const auto &[text, message] : cases) {
    Fill(server.url("/f.bin"), "3");
    TypeInto(form().cbb2->lineEdit(), text);
    boxes.boxes.clear();
    Click();
    ASSERT_EQ(boxes.boxes.size(), 1u) << text;
    EXPECT_EQ(boxes.boxes[0].text.toStdString(), message);
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(file_names(dir.path()).empty());
    EXPECT_EQ(form().lv1->topLevelItemCount(), 0);
    EXPECT_TRUE(form().btnDw->isEnabled());
  }
}

TEST_F(Download, ACountOutside1To30IsRefusedBeforeAnythingChanges) {
  struct Case {
    const char *count, *message;
  };
  const Case cases[] = {
      {"0", "The number of threads must be between 1 and 30, not 0."},
      {"31", "The number of threads must be between 1 and 30, not 31."},
      {"-2", "The number of threads must be between 1 and 30, not -2."},
      {"abc", "'abc' is not a valid integer value."},
      {"", "'' is not a valid integer value."},
  };
  TestServer server;
  server.serve("/f.bin", random_bytes(1000, 1));
  for (const Case &c : cases) {
    Fill(server.url("/f.bin"), c.count);
    boxes.boxes.clear();
    Click();
    ASSERT_EQ(boxes.boxes.size(), 1u) << c.count;
    EXPECT_EQ(boxes.boxes[0].text, c.message);
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
    EXPECT_EQ(form().lv1->topLevelItemCount(), 0);
    EXPECT_FALSE(form().CP->IsBuilt());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(file_names(dir.path()).empty());
  }
}

// The completion box waits for no one: it is not modal, the form goes on taking the next URL,
// and its OK closes it.
TEST(CompletionBox, TheWindowGoesOnWhileItIsOpen) {
  // The real box, for as long as the test runs.
  struct RealBoxes {
    MessageBoxHook saved = SetMessageBoxHook({});
    ~RealBoxes() { SetMessageBoxHook(saved); }
  } real;
  TestServer server;
  server.serve("/f.bin", random_bytes(20000, 9));
  TempDir dir;
  ShownWindow window;
  TypeInto(window.form.cbb1->lineEdit(), server.url("/f.bin"));
  TypeInto(window.form.cbb2->lineEdit(), (dir.path() / "f.bin").string());
  QTest::mouseClick(window.form.btnDw, Qt::LeftButton);
  ASSERT_TRUE(WaitForDownloads(window.form));
  auto shownBox = [] {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
        return box;
    return static_cast<QMessageBox *>(nullptr);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return shownBox() != nullptr; }, 10000));
  QMessageBox *box = shownBox();
  EXPECT_EQ(box->text(), kCompletion);
  EXPECT_EQ(box->windowTitle(), "Libcurl based downloader");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  TypeInto(window.form.cbb1->lineEdit(), server.url("/next.bin"));
  EXPECT_EQ(window.form.cbb2->currentText().toStdString(), (dir.path() / "next.bin").string());

  box->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return shownBox() == nullptr; }, 10000));
}

// What is no URL to download is refused in one box: no row, so no notification and no request.
TEST_F(Download, InputThatIsNoHttpUrlIsRefusedInABoxAndAddsNoRow) {
  const std::pair<const char *, const char *> cases[] = {
      {"Hello world", "'Hello world' cannot be downloaded: it is not an http:// or https:// URL."},
      {"ftp://127.0.0.1/f.bin",
       "'ftp://127.0.0.1/f.bin' cannot be downloaded: it is not an http:// or https:// URL."},
      {"http://", "'http://' cannot be downloaded: it names no host."},
  };
  for (const auto &[url, message] : cases) {
    SCOPED_TRACE(url);
    Fill(url, "3");
    boxes.boxes.clear();
    Click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text.toStdString(), message);
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
    EXPECT_TRUE(form().downloads().queue().items().empty());
    EXPECT_TRUE(file_names(dir.path()).empty());
  }
}

// The line break a pasted line brings, or spaces around the URL, are no part of it: the file
// takes the URL's name.
TEST_F(Download, WhiteSpaceAroundTheUrlStaysOutOfTheFileName) {
  TestServer server;
  const std::string body = random_bytes(50000, 8);
  server.serve("/f64M.bin", body);
  for (const char *pasted : {"%1\n", "  %1  ", "%1\r\n"}) {
    SCOPED_TRACE(pasted);
    TypeInto(form().cbb2->lineEdit(), (dir.path() / "x").string());
    form().cbb1->setEditText(QString::fromLatin1(pasted).arg(QString::fromStdString(server.url("/f64M.bin"))));
    dest = dir.path() / "f64M.bin";
    EXPECT_EQ(form().cbb2->currentText().toStdString(), dest.string());
    boxes.boxes.clear();
    Click();
    ExpectCompletedDownload(body, 5);
    EXPECT_EQ(form().downloads().queue().items().back().url, server.url("/f64M.bin"));
    fs::remove(dest);
  }
}

// Download pressed again, in every way, while its download runs adds nothing: the list keeps
// one row of it, and one box tells its end.
TEST_F(Download, PressedAgainWhileItRunsAddsNothing) {
  TestServer server;
  const std::string body = random_bytes(240000, 9);
  Reply slow;
  slow.bytes_per_second = 400000;
  server.serve("/slow.bin", body, slow);
  Fill(server.url("/slow.bin"), "2", "slow.bin");

  struct Seen {
    bool ran = false;
    bool running = false;
    int gauges = 0;
    int rows = 0;
  } seen;
  QTimer::singleShot(100, &form(), [&] {
    seen.ran = true;
    seen.running = form().Downloading();
    seen.gauges = form().CP->GaugeCount();
    seen.rows = form().lv1->topLevelItemCount();
    QTest::mouseClick(form().btnDw, Qt::LeftButton);
    QTest::keyClick(form().cbb1->lineEdit(), Qt::Key_Return);
    form().btnDwClick();
  });

  Click();

  ASSERT_TRUE(seen.ran);
  EXPECT_TRUE(seen.running) << "the download ended before the second press";
  EXPECT_EQ(seen.gauges, 2);
  EXPECT_EQ(seen.rows, 2);
  EXPECT_EQ(read_file(dest), body);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, kCompletion);
  EXPECT_EQ(form().downloads().queue().items().size(), 1u);
  const auto requests = server.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const ReceivedRequest &r) { return r.method == "GET"; }),
            2)
      << "two GETs, for one download";
}

std::uintmax_t PartBytes(const fs::path &dest, int count) {
  std::uintmax_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const fs::path part = dest.string() + std::to_string(i);
    EXPECT_TRUE(fs::exists(part)) << part;
    if (fs::exists(part))
      bytes += fs::file_size(part);
  }
  return bytes;
}

// Closing the window while the transfers run asks first. Yes stops the download at once and
// closes the window, keeping what has arrived; No lets it run on with the window open.
TEST_F(Download, ClosingDuringTheTransfersAsksWhetherToStop) {
  const QString question =
      "A download is running.\nStop it and close the window? What has arrived is kept: "
      "Download continues it next time.";
  for (const int answer : {IDYES, IDNO}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    TempDir caseDir;
    ShownWindow shown;
    TkvForm &form = shown.form;
    TestServer server;
    // 3 x 200 kB/s: 3 MB would take five seconds, 600 kB one.
    const std::string body = random_bytes(answer == IDYES ? 3000000 : 600000, 12);
    Reply slow;
    slow.bytes_per_second = 200000;
    server.serve("/slow.bin", body, slow);
    TypeInto(form.cbb1->lineEdit(), server.url("/slow.bin"));
    const fs::path target = caseDir.path() / "slow.bin";
    TypeInto(form.cbb2->lineEdit(), target.string());
    TypeInto(form.edt1, "3");
    boxes.boxes.clear();
    boxes.answer = answer;

    std::chrono::steady_clock::duration returnedAfter{};
    bool closed = false;
    QTimer::singleShot(400, &form, [&] {
      closed = form.Downloading();
      const auto closedAt = std::chrono::steady_clock::now();
      form.close();
      returnedAfter = std::chrono::steady_clock::now() - closedAt;
    });
    QTest::mouseClick(form.btnDw, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed && !form.Downloading(); }, 60000) ||
                !form.isVisible());
    ASSERT_TRUE(WaitForDownloads(form));

    ASSERT_TRUE(closed) << "the close came after the download";
    ASSERT_GE(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, question);
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Question);
    EXPECT_EQ(boxes.boxes[0].caption, "orvane- Tessel");
    if (answer == IDYES) {
      EXPECT_LT(returnedAfter, std::chrono::seconds(1));
      EXPECT_EQ(boxes.boxes.size(), 1u) << "a stop is no failure to report";
      EXPECT_FALSE(form.isVisible());
      EXPECT_FALSE(fs::exists(target));
      // Nothing but what the next Download continues from, if the library keeps it.
      const std::set<std::string> left = file_names(caseDir.path());
      if (!left.empty()) {
        EXPECT_EQ(left, KeptFiles("slow.bin", 3));
        const std::uintmax_t kept = PartBytes(target.string() + kWorkSuffix, 3);
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, body.size());
      }
    } else {
      ASSERT_EQ(boxes.boxes.size(), 2u);
      EXPECT_EQ(boxes.boxes[1].text, kCompletion);
      EXPECT_EQ(read_file(target), body);
      EXPECT_TRUE(form.isVisible());
    }
  }
}

// The folder the program was started in, for a test's relative destinations.
class InFolder {
 public:
  explicit InFolder(const fs::path &folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A download stopped by a close continues on the next Download of the same URL into the same
// file, however the destination box spells it the second time (after the close it holds the
// absolute path): no question about its own part files, and only the missing bytes are fetched.
TEST_F(Download, AStoppedDownloadContinuesOnTheNextDownload) {
  IsolatedSettings settings;
  const std::string body = random_bytes(3000000, 13);
  const struct {
    const char *first, *second;  // "": the absolute path
  } spellings[] = {{"", ""}, {"file.bin", ""}, {"", "./file.bin"}};
  for (const auto &spelling : spellings) {
    SCOPED_TRACE(std::string(spelling.first) + " then " + spelling.second);
    TestServer server;
    Reply slow;
    slow.bytes_per_second = 200000;
    server.serve("/file.bin", body, slow);
    TempDir caseDir;
    InFolder started_in(caseDir.path());
    const fs::path target = caseDir.path() / "file.bin";
    auto fill = [&](TkvForm &form, const char *spelled) {
      TypeInto(form.cbb1->lineEdit(), server.url("/file.bin"));
      TypeInto(form.cbb2->lineEdit(), *spelled ? std::string(spelled) : target.string());
      TypeInto(form.edt1, "3");
    };
    {
      ShownWindow first(&settings);
      fill(first.form, spelling.first);
      boxes.answer = IDYES;
      QTimer::singleShot(300, &first.form, [&] { first.form.close(); });
      QTest::mouseClick(first.form.btnDw, Qt::LeftButton);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !first.form.isVisible(); }, 60000));
    }
    ASSERT_TRUE(fs::exists(target.string() + kStateSuffix)) << "the stop kept no resume state";
    const std::uintmax_t kept = PartBytes(target.string() + kWorkSuffix, 3);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, body.size());

    server.serve("/file.bin", body);  // at full speed now
    server.clear_requests();
    ShownWindow next(&settings);
    fill(next.form, spelling.second);
    boxes.boxes.clear();
    QTest::mouseClick(next.form.btnDw, Qt::LeftButton);
    ASSERT_TRUE(WaitForDownloads(next.form));

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text.toStdString(), kCompletion.toStdString());
    EXPECT_EQ(read_file(target), body);
    EXPECT_EQ(file_names(caseDir.path()), std::set<std::string>{"file.bin"});
    EXPECT_EQ(BytesAskedFor(server.requests(), body.size()), body.size() - kept);
    boxes.boxes.clear();
  }
}

// While another run holds the download (here: its lock, as a second window or tessel-get
// would), Download says so in its box, asks the server nothing and leaves every file as it is.
TEST_F(Download, ADownloadAnotherRunHoldsIsLeftAlone) {
  TestServer server;
  server.serve("/file.bin", random_bytes(100000, 14));
  Fill(server.url("/file.bin"), "2");
  const std::string state = dest.string() + kStateSuffix;
  write_file(dest.string() + kWorkSuffix + "0", "theirs");
  const int lock = ::open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string pid = "4242\n";
  ASSERT_EQ(::write(lock, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

  Click();
  ::close(lock);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  const QString text = boxes.boxes[0].text;
  EXPECT_TRUE(text.contains("Another process (pid 4242) is already downloading to " +
                            QString::fromStdString(dest.string() + kWorkSuffix)))
      << text.toStdString();
  EXPECT_FALSE(text.contains(kContinueLine)) << text.toStdString();
  EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
  for (const ReceivedRequest &r : server.requests())
    EXPECT_NE(r.method, "GET") << r.range;
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"file.bin.tessel0", "file.bin.tessel.tessel-state.lock"}));
  EXPECT_EQ(read_file(dest.string() + kWorkSuffix + "0"), "theirs");
}

// tessel-get and the window take one lock for one destination: whichever comes second says so,
// names the first one's process and touches nothing, and the first ends byte-exact.
// Replies that send the first bytes of each range and then hold the rest until the test lets
// them go (for a minute at most), so that a download is still running for as long as the test
// needs it to.
class HeldReplies {
 public:
  Reply reply(const std::string &body) {
    Reply r;
    r.raw = [this, &body](RawConnection &c) {
      unsigned long long first = 0, last = body.size() - 1;
      const bool ranged =
          std::sscanf(c.request().range.c_str(), "bytes=%llu-%llu", &first, &last) >= 1;
      last = std::min<unsigned long long>(last, body.size() - 1);
      const std::string length = "Content-Length: " + std::to_string(last + 1 - first) + "\r\n";
      c.set_status(ranged ? 206 : 200);
      if (!c.send(ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                               std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(body.size()) + "\r\n" + length + "\r\n"
                         : "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n" + length + "\r\n"))
        return;
      const std::size_t head = std::min<std::size_t>(4096, last + 1 - first);
      if (!c.send(body.substr(first, head)))
        return;
      for (int waited = 0; !released_.load() && waited < 3000; ++waited)
        if (!c.pause(std::chrono::milliseconds(20)))
          return;
      c.send(body.substr(first + head, last + 1 - first - head));
    };
    return r;
  }
  void hold() { released_ = false; }
  void release() { released_ = true; }

 private:
  std::atomic<bool> released_{false};
};

TEST_F(Download, TheWindowAndTesselGetNeverDownloadOneFileAtOnce) {
  TestServer server;
  HeldReplies held;
  const std::string body = random_bytes(1000000, 15);
  server.serve("/f.bin", body, held.reply(body));
  const std::vector<std::string> getEnv = {"XDG_STATE_HOME=" + (dir.path() / "state").string()};
  const fs::path work = dir.path() / "f.bin.tessel";
  const fs::path engineLock = dir.path() / "f.bin.tessel-state.lock";
  const TempDir logs;

  // tessel-get first, held mid-download while the window tries.
  {
    Child get({TESSEL_GET, "-q", "-n", "2", "-d", dir.path().string(), server.url("/f.bin")},
              getEnv, dir.path(), logs.path() / "get.log");
    ASSERT_TRUE(WaitFor([&] {
      std::error_code error;
      return fs::exists(engineLock) && fs::file_size(work, error) != static_cast<std::uintmax_t>(-1);
    }));
    Fill(server.url("/f.bin"), "2", "f.bin");
    Click();
    EXPECT_TRUE(get.running());
    held.release();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains(
        QStringLiteral("Another process (pid %1) is already downloading to %2")
            .arg(get.pid())
            .arg(QString::fromStdString(work.string()))))
        << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(get.reap(std::chrono::seconds(60)), 0);
    EXPECT_EQ(read_file(dest), body);
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"f.bin", "state"}));
  }

  // The window first, held until tessel-get has come and gone.
  fs::remove(dest);
  ClearList();
  boxes.boxes.clear();
  held.hold();
  Fill(server.url("/f.bin"), "2", "f.bin");
  QTest::mouseClick(form().btnDw, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(dir.path() / "f.bin.tessel0"); }, 30000));
  {
    Child get({TESSEL_GET, "-q", "-n", "2", "-d", dir.path().string(), server.url("/f.bin")},
              getEnv, dir.path(), logs.path() / "get2.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !get.running(); }, 30000));
    EXPECT_EQ(get.reap(std::chrono::seconds(1)), 10) << "tessel-get's exit status for busy";
  }
  EXPECT_TRUE(form().Downloading());
  held.release();
  ASSERT_TRUE(WaitForDownloads(form()));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, kCompletion);
  EXPECT_EQ(read_file(dest), body);
}

// A download tessel-get stopped keeps its work file for its next run: the window's join would
// replace it, so the window leaves it alone and says so.
TEST_F(Download, AWorkFileTesselGetKeptIsLeftAlone) {
  TestServer server;
  server.serve("/f.bin", random_bytes(100000, 16));
  Fill(server.url("/f.bin"), "2", "f.bin");
  const fs::path work = dir.path() / "f.bin.tessel";
  write_file(work, "tessel-get's bytes");
  write_file(dir.path() / "f.bin.tessel-state", "tessel-resume 1\n");

  Click();

  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_TRUE(boxes.boxes[0].text.contains(QString::fromStdString(
      "The file " + work.string() + " already exists and is not part of this download")))
      << boxes.boxes[0].text.toStdString();
  for (const ReceivedRequest &r : server.requests())
    EXPECT_NE(r.method, "GET") << r.range;
  EXPECT_EQ(read_file(work), "tessel-get's bytes");
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"f.bin.tessel", "f.bin.tessel-state"}));
}

// A failure keeps what arrived: its box says that Download continues the download, and the
// next Download, once the server answers properly, fetches only what was missing.
TEST_F(Download, AFailedDownloadContinuesOnTheNextDownload) {
  TestServer server;
  const std::string body = random_bytes(600000, 21);
  Reply lastSegmentFails;
  lastSegmentFails.content_range = "bytes 0-9/10";
  lastSegmentFails.only_from = 400001;  // the third of three segments
  // Its refusal comes once the others have arrived, so that there is something to keep.
  lastSegmentFails.stall = std::chrono::milliseconds(300);
  server.serve("/f.bin", body, lastSegmentFails);
  Fill(server.url("/f.bin"), "3", "f.bin");

  Click();

  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
  EXPECT_FALSE(fs::exists(dest));
  ASSERT_TRUE(fs::exists(dest.string() + kStateSuffix)) << "the failure kept no resume state";
  EXPECT_TRUE(boxes.boxes[0].text.endsWith(
      QString::fromStdString(dest.string() + " was not changed.") + kContinueLine))
      << boxes.boxes[0].text.toStdString();
  EXPECT_EQ(file_names(dir.path()), KeptFiles("f.bin", 3));
  const std::uintmax_t kept = PartBytes(dest.string() + kWorkSuffix, 3);

  server.serve("/f.bin", body);
  server.clear_requests();
  boxes.boxes.clear();
  Click();

  ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.boxes[0].text.toStdString();
  ExpectCompletedDownload(body, 3);
  EXPECT_EQ(BytesAskedFor(server.requests(), body.size()), body.size() - kept);
}

// A URL's password is sent, and kept nowhere: not in the state a failure leaves, the window's
// settings, its box or its list.
TEST_F(Download, AUrlsPasswordIsSentButNeverKept) {
  IsolatedSettings settings;
  TestServer server;
  const std::string body = random_bytes(600000, 22);
  Reply lastSegmentFails;
  lastSegmentFails.content_range = "bytes 0-9/10";
  lastSegmentFails.only_from = 400001;
  // Its refusal comes once the others have arrived, so that there is something to keep.
  lastSegmentFails.stall = std::chrono::milliseconds(300);
  server.serve("/f.bin", body, lastSegmentFails);
  ShownWindow shown(&settings);
  const std::string url = server.url("/f.bin");
  TypeInto(shown.form.cbb1->lineEdit(), "http://alice:s3cret@" + url.substr(7));
  dest = dir.path() / "f.bin";
  TypeInto(shown.form.cbb2->lineEdit(), dest.string());
  TypeInto(shown.form.edt1, "3");
  QTest::mouseClick(shown.form.btnDw, Qt::LeftButton);
  ASSERT_TRUE(WaitForDownloads(shown.form));

  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_FALSE(boxes.boxes[0].text.contains("s3cret")) << boxes.boxes[0].text.toStdString();
  for (int row = 0; row < shown.form.lv1->topLevelItemCount(); ++row)
    for (int column = 0; column < shown.form.lv1->columnCount(); ++column)
      EXPECT_FALSE(shown.form.lv1->topLevelItem(row)->text(column).contains("s3cret"));
  const fs::path state = dest.string() + kStateSuffix;
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(read_file(state).find("s3cret"), std::string::npos) << read_file(state);
  int settings_files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(settings.folder().toStdString()))
    if (entry.is_regular_file()) {
      ++settings_files;
      EXPECT_EQ(read_file(entry.path()).find("s3cret"), std::string::npos) << entry.path();
    }
  EXPECT_GT(settings_files, 0);
  for (const ReceivedRequest &r : server.requests())
    EXPECT_EQ(r.header("Authorization"), "Basic YWxpY2U6czNjcmV0") << r.method << " " << r.range;
}

// The window asks for the server's digest of the whole file and checks the download against
// it before the file takes its name: a mismatch keeps the existing file and leaves nothing.
TEST_F(Download, TheServersDigestIsVerifiedBeforeTheFileTakesItsName) {
  const std::string body = random_bytes(150000, 17);
  auto digest = [](const std::string &bytes) {
    return "sha-256=:" +
           QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
               .toBase64()
               .toStdString() +
           ":";
  };
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches ? "matching digest" : "another file's digest");
    TestServer server;
    Reply withDigest;
    withDigest.headers = {{"Repr-Digest", digest(matches ? body : "another file")}};
    server.serve("/f.bin", body, withDigest);
    Fill(server.url("/f.bin"), "3", "f.bin");
    write_file(dest, "keep me");
    boxes.boxes.clear();
    boxes.answer = IDYES;

    Click();

    const auto requests = server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const ReceivedRequest &r) {
      return r.header("Want-Repr-Digest") == "sha-256=1";
    }));
    ASSERT_EQ(boxes.boxes.size(), 2u);
    boxes.boxes.erase(boxes.boxes.begin());  // the question about replacing
    if (matches) {
      ExpectCompletedDownload(body, 3);
      continue;
    }
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
    EXPECT_TRUE(boxes.boxes[0].text.contains("the server's Repr-Digest says"))
        << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(read_file(dest), "keep me");
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"f.bin"});
  }
}

}  // namespace

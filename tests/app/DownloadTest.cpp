// Whole downloads from the window, driven as a user would: type the URL, the destination and
// the count, click "Download". Real loopback servers, real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "CURLProgress.h"
#include "Files.h"
#include "NginxServer.h"
#include "RefusingPort.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

const QString kCompletion = "Download succesfully accomplished !!!\r\nZUVARUROVADUVARE";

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

  void Click() { QTest::mouseClick(form().btnDw, Qt::LeftButton); }

  void ExpectCompletedDownload(const std::string &body, int count) {
    EXPECT_EQ(read_file(dest), body);
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{dest.filename()})
        << "part files or a temporary file were left";
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, kCompletion);
    EXPECT_EQ(boxes.boxes[0].caption, "Libcurl based downloader");
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Information);
    EXPECT_FALSE(form().CP->IsBuilt());
    EXPECT_EQ(form().pb1->value(), 0);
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

    Click();

    ASSERT_EQ(boxes.boxes.size(), 1u);
    const ShownBox &box = boxes.boxes[0];
    EXPECT_EQ(box.icon, MessageIcon::Error);
    EXPECT_EQ(box.caption, "orvane- Tessel");
    EXPECT_TRUE(box.text.startsWith("The download failed:\n")) << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith(QString::fromStdString(dest.string() + " was not changed.")))
        << box.text.toStdString();
    EXPECT_EQ(read_file(dest), "keep me");
    std::set<std::string> expected = {"f.bin"};
    if (!c.writesParts)
      expected.insert("f.bin0");
    EXPECT_EQ(file_names(dir.path()), expected);
    EXPECT_TRUE(form().btnDw->isEnabled());
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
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

TEST_F(Download, OneAtATimeAndACloseWaitsForTheCommand) {
  TestServer server;
  const std::string body = random_bytes(240000, 9);
  Reply slow;
  slow.bytes_per_second = 400000;
  server.serve("/slow.bin", body, slow);
  Fill(server.url("/slow.bin"), "2", "slow.bin");

  struct Seen {
    bool ran = false;
    bool inputsEnabled = true;
    bool visibleAfterClose = false;
    int gauges = 0;
    int rows = 0;
  } seen;
  QTimer::singleShot(100, &form(), [&] {
    seen.ran = true;
    seen.gauges = form().CP->GaugeCount();
    seen.rows = form().lv1->topLevelItemCount();
    seen.inputsEnabled = form().btnDw->isEnabled() || form().cbb1->isEnabled() ||
                         form().cbb2->isEnabled() || form().edt1->isEnabled();
    // Every way of starting a second download while the first runs.
    QTest::mouseClick(form().btnDw, Qt::LeftButton);
    QTest::keyClick(form().cbb1->lineEdit(), Qt::Key_Return);
    form().btnDwClick();
    form().close();
    seen.visibleAfterClose = form().isVisible();
  });

  Click();

  ASSERT_TRUE(seen.ran) << "the download ended before the window serviced its events";
  EXPECT_FALSE(seen.inputsEnabled);
  EXPECT_EQ(seen.gauges, 2);
  EXPECT_EQ(seen.rows, 2);
  EXPECT_TRUE(seen.visibleAfterClose);
  EXPECT_EQ(read_file(dest), body);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, kCompletion);
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 3u) << "one HEAD and two GETs, for one download";
  // The close took effect once the command had returned.
  EXPECT_FALSE(form().isVisible());
}

}  // namespace

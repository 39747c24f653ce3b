// Metalink documents in the window: dropped, named on the command line or by a URL, each of
// their files a row of the list that downloads from every source the document gives (two test
// servers on loopback addresses of their own), the form's segment list telling each segment's
// source, and the rows keeping their document across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include "Downloads.h"
#include "Files.h"
#include "Metalinks.h"
#include "QueuePage.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

constexpr int kSourceColumn = 4;

void Drop(TkvForm &form, QMimeData &data) {
  const QPoint at = form.lv1->mapTo(&form, form.lv1->rect().center());
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&form, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&form, &drop);
}

class MetalinkWindow : public testing::Test {
 protected:
  MetalinkWindow() {
    form().cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
    paced.pace = 1 << 20;
  }

  TkvForm &form() { return window.form; }
  Downloads &downloads() { return form().downloads(); }
  const QueueItem &Row(int n) {
    return downloads().queue().items().at(static_cast<std::size_t>(n));
  }
  // Waits for the documents being fetched, then for the downloads.
  bool WaitForAll() {
    return QTest::qWaitFor([&] { return form().MetalinkFetches() == 0; }, 30000) &&
           WaitForDownloads(form());
  }
  // The files: two from both servers, one named by a path whose folder is dropped, and one of a
  // name the first already holds.
  std::vector<MetalinkFile> Files(const std::string &tag) {
    std::vector<MetalinkFile> files = {
        {"a.bin", random_bytes(600000, 71), {}},
        {"sub/b.bin", random_bytes(300001, 72), {}},
        {"other/a.bin", random_bytes(1000, 73), {}},
    };
    for (MetalinkFile &f : files) {
      const std::string path = "/" + tag + "/" + f.name;
      first.serve(path, f.body, paced);
      second.serve(path, f.body, paced);
      f.urls = {first.url(path), second.url(path)};
    }
    return files;
  }
  void ExpectRows(const std::vector<MetalinkFile> &files) {
    ASSERT_EQ(downloads().queue().items().size(), 3u);
    const char *names[] = {"a.bin", "b.bin", "a.bin.1"};
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE(names[n]);
      EXPECT_EQ(Row(n).state, QueueState::Complete) << Row(n).reason;
      EXPECT_EQ(Row(n).destination, (dir.path() / names[n]).string());
      EXPECT_EQ(Row(n).metalink_file, n);
      EXPECT_TRUE(read_file(dir.path() / names[n]) == files[static_cast<std::size_t>(n)].body);
    }
  }

  TempDir dir;
  ShownWindow window;
  BoxRecorder boxes;
  TestServer first{"127.0.0.1"};
  TestServer second{"127.0.0.2"};
  Reply paced;
};

// However the document comes (dropped as a file or a file:// URL, named on the command line,
// pasted as a URL of a .meta4 file or one that serves the Metalink type), each of its files
// becomes a row and ends byte-exact.
TEST_F(MetalinkWindow, EachFileOfADocumentBecomesARowThatEndsByteExact) {
  enum How { kDropPath, kDropFileUrl, kCommandLine, kUrl, kServedType };
  for (How how : {kDropPath, kDropFileUrl, kCommandLine, kUrl, kServedType}) {
    SCOPED_TRACE(how);
    const std::string tag = "t" + std::to_string(how);
    const std::vector<MetalinkFile> files = Files(tag);
    const fs::path document = dir.path() / (tag + ".meta4");
    write_file(document, metalink_document(files));
    first.serve("/" + tag + ".meta4", metalink_document(files));
    Reply typed;
    typed.headers = {{"Content-Type", "application/metalink4+xml; charset=utf-8"}};
    first.serve("/" + tag + "/list", metalink_document(files), typed);
    const QString path = QString::fromStdString(document.string());
    QMimeData data;
    switch (how) {
      case kDropPath:
        data.setText(path);
        Drop(form(), data);
        break;
      case kDropFileUrl:
        data.setUrls({QUrl::fromLocalFile(path)});
        Drop(form(), data);
        break;
      case kCommandLine:
        form().AddUrls({path});
        break;
      case kUrl:
        QGuiApplication::clipboard()->setText(
            QString::fromStdString(first.url("/" + tag + ".meta4")));
        QTest::keySequence(form().queuePage()->list(), QKeySequence::Paste);
        break;
      case kServedType:
        form().AddUrls({QString::fromStdString(first.url("/" + tag + "/list"))});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !downloads().queue().items().empty() && Row(0).metalink_file == 0; },
            30000));
        break;
    }
    ASSERT_TRUE(WaitForAll());
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes.front().text.toStdString();
    ExpectRows(files);
    EXPECT_EQ(downloads().mirrorCount(Row(0).id), 2);
    for (const fs::path &f : {dir.path() / "a.bin", dir.path() / "b.bin", dir.path() / "a.bin.1"})
      fs::remove(f);
    for (const QueueItem &row : std::vector<QueueItem>(downloads().queue().items()))
      downloads().remove(row.id, false);
  }
}

// While a Metalink's file downloads, the form's segment list names each segment's source, and
// both servers are among them.
TEST_F(MetalinkWindow, TheSegmentListShowsEachSegmentsSource) {
  const std::string body = random_bytes(3 << 20, 74);
  first.serve("/big.bin", body, paced);
  second.serve("/big.bin", body, paced);
  const fs::path document = dir.path() / "big.meta4";
  write_file(document, metalink_document(
                           {{"big.bin", body, {first.url("/big.bin"), second.url("/big.bin")}}}));
  form().edt1->setText("4");
  ASSERT_EQ(form().AddMetalinkFile(QString::fromStdString(document.string())), 1);
  ASSERT_EQ(form().ShownDownload(), Row(0).id);
  ASSERT_EQ(form().lv1->topLevelItemCount(), 4);
  const std::set<std::string> both = {first.host(), second.host()};
  std::set<std::string> seen;
  static_cast<void>(QTest::qWaitFor(
      [&] {
        for (int k = 0; k < form().lv1->topLevelItemCount(); ++k)
          if (const QString source = form().lv1->topLevelItem(k)->text(kSourceColumn);
              !source.isEmpty())
            seen.insert(source.toStdString());
        return seen == both;
      },
      30000));
  EXPECT_EQ(seen, both);
  ASSERT_TRUE(WaitForDownloads(form()));
  EXPECT_TRUE(read_file(dir.path() / "big.bin") == body);
}

// "Open Metalink..." above the list and Ctrl+O ask for a file, starting in the download folder:
// the file chosen adds its files; a cancelled question adds nothing.
TEST_F(MetalinkWindow, OpenMetalinkAndCtrlOAskForAFile) {
  const std::string body = random_bytes(1000, 75);
  first.serve("/o.bin", body);
  const fs::path document = dir.path() / "o.meta4";
  write_file(document, metalink_document({{"o.bin", body, {first.url("/o.bin")}}}));
  FileChoices choices;
  const auto ask = [&](bool button) {
    if (button) {
      QTest::mouseClick(form().queuePage()->openMetalinkButton(), Qt::LeftButton);
    } else {
      // A window shortcut works in the active window.
      form().activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
      QTest::keySequence(&form(), QKeySequence::Open);
    }
  };
  for (bool button : {true, false}) {
    SCOPED_TRACE(button ? "button" : "Ctrl+O");
    choices.asked.clear();
    // The user cancels: nothing comes.
    choices.answer.clear();
    ask(button);
    ASSERT_EQ(choices.asked.size(), 1u);
    EXPECT_EQ(choices.asked[0].caption, "Open Metalink");
    EXPECT_EQ(QDir::cleanPath(choices.asked[0].folder).toStdString(), dir.path().string());
    EXPECT_TRUE(choices.asked[0].filter.startsWith("Metalink files (*.meta4)"));
    EXPECT_TRUE(downloads().queue().items().empty());

    choices.answer = QString::fromStdString(document.string());
    ask(button);
    ASSERT_EQ(choices.asked.size(), 2u);
    ASSERT_TRUE(WaitForDownloads(form()));
    ASSERT_EQ(downloads().queue().items().size(), 1u);
    EXPECT_EQ(Row(0).state, QueueState::Complete);
    EXPECT_TRUE(read_file(dir.path() / "o.bin") == body);
    fs::remove(dir.path() / "o.bin");
    downloads().remove(Row(0).id, false);
  }
}

// A document that is refused is named in a box and the status bar; no row comes, and nothing of
// it is kept.
TEST_F(MetalinkWindow, ARefusedDocumentIsNamedAndChangesNothing) {
  const fs::path junk = dir.path() / "junk.meta4";
  write_file(junk, "<html>not a metalink</html>");
  const fs::path none = dir.path() / "none.meta4";
  write_file(none, metalink_document({{"f", "x", {"ftp://h/f"}}}));
  for (const fs::path &document : {junk, none}) {
    SCOPED_TRACE(document.string());
    boxes.boxes.clear();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(document.string()))});
    Drop(form(), data);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Warning);
    EXPECT_TRUE(boxes.boxes[0].text.contains(QString::fromStdString(document.string())))
        << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(form().statusBar()->currentMessage(), boxes.boxes[0].text);
    EXPECT_TRUE(downloads().queue().items().empty());
    EXPECT_TRUE(!fs::exists(downloads().metalinkFolder().toStdString()) ||
                fs::is_empty(downloads().metalinkFolder().toStdString()));
  }
}

// The rows of a Metalink come back after a restart with their document (the window's own copy:
// the user's may be gone), go on from both servers, and the copy goes with the last of them.
TEST_F(MetalinkWindow, ARestartKeepsTheRowsMetalink) {
  IsolatedSettings settings;
  // Slow enough that no file can end before its row is paused, however loaded the machine.
  paced.pace = 8 << 10;
  const std::vector<MetalinkFile> files = Files("r");
  const fs::path document = dir.path() / "r.meta4";
  write_file(document, metalink_document(files));
  std::string copy;
  {
    ShownWindow before(&settings);
    before.form.cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
    Downloads &list = before.form.downloads();
    list.setMaxRunning(1);
    list.setRestartPolicy(RestartPolicy::Pause);
    ASSERT_EQ(before.form.AddMetalinkFile(QString::fromStdString(document.string())), 3);
    for (const QueueItem &row : list.queue().items())
      list.pause(row.id);
    ASSERT_TRUE(WaitForDownloads(before.form));
    copy = list.queue().items().at(0).metalink;
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(fs::path(copy).parent_path().string(), list.metalinkFolder().toStdString());
  }
  fs::remove(document);
  paced.pace = 1 << 20;
  for (const MetalinkFile &f : files) {
    first.serve("/r/" + f.name, f.body, paced);
    second.serve("/r/" + f.name, f.body, paced);
  }

  ShownWindow after(&settings);
  after.form.cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
  Downloads &list = after.form.downloads();
  ASSERT_EQ(list.queue().items().size(), 3u);
  for (const QueueItem &row : list.queue().items()) {
    EXPECT_EQ(row.metalink, copy);
    EXPECT_EQ(row.state, QueueState::Paused) << row.destination << " " << row.reason;
  }
  EXPECT_EQ(list.mirrorCount(list.queue().items().at(1).id), 2);
  list.setMaxRunning(3);
  for (const QueueItem &row : list.queue().items())
    list.resume(row.id);
  ASSERT_TRUE(WaitForDownloads(after.form));
  const char *names[] = {"a.bin", "b.bin", "a.bin.1"};
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(names[n]);
    EXPECT_EQ(list.queue().items().at(static_cast<std::size_t>(n)).state, QueueState::Complete);
    EXPECT_TRUE(read_file(dir.path() / names[n]) == files[static_cast<std::size_t>(n)].body);
  }
  list.remove(list.queue().items().at(0).id, false);
  EXPECT_TRUE(fs::exists(copy)) << "other rows still use it";
  EXPECT_EQ(list.clearCompleted(), 2);
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace

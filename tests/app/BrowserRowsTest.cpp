// Downloads the browser's host hands over on the window's socket: rows under the browser's name
// in the window's folder, with the page's cookies on their requests and nowhere on disk; the
// ask-first box; and every refusal answered, for the browser to keep its download.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QPushButton>
#include <QTest>

#include "AskDownloadDialog.h"
#include "BrowserDownload.h"
#include "BrowserRows.h"
#include "Downloads.h"
#include "Files.h"
#include "SingleWindow.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

// The window's socket is in the test process's own runtime folder (TestMain.cpp).
class BrowserHandOver : public testing::Test {
 protected:
  BrowserHandOver() {
    EXPECT_TRUE(single_.Listen());
    (new BrowserRows(window_.form))->Serve(single_);
    form().cbb2->setEditText(QString::fromStdString((folder_.path() / "x").string()));
    server_.serve("/f", body_);
  }

  TkvForm &form() { return window_.form; }
  const Queue &queue() { return form().downloads().queue(); }

  BrowserDownload Download(const std::string &name) {
    BrowserDownload d;
    d.url = server_.url("/f");
    d.name = name;
    d.referrer = "http://page.example/";
    d.user_agent = "Browser/1";
    d.cookies = {{"session", "s3cret"}};
    return d;
  }

  // The host's side: the request on the window's socket.
  static void Send(QLocalSocket &socket, const std::string &request) {
    socket.connectToServer(SingleWindow::SocketPath());
    EXPECT_TRUE(socket.waitForConnected(2000));
    socket.write(QByteArray::fromStdString(request));
  }

  // The window's answer line; empty when none came in time. The window answers on its own event
  // loop, which the wait keeps running.
  static QString AnswerOf(QLocalSocket &socket) {
    QByteArray answer;
    const bool came = QTest::qWaitFor(
        [&] {
          answer += socket.readAll();
          return answer.endsWith('\n');
        },
        10000);
    return came ? QString::fromUtf8(answer).trimmed() : QString();
  }

  QString HandOver(const std::string &request) {
    QLocalSocket socket;
    Send(socket, request);
    return AnswerOf(socket);
  }

  // Hands over a download that asks first; its box, once shown (null when none came).
  AskDownloadDialog *Asked(const BrowserDownload &d, QLocalSocket &socket) {
    Send(socket, hand_over_request(d));
    AskDownloadDialog *dialog = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] { return (dialog = form().findChild<AskDownloadDialog *>()) != nullptr; }, 5000);
    return shown ? dialog : nullptr;
  }

  TempDir folder_;
  ShownWindow window_;
  SingleWindow single_;
  TestServer server_;
  const std::string body_ = random_bytes(1 << 20, 24);
};

}  // namespace

TEST_F(BrowserHandOver, ARowUnderTheBrowsersNameWithThePagesCookies) {
  EXPECT_EQ(HandOver(hand_over_request(Download("report 2027.pdf"))), "ok");
  ASSERT_EQ(queue().items().size(), 1u);
  const QueueItem &row = queue().items()[0];
  const fs::path saved = folder_.path() / "report 2027.pdf";
  EXPECT_EQ(row.destination, saved.string());
  ASSERT_TRUE(WaitForDownloads(form()));
  EXPECT_EQ(queue().items()[0].state, QueueState::Complete) << queue().items()[0].reason;
  EXPECT_TRUE(read_file(saved) == body_);
  for (const auto &q : server_.requests()) {
    EXPECT_EQ(q.header("Cookie"), "session=s3cret") << q.head;
    EXPECT_EQ(q.header("Referer"), "http://page.example/") << q.head;
    EXPECT_EQ(q.header("User-Agent"), "Browser/1") << q.head;
  }
  EXPECT_TRUE(queue().items()[0].session.empty()) << "the cookies go with the row's end";
  EXPECT_EQ(read_file(queue().list_path()).find("s3cret"), std::string::npos);
}

TEST_F(BrowserHandOver, AskingFirstTakesTheNameAndFolderTheUserGives) {
  TempDir elsewhere;
  BrowserDownload d = Download("offered.bin");
  d.ask = true;
  QLocalSocket socket;
  AskDownloadDialog *dialog = Asked(d, socket);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->nameEdit()->text(), "offered.bin");
  EXPECT_TRUE(fs::equivalent(dialog->folderEdit()->text().toStdString(), folder_.path()));
  EXPECT_TRUE(queue().items().empty()) << "nothing starts before the user says so";
  dialog->nameEdit()->setText("../mine.bin");
  // The folder dialog opens where the box's folder stands, and its answer takes its place.
  FileChoices choices;
  choices.answer = QString::fromStdString(elsewhere.path().string());
  const QString offered = dialog->folderEdit()->text();
  QPushButton *choose = nullptr;
  for (QPushButton *button : dialog->findChildren<QPushButton *>())
    if (button->text() == "&Choose...")
      choose = button;
  ASSERT_NE(choose, nullptr);
  choose->click();
  ASSERT_EQ(choices.asked.size(), 1u);
  EXPECT_EQ(choices.asked[0].folder, offered);
  EXPECT_EQ(dialog->folderEdit()->text(), choices.answer);
  dialog->accept();
  EXPECT_EQ(AnswerOf(socket), "ok");
  ASSERT_EQ(queue().items().size(), 1u);
  EXPECT_EQ(queue().items()[0].destination, (elsewhere.path() / "mine.bin").string());
  ASSERT_TRUE(WaitForDownloads(form()));
}

// A folder typed in the box that cannot be used keeps the box open with the reason, instead of
// handing the download back to the browser unsaid; mended, Download goes on as asked. The box
// shows its folder whole.
TEST_F(BrowserHandOver, AFolderTheBoxCannotUseIsToldInTheBoxWhichStays) {
  BrowserDownload d = Download("offered.bin");
  d.ask = true;
  QLocalSocket socket;
  AskDownloadDialog *dialog = Asked(d, socket);
  ASSERT_NE(dialog, nullptr);
  QLineEdit *folder = dialog->folderEdit();
  EXPECT_GE(folder->contentsRect().width(),
            folder->fontMetrics().horizontalAdvance(folder->text()));
  const std::string missing = (folder_.path() / "missing").string();
  folder->setText(QString::fromStdString(missing));

  dialog->accept();

  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->problemLabel()->isVisible());
  EXPECT_EQ(dialog->problemLabel()->text().toStdString(),
            "Cannot download there: the folder " + missing + " cannot be written.");
  EXPECT_TRUE(queue().items().empty());
  EXPECT_EQ(socket.bytesAvailable(), 0) << "the browser is not told yet";

  folder->setText(QString::fromStdString(folder_.path().string()));
  dialog->accept();
  EXPECT_EQ(AnswerOf(socket), "ok");
  ASSERT_EQ(queue().items().size(), 1u);
  EXPECT_EQ(queue().items()[0].destination, (folder_.path() / "offered.bin").string());
  ASSERT_TRUE(WaitForDownloads(form()));
}

TEST_F(BrowserHandOver, ADeclinedBoxLeavesTheDownloadToTheBrowser) {
  BrowserDownload d = Download("offered.bin");
  d.ask = true;
  QLocalSocket socket;
  AskDownloadDialog *dialog = Asked(d, socket);
  ASSERT_NE(dialog, nullptr);
  dialog->reject();
  EXPECT_EQ(AnswerOf(socket), "declined\tthe download was declined in the tessel window");
  EXPECT_TRUE(queue().items().empty());
}

// The host stops waiting while the box is open (it then tells the browser to keep the file):
// a Download pressed after that makes no row, or the file would be fetched twice.
TEST_F(BrowserHandOver, NoRowOnceTheHostStoppedWaiting) {
  BrowserDownload d = Download("offered.bin");
  d.ask = true;
  QLocalSocket socket;
  AskDownloadDialog *dialog = Asked(d, socket);
  ASSERT_NE(dialog, nullptr);
  socket.abort();
  dialog->accept();
  EXPECT_TRUE(queue().items().empty());
}

// Each answered with why, and no row made: the browser's own download goes on.
TEST_F(BrowserHandOver, WhatTheWindowCannotTakeIsDeclinedWithWhy) {
  BrowserDownload huge = Download("huge.iso");
  huge.size = std::int64_t{1} << 60;
  EXPECT_TRUE(HandOver(hand_over_request(huge)).startsWith("declined\tthe folder "))
      << "no room for it";
  const std::string head = std::string(kHandOverHead) + "\n";
  EXPECT_EQ(HandOver(head + "url\tftp://h/f\n\n"),
            "declined\tthe download's URL is not an http or https URL");
  EXPECT_EQ(HandOver(head + "url\thttp://h/f\nbogus\tx\n\n"), "declined\tthe hand-over is damaged");
  form().cbb2->setEditText(QString::fromStdString((folder_.path() / "gone" / "x").string()));
  EXPECT_TRUE(HandOver(hand_over_request(Download("f.bin"))).endsWith("cannot be written"));
  EXPECT_TRUE(queue().items().empty());
}

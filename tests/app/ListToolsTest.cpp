// What a long list of downloads needs, driven on the offscreen platform against a loopback
// server: sorting by each column and back to the order the rows start in, the filter, pause all
// and continue all, moving a row, opening a file when its download is done, and the row's menu
// from the keyboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QDesktopServices>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include "Downloads.h"
#include "Files.h"
#include "QueuePage.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

// Stands in for the desktop's opener.
class Opener : public QObject {
  Q_OBJECT

 public:
  Opener() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~Opener() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> opened;

 public slots:
  void open(const QUrl &url) { opened.append(url); }
};

class ListTools : public testing::Test {
 protected:
  ListTools() { form().cbb2->setEditText(QString::fromStdString((dir.path() / "x").string())); }

  TkvForm &form() { return window.form; }
  Downloads &downloads() { return form().downloads(); }
  QueuePage &page() { return *form().queuePage(); }
  QTreeWidget *list() { return page().list(); }

  // The names the list shows, top to bottom, of the rows it shows.
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    for (int k = 0; k < list()->topLevelItemCount(); ++k)
      if (!list()->topLevelItem(k)->isHidden())
        out.push_back(list()->topLevelItem(k)->text(QueuePage::kName).toStdString());
    return out;
  }
  std::vector<QueueState> States() {
    std::vector<QueueState> out;
    for (const QueueItem &i : downloads().queue().items())
      out.push_back(i.state);
    return out;
  }
  void ClickHeader(int column) {
    QHeaderView *header = list()->header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
  }
  // The texts of the one menu that `open` brings up, closed without a choice.
  QStringList MenuTexts(const std::function<void()> &open) {
    MenuRecorder menus;
    open();
    EXPECT_EQ(menus.menus.size(), 1u);
    return menus.menus.empty() ? QStringList() : menus.menus.front();
  }

  TempDir dir;
  ShownWindow window;
  BoxRecorder boxes;
};

TEST_F(ListTools, EachColumnSortsBothWaysAndAThirdClickGivesTheOrderRowsStartIn) {
  TestServer server;
  // Names, sizes and folders that sort differently from each other and from the order added.
  server.serve("/b.bin", random_bytes(300000, 1));
  server.serve("/C.bin", random_bytes(5000, 2));
  server.serve("/a.bin", random_bytes(40000, 3));
  form().AddUrls({QString::fromStdString(server.url("/b.bin")),
                  QString::fromStdString(server.url("/C.bin")),
                  QString::fromStdString(server.url("/missing.bin")),
                  QString::fromStdString(server.url("/a.bin"))});
  ASSERT_TRUE(WaitForDownloads(form()));
  using Names = std::vector<std::string>;
  const Names queueOrder = {"b.bin", "C.bin", "missing.bin", "a.bin"};
  ASSERT_EQ(Shown(), queueOrder);

  const struct {
    QueuePage::Column column;
    Names ascending;
  } cases[] = {
      {QueuePage::kName, {"a.bin", "b.bin", "C.bin", "missing.bin"}},
      // 4.9 KB < 39.1 KB < 293.0 KB as sizes, not as texts; the unknown size first.
      {QueuePage::kSize, {"missing.bin", "C.bin", "a.bin", "b.bin"}},
      {QueuePage::kProgress, {"missing.bin", "b.bin", "C.bin", "a.bin"}},
      {QueuePage::kState, {"b.bin", "C.bin", "a.bin", "missing.bin"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.column);
    ClickHeader(c.column);
    EXPECT_EQ(Shown(), c.ascending);
    ClickHeader(c.column);
    EXPECT_EQ(Shown(), Names(c.ascending.rbegin(), c.ascending.rend()));
    ClickHeader(c.column);
    EXPECT_EQ(Shown(), queueOrder);
  }
}

TEST_F(ListTools, TheFilterShowsTheRowsWhoseNameFolderOrUrlHoldsItsText) {
  TestServer server;
  server.serve("/iso/debian.iso", random_bytes(1000, 4));
  server.serve("/zip/Notes.zip", random_bytes(1000, 5));
  form().AddUrls({QString::fromStdString(server.url("/iso/debian.iso")),
                  QString::fromStdString(server.url("/zip/Notes.zip"))});
  ASSERT_TRUE(WaitForDownloads(form()));
  const std::string folder = dir.path().filename().string();
  const struct {
    std::string typed;
    std::vector<std::string> shown;
  } cases[] = {
      {"notes", {"Notes.zip"}},             // any case
      {"/iso/", {"debian.iso"}},            // in the URL
      {folder, {"debian.iso", "Notes.zip"}},  // in the folder
      {"nothing like it", {}},
      {"", {"debian.iso", "Notes.zip"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.typed);
    page().filterBox()->clear();
    QTest::keyClicks(page().filterBox(), QString::fromStdString(c.typed));
    EXPECT_EQ(Shown(), c.shown);
  }
  // A row that comes while the filter holds is filtered as well.
  QTest::keyClicks(page().filterBox(), "debian");
  server.serve("/iso/other.bin", random_bytes(1000, 6));
  form().AddUrls({QString::fromStdString(server.url("/iso/other.bin"))});
  EXPECT_EQ(Shown(), std::vector<std::string>{"debian.iso"});
}

TEST_F(ListTools, PauseAllAndContinueAllAndMovingARow) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 100000;
  std::vector<std::string> bodies;
  QStringList urls;
  for (int n = 0; n < 4; ++n) {
    bodies.push_back(random_bytes(400000, 10 + n));
    server.serve("/f" + std::to_string(n) + ".bin", bodies.back(), slow);
    urls.append(QString::fromStdString(server.url("/f" + std::to_string(n) + ".bin")));
  }
  downloads().setMaxRunning(2);
  form().AddUrls(urls);
  const std::vector<QueueState> running = {QueueState::Downloading, QueueState::Downloading,
                                           QueueState::Queued, QueueState::Queued};
  ASSERT_TRUE(QTest::qWaitFor([&] { return States() == running; }, 10000));

  QTest::mouseClick(page().pauseAllButton(), Qt::LeftButton);
  EXPECT_EQ(States(), std::vector<QueueState>(4, QueueState::Paused));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !downloads().running(); }, 10000));

  // The last row first, by the keys: it starts first when all continue.
  list()->setCurrentItem(list()->topLevelItem(3));
  for (int k = 0; k < 3; ++k)
    QTest::keyClick(list(), Qt::Key_Up, Qt::ControlModifier);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"f3.bin", "f0.bin", "f1.bin", "f2.bin"}));
  QTest::keyClick(list(), Qt::Key_Up, Qt::ControlModifier);  // at the top already
  EXPECT_EQ(downloads().queue().items().front().destination, (dir.path() / "f3.bin").string());

  QTest::mouseClick(page().resumeAllButton(), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return States() == std::vector<QueueState>{QueueState::Downloading,
                                                   QueueState::Downloading, QueueState::Queued,
                                                   QueueState::Queued};
      },
      10000));
  ASSERT_TRUE(WaitForDownloads(form()));
  for (int n = 0; n < 4; ++n)
    EXPECT_EQ(read_file(dir.path() / ("f" + std::to_string(n) + ".bin")), bodies[n]) << n;
}

TEST_F(ListTools, AFileToOpenWhenDoneIsOpenedOnceItIsComplete) {
  Opener opener;
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 200000;
  server.serve("/open.bin", random_bytes(300000, 20), slow);
  server.serve("/other.bin", random_bytes(3000, 21));
  form().AddUrls({QString::fromStdString(server.url("/open.bin")),
                  QString::fromStdString(server.url("/other.bin"))});
  const std::uint64_t id = downloads().queue().items().front().id;
  page().setOpenWhenDone(id, true);
  ASSERT_TRUE(WaitForDownloads(form()));
  EXPECT_EQ(opener.opened,
            QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((dir.path() / "open.bin").string()))});
}

// Shift+F10 and the Menu key open the row's menu as a right click does; a complete row's says
// Remove, not Stop.
TEST_F(ListTools, TheRowMenuFromTheKeyboardAndWhatItOffersAFinishedRow) {
  TestServer server;
  server.serve("/done.bin", random_bytes(3000, 22));
  form().AddUrls({QString::fromStdString(server.url("/done.bin"))});
  ASSERT_TRUE(WaitForDownloads(form()));
  list()->setCurrentItem(list()->topLevelItem(0));
  const QStringList texts =
      MenuTexts([&] { QTest::keyClick(list(), Qt::Key_F10, Qt::ShiftModifier); });
  EXPECT_TRUE(texts.contains("&Remove...")) << texts.join(", ").toStdString();
  EXPECT_FALSE(texts.contains("Stop and &remove...")) << texts.join(", ").toStdString();
  EXPECT_FALSE(texts.contains("Open &when done"));

  // The Menu key brings up the same menu, and what is chosen in it is done.
  MenuRecorder menus;
  menus.choose = "Copy the URL";
  QTest::keyClick(list(), Qt::Key_Menu);
  ASSERT_EQ(menus.menus.size(), 1u);
  EXPECT_EQ(menus.menus[0], texts);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), server.url("/done.bin"));
}

// Links added together are written to the list and told to its view once, when the batch ends.
TEST(AddBatch, RowsAddedTogetherAreWrittenAndToldOnce) {
  TempDir dir;
  const QString listPath = QString::fromStdString((dir.path() / "downloads.list").string());
  Downloads downloads(listPath);
  downloads.setMaxRunning(1);
  QSignalSpy told(&downloads, &Downloads::rowsChanged);
  {
    Downloads::AddBatch batch(downloads);
    for (int n = 0; n < 3; ++n)
      downloads.add(QStringLiteral("http://127.0.0.1:1/f%1.bin").arg(n),
                    QString::fromStdString((dir.path() / ("f" + std::to_string(n))).string()), 2);
    EXPECT_EQ(told.count(), 0);
    EXPECT_FALSE(fs::exists(listPath.toStdString())) << "written before the batch ended";
    EXPECT_EQ(downloads.runningCount(), 0);
  }
  EXPECT_EQ(told.count(), 1);
  const std::string list = read_file(listPath.toStdString());
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4) << list;
  EXPECT_EQ(downloads.runningCount(), 1);
}

}  // namespace

#include "ListToolsTest.moc"

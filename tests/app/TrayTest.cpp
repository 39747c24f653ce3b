// The window's tray icon on an X display of the test's own (Xvfb), with a session bus of its own
// where a stand-in for the desktop's tray (a StatusNotifierWatcher) takes the icon's item: the
// item registers, its tool tip tells the progress, and closing the window while a download runs
// hides it in the tray when the user chose so, and asks as before when not.
#include <gtest/gtest.h>

#include <mutex>

#include <QCheckBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include "Downloads.h"
#include "Files.h"
#include "ParametersPage.h"
#include "SessionBus.h"
#include "TempDir.h"
#include "TestServer.h"
#include "TrayIcon.h"
#include "WindowTesting.h"

using namespace tessel::test;

namespace {

// What a desktop's tray offers on the bus: it says a host shows the items, and keeps the name of
// each item that registers.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Where the item's object is: its bus name, at the path every StatusNotifierItem is served on.
  QString itemService() const {
    std::lock_guard lock(mutex_);
    return services_.isEmpty() ? QString() : services_.front();
  }

 public slots:
  void RegisterStatusNotifierItem(const QString &item, const QDBusMessage &message) {
    std::lock_guard lock(mutex_);
    items_.append(item);
    // The item names its bus name, or only its object path on the caller's connection.
    services_.append(item.startsWith(QLatin1Char('/')) ? message.service() : item);
  }
  void RegisterStatusNotifierHost(const QString &) {}

 signals:
  void StatusNotifierItemRegistered(const QString &item);

 private:
  mutable std::mutex mutex_;
  QStringList items_;
  QStringList services_;
};

// The watcher answers on a thread of its own: Qt asks it with blocking calls from the window's
// thread when the icon is made.
class Tray : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus = new SessionBus;
    watcher = new FakeWatcher;
    thread = new QThread;
    if (!bus->address().empty()) {
      QDBusConnection connection =
          QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "watcher");
      // Registered on this thread, with what Qt makes for it, and then moved with it.
      registered = connection.isConnected() &&
                   connection.registerObject("/StatusNotifierWatcher", watcher,
                                             QDBusConnection::ExportAllContents) &&
                   connection.registerService("org.kde.StatusNotifierWatcher");
    }
    watcher->moveToThread(thread);
    thread->start();
  }
  static void TearDownTestSuite() {
    QDBusConnection::disconnectFromBus("watcher");
    thread->quit();
    thread->wait();
    delete watcher;
    delete thread;
    delete bus;
  }
  void SetUp() override {
    ASSERT_TRUE(registered) << "no private bus with the tray's watcher";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "the tray test runs on Xvfb";
    form().cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
    Reply slow;
    slow.bytes_per_second = 100000;  // two connections: 2 MB take ten seconds
    server.serve("/slow.bin", random_bytes(2000000, 5), slow);
  }
  void TearDown() override {
    form().downloads().pauseAll();
    EXPECT_TRUE(WaitForDownloads(form()));
  }

  // The item's tool tip as the tray reads it over the bus: the title of its ToolTip property.
  QString ItemToolTip() {
    const QString service = watcher->itemService();
    if (service.isEmpty())
      return QStringLiteral("(not registered)");
    QDBusMessage get = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
    QDBusPendingCall pending = QDBusConnection(QStringLiteral("watcher")).asyncCall(get);
    // The window's thread answers it: waited for with its events serviced.
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 5000) || pending.isError())
      return QStringLiteral("(no answer)");
    const QDBusArgument tip =
        qvariant_cast<QDBusArgument>(qvariant_cast<QDBusVariant>(pending.reply().arguments().at(0))
                                         .variant());
    // (icon name, icon pixmaps, title, text)
    QString icon, title, text;
    tip.beginStructure();
    tip >> icon;
    tip.beginArray();
    while (!tip.atEnd()) {
      int width = 0, height = 0;
      QByteArray pixels;
      tip.beginStructure();
      tip >> width >> height >> pixels;
      tip.endStructure();
    }
    tip.endArray();
    tip >> title >> text;
    tip.endStructure();
    return title;
  }

  bool ToolTipBecomes(const std::function<bool(const QString &)> &wanted) {
    return QTest::qWaitFor([&] { return wanted(ItemToolTip()); }, 15000);
  }

  void StartSlowDownload() {
    form().edt1->setText("2");
    ASSERT_EQ(form().AddUrls({QString::fromStdString(server.url("/slow.bin"))}), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form().downloads().runningCount() == 1; }, 5000));
  }

  TkvForm &form() { return window.form; }

  static inline SessionBus *bus = nullptr;
  static inline FakeWatcher *watcher = nullptr;
  static inline QThread *thread = nullptr;
  static inline bool registered = false;
  TestServer server;
  TempDir dir;
  ShownWindow window;
};

TEST_F(Tray, TheItemRegistersAndItsToolTipTellsTheProgress) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->items().isEmpty(); }, 10000))
      << "no item registered with the tray";
  EXPECT_TRUE(form().tray()->available());
  EXPECT_TRUE(ToolTipBecomes([](const QString &tip) { return tip == "tessel: no download running"; }))
      << ItemToolTip().toStdString();

  StartSlowDownload();
  // "tessel: 1 download running, 12.3 % of 1.9 MB, 195.3 KB/s"
  QString tip;
  ASSERT_TRUE(ToolTipBecomes([&](const QString &now) {
    tip = now;
    return now.startsWith("tessel: 1 download running, ") && now.contains(" % of 1.9 MB, ") &&
           !now.contains(" 0.0 % ");
  })) << tip.toStdString();
  const double percent = tip.section(", ", 1, 1).section(' ', 0, 0).toDouble();
  const JobFigures figures = form().downloads().job(form().ShownDownload())->figures();
  EXPECT_GT(percent, 0);
  EXPECT_LE(percent, figures.received * 100.0 / figures.file_size + 0.05) << "ahead of the download";

  // Pause all from the tray's menu.
  form().tray()->pauseAllAction()->trigger();
  EXPECT_TRUE(ToolTipBecomes([](const QString &now) { return now == "tessel: no download running"; }))
      << ItemToolTip().toStdString();
  EXPECT_EQ(form().downloads().queue().items()[0].state, QueueState::Paused);
  form().tray()->resumeAllAction()->trigger();
  EXPECT_TRUE(ToolTipBecomes([](const QString &now) { return now.startsWith("tessel: 1 download"); }))
      << ItemToolTip().toStdString();
}

// With the setting on, a close while a download runs hides the window, asks nothing and lets
// the download run; the tray brings the window back, and its Quit still asks before it stops.
TEST_F(Tray, ClosingWhileADownloadRunsHidesTheWindowWhenChosen) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->items().isEmpty(); }, 10000));
  form().parameters()->closeToTrayBox()->setChecked(true);
  EXPECT_TRUE(WindowSettings().value(kCloseToTraySetting).toBool());
  StartSlowDownload();
  BoxRecorder boxes;

  EXPECT_FALSE(form().close());
  EXPECT_FALSE(form().isVisible());
  EXPECT_TRUE(boxes.boxes.empty());
  const std::int64_t before = form().downloads().job(form().ShownDownload())->figures().received;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const DownloadJob *job = form().downloads().job(form().ShownDownload());
        return job && job->figures().received > before + 100000;
      },
      10000))
      << "the download goes on while the window is hidden";

  emit form().tray()->menu()->aboutToShow();
  EXPECT_EQ(form().tray()->showAction()->text(), "&Show the window");
  form().tray()->showAction()->trigger();
  EXPECT_TRUE(form().isVisible());

  form().tray()->showAction()->trigger();  // Hide
  EXPECT_FALSE(form().isVisible());
  boxes.answer = IDYES;
  form().tray()->quitAction()->trigger();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Question);
  EXPECT_EQ(form().downloads().runningCount(), 0) << "Quit stopped the download";
}

// With the setting off (as it starts), a close while a download runs asks as ever, and No keeps
// the window; without downloads the setting closes nothing into the tray.
TEST_F(Tray, ClosingAsksAsBeforeWhenNotChosen) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->items().isEmpty(); }, 10000));
  EXPECT_FALSE(form().parameters()->closeToTrayBox()->isChecked());
  StartSlowDownload();
  BoxRecorder boxes;
  boxes.answer = IDNO;
  EXPECT_FALSE(form().close());
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Question);
  EXPECT_TRUE(form().isVisible());
  EXPECT_EQ(form().downloads().runningCount(), 1);

  form().downloads().pauseAll();
  ASSERT_TRUE(WaitForDownloads(form()));
  form().parameters()->closeToTrayBox()->setChecked(true);
  EXPECT_TRUE(form().close()) << "nothing runs: the window closes";
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

}  // namespace

#include "TrayTest.moc"

// The desktop notifications of the window's list, on a session bus of the test's own with a
// notification service of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QCheckBox>
#include <QDBusError>
#include <QLineEdit>
#include <QTest>
#include <QVariantMap>

#include "Files.h"
#include "ParametersPage.h"
#include "QueuePage.h"
#include "SessionBus.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"

using namespace tessel::test;

namespace {

// What the freedesktop.org notification service is asked to show.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    QString app, summary, body;
    uint replaces = 0;
  };
  std::vector<Shown> shown;

 public slots:
  uint Notify(const QString &app, uint replaces, const QString &, const QString &summary,
              const QString &body, const QStringList &, const QVariantMap &, int) {
    shown.push_back({app, summary, body, replaces});
    return replaces != 0 ? replaces : static_cast<uint>(shown.size());
  }
};

// The fake service on a private bus, one for all the tests of a process: Qt keeps its
// connection to the session bus for the whole process.
class Notifications : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus = new SessionBus;
    service = new FakeNotifications;
    if (bus->address().empty())
      return;
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "notifications");
    registered = connection.isConnected() &&
                 connection.registerObject("/org/freedesktop/Notifications", service,
                                           QDBusConnection::ExportAllSlots) &&
                 connection.registerService("org.freedesktop.Notifications");
  }
  static void TearDownTestSuite() {
    QDBusConnection::disconnectFromBus("notifications");
    delete service;
    delete bus;
  }
  void SetUp() override {
    ASSERT_TRUE(registered) << "no private bus with the notification service";
    service->shown.clear();
  }

  static inline SessionBus *bus = nullptr;
  static inline FakeNotifications *service = nullptr;
  static inline bool registered = false;
  FakeNotifications &notifications = *service;
};

TEST_F(Notifications, ACompletedAndAFailedDownloadEachSaySo) {
  TestServer server;
  server.serve("/ok.bin", random_bytes(5000, 81));
  TempDir dir;
  ShownWindow window;
  BoxRecorder boxes;
  window.form.cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
  window.form.AddUrls({QString::fromStdString(server.url("/ok.bin")),
                       QString::fromStdString(server.url("/missing.bin"))});
  ASSERT_TRUE(WaitForDownloads(window.form));
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.shown.size() == 2; }, 10000));

  // In the order they ended, whichever that was.
  std::vector<std::string> seen;
  for (const FakeNotifications::Shown &n : notifications.shown) {
    EXPECT_EQ(n.app.toStdString(), "tessel");
    seen.push_back(n.summary.toStdString() + " | " + n.body.left(13).toStdString());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Download complete | ok.bin",
                                            "Download failed | missing.bin: "}));
  EXPECT_TRUE(boxes.boxes.empty()) << "rows added to the list end without a box";
}

// Many completions at once are one notification, which each update replaces; each failure has
// one of its own, with its reason.
TEST_F(Notifications, ABurstOfCompletionsIsOneNotificationAndEachFailureHasItsOwn) {
  TestServer server;
  QStringList urls;
  for (int n = 0; n < 8; ++n) {
    server.serve("/f" + std::to_string(n) + ".bin", random_bytes(3000, 90 + n));
    urls.append(QString::fromStdString(server.url("/f" + std::to_string(n) + ".bin")));
  }
  urls.append(QString::fromStdString(server.url("/gone.bin")));
  urls.append(QString::fromStdString(server.url("/lost.bin")));
  TempDir dir;
  ShownWindow window;
  BoxRecorder boxes;
  window.form.cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
  window.form.AddUrls(urls);
  ASSERT_TRUE(WaitForDownloads(window.form));

  auto completions = [&] {
    std::vector<FakeNotifications::Shown> out;
    for (const FakeNotifications::Shown &n : notifications.shown)
      if (!n.summary.startsWith("Download failed"))
        out.push_back(n);
    return out;
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto c = completions();
        return !c.empty() && c.back().summary == "8 downloads complete";
      },
      10000))
      << (completions().empty() ? "none" : completions().back().summary.toStdString());
  // The service numbers its notifications 1, 2, ... in the order they came.
  const auto first = std::find_if(notifications.shown.begin(), notifications.shown.end(),
                                  [](const FakeNotifications::Shown &n) {
                                    return !n.summary.startsWith("Download failed");
                                  });
  const uint firstId = static_cast<uint>(first - notifications.shown.begin()) + 1;
  const auto c = completions();
  EXPECT_EQ(c.front().replaces, 0u);
  for (std::size_t k = 1; k < c.size(); ++k)
    EXPECT_EQ(c[k].replaces, firstId) << "update " << k << " replaces the burst's notice";
  EXPECT_TRUE(c.back().body.endsWith(" and 5 more")) << c.back().body.toStdString();

  std::vector<std::string> failures;
  for (const FakeNotifications::Shown &n : notifications.shown)
    if (n.summary == "Download failed")
      failures.push_back(n.body.section(':', 0, 0).toStdString());
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"gone.bin", "lost.bin"}));
}

// Turned off in the Parameters tab: nothing reaches the desktop, and it stays off. What ended
// meanwhile is not told later either: once they are turned on again, a marker download's
// notification is the first and only one, and names the marker alone.
TEST_F(Notifications, TurnedOffNoneIsSent) {
  TestServer server;
  server.serve("/ok.bin", random_bytes(5000, 83));
  server.serve("/marker.bin", random_bytes(5000, 84));
  TempDir dir;
  IsolatedSettings settings;
  {
    ShownWindow window(&settings);
    window.form.parameters()->notifyBox()->click();
  }
  ShownWindow window(&settings);
  BoxRecorder boxes;
  EXPECT_FALSE(window.form.parameters()->notifyBox()->isChecked());
  window.form.cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
  window.form.AddUrls({QString::fromStdString(server.url("/ok.bin")),
                       QString::fromStdString(server.url("/missing.bin"))});
  ASSERT_TRUE(WaitForDownloads(window.form));

  window.form.parameters()->notifyBox()->click();
  window.form.AddUrls({QString::fromStdString(server.url("/marker.bin"))});
  ASSERT_TRUE(WaitForDownloads(window.form));
  // The window's calls reach the service in the order they were sent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications.shown.empty(); }, 10000));
  ASSERT_EQ(notifications.shown.size(), 1u) << notifications.shown[0].body.toStdString();
  EXPECT_EQ(notifications.shown[0].summary.toStdString(), "Download complete");
  EXPECT_EQ(notifications.shown[0].body.toStdString(), "marker.bin");
}

}  // namespace

#include "NotifyTest.moc"

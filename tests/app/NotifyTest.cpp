// The desktop notifications of the window's list, on a session bus of the test's own with a
// notification service of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusError>
#include <QLineEdit>
#include <QTest>
#include <QVariantMap>

#include "Files.h"
#include "QueuePage.h"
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
  };
  std::vector<Shown> shown;

 public slots:
  uint Notify(const QString &app, uint, const QString &, const QString &summary,
              const QString &body, const QStringList &, const QVariantMap &, int) {
    shown.push_back({app, summary, body});
    return static_cast<uint>(shown.size());
  }
};

// A private session bus; its address is put where Qt looks for it.
class SessionBus {
 public:
  SessionBus() {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               ("--print-address=" + fd).c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[512] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
      const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
      if (buffer[got - 1] == '\n')
        break;
    }
    ::close(fds[0]);
    address_ = std::string(buffer, got);
    while (!address_.empty() && address_.back() == '\n')
      address_.pop_back();
    if (!address_.empty())
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(Notifications, ACompletedAndAFailedDownloadEachSaySo) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  QDBusConnection service =
      QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notifications");
  ASSERT_TRUE(service.isConnected()) << service.lastError().message().toStdString();
  FakeNotifications notifications;
  ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &notifications,
                                     QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));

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
  QDBusConnection::disconnectFromBus("notifications");
}

}  // namespace

#include "NotifyTest.moc"

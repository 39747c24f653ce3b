// What the Parameters tab sets for the downloads' requests (a login per site, a proxy, extra
// header lines) against real loopback servers, and where its passwords go: into a real secret
// service (GNOME Keyring's daemon, unlocked with a password of the test's, on a session bus of
// the test's own), never into tessel.conf; without one, nowhere but the running window.
#include <gtest/gtest.h>

// libsecret's headers before Qt's, which define "signals" as a macro.
#include <libsecret/secret.h>

#include <filesystem>
#include <string>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>

#include "ChildProcess.h"
#include "Downloads.h"
#include "Files.h"
#include "ParametersPage.h"
#include "RemoteControl.h"
#include "SessionBus.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"

using namespace tessel::test;

namespace {

std::string Basic(const std::string &user, const std::string &password) {
  return "Basic " + QByteArray::fromStdString(user + ":" + password).toBase64().toStdString();
}

// The secret service a desktop runs: GNOME Keyring's daemon on a private bus, its login keyring
// (in the test's own data folder) unlocked. One for all the tests of a process: GLib keeps its
// connection to the session bus for the whole process.
class Keyring : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus = new SessionBus;
    folder = new TempDir;
    write_file(folder->path() / "password", "keyring-test-password");
    daemon = new Child({"sh", "-c",
                        "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
                        (folder->path() / "password").string()},
                       {}, folder->path(), folder->path() / "keyring.log");
    if (bus->address().empty())
      return;
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "keyring");
    ready = WaitFor(
        [&] {
          return connection.interface()->isServiceRegistered(
              QStringLiteral("org.freedesktop.secrets"));
        },
        std::chrono::seconds(20));
    QDBusConnection::disconnectFromBus("keyring");
  }
  static void TearDownTestSuite() {
    delete daemon;
    delete folder;
    delete bus;
  }
  void SetUp() override {
    ASSERT_TRUE(ready) << "no secret service on the private bus: "
                       << read_file(folder->path() / "keyring.log");
  }

  // What the secret service holds under a name of the window's, asked as any of its clients
  // would.
  static std::string Kept(const std::string &name) {
    static const SecretSchema schema = {
        "org.tessel.Secret",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(&schema, nullptr, &error, "name", name.c_str(),
                                                static_cast<char *>(nullptr));
    g_clear_error(&error);
    const std::string text = secret ? secret : "";
    secret_password_free(secret);
    return text;
  }

  static inline SessionBus *bus = nullptr;
  static inline TempDir *folder = nullptr;
  static inline Child *daemon = nullptr;
  static inline bool ready = false;
};

std::string Conf() {
  return read_file(WindowSettings().fileName().toStdString());
}

void SetSite(ParametersPage &page, const std::string &site, const QString &user,
             const QString &password) {
  page.siteBox()->setText(QString::fromStdString(site));
  page.siteUserBox()->setText(user);
  page.sitePasswordBox()->setText(password);
  page.siteSetButton()->click();
}

// Adds a download of url into folder and waits for its end; its row's state.
QueueState Fetch(TkvForm &form, const std::string &url, const TempDir &folder,
                 const std::string &name) {
  const std::uint64_t id =
      form.downloads().add(QString::fromStdString(url),
                           QString::fromStdString((folder.path() / name).string()), 2);
  EXPECT_TRUE(WaitForDownloads(form));
  const QueueItem *row = form.downloads().item(id);
  return row ? row->state : QueueState::Failed;
}

TEST_F(Keyring, ASiteLoginIsKeptThereUsedAfterARestartAndSentToItsSiteAlone) {
  const std::string body = random_bytes(300000, 41);
  const std::string password = "pa ss:w\xC3\xB6rd";
  TestServer site("127.0.0.1");
  TestServer other("127.0.0.2");
  Reply locked;
  locked.authorization = Basic("alice", password);
  site.serve("/f.bin", body, locked);
  Reply moved;
  moved.status = 302;
  moved.location = other.url("/g.bin");
  moved.misbehave_on_head = true;
  site.serve("/moved", "", moved);
  other.serve("/g.bin", body);
  IsolatedSettings settings;
  TempDir dir;
  {
    ShownWindow window(&settings);
    ParametersPage &page = *window.form.parameters();
    EXPECT_TRUE(page.secretsNote()->text().startsWith("Passwords are kept in the desktop's "
                                                      "secret service"))
        << page.secretsNote()->text().toStdString();
    SetSite(page, site.host(), "alice", QString::fromStdString(password));
    ASSERT_EQ(page.sitesList()->topLevelItemCount(), 1);
    EXPECT_EQ(page.sitesList()->topLevelItem(0)->text(0).toStdString(), site.host());
    EXPECT_EQ(Kept("site:" + site.host()), password);
  }
  const std::string conf = Conf();
  EXPECT_NE(conf.find("alice"), std::string::npos);
  for (const std::string &secret : {password, Basic("alice", password).substr(6)})
    EXPECT_EQ(conf.find(secret), std::string::npos) << conf;

  ShownWindow next(&settings);
  EXPECT_EQ(next.form.parameters()->sitesList()->topLevelItem(0)->text(2), "kept");
  EXPECT_EQ(Fetch(next.form, site.url("/f.bin"), dir, "f.bin"), QueueState::Complete);
  EXPECT_EQ(read_file(dir.path() / "f.bin"), body);
  for (const ReceivedRequest &request : site.requests())
    EXPECT_EQ(request.status == 401, false) << request.head;

  // Where the site sends the download on, and another site asked directly, get nothing of it.
  EXPECT_EQ(Fetch(next.form, site.url("/moved"), dir, "g.bin"), QueueState::Complete);
  EXPECT_EQ(Fetch(next.form, other.url("/g.bin"), dir, "h.bin"), QueueState::Complete);
  ASSERT_FALSE(other.requests().empty());
  for (const ReceivedRequest &request : other.requests())
    EXPECT_EQ(request.header("Authorization"), "") << request.head;
  EXPECT_EQ(read_file(dir.path() / "h.bin"), body);

  // Removed, it leaves the service too.
  next.form.parameters()->siteBox()->setText(QString::fromStdString(site.host()));
  next.form.parameters()->siteRemoveButton()->click();
  EXPECT_EQ(next.form.parameters()->sitesList()->topLevelItemCount(), 0);
  EXPECT_EQ(Kept("site:" + site.host()), "");
}

// The proxy carries every request: the origin is never reached, and what the proxy serves is
// the file. Its password is in the service, and the proxy gets it after a restart too.
TEST_F(Keyring, AProxyCarriesTheDownloadsWithItsPasswordKeptThere) {
  TestServer origin("127.0.0.1");
  origin.serve("/f.bin", random_bytes(200000, 42));
  const std::string through = random_bytes(200000, 43);
  TestServer proxy("127.0.0.3");
  Reply login;
  login.authorization = Basic("pete", "proxy-s3cret");
  login.as_proxy = true;
  proxy.serve(origin.url("/f.bin"), through, login);
  IsolatedSettings settings;
  TempDir dir;
  {
    ShownWindow window(&settings);
    ParametersPage &page = *window.form.parameters();
    page.proxyBox()->setText(QString::fromStdString(proxy.host()));
    page.proxyUserBox()->setText("pete");
    page.proxyPasswordBox()->setText("proxy-s3cret");
    emit page.proxyPasswordBox()->editingFinished();
    EXPECT_EQ(Kept("proxy"), "proxy-s3cret");
    EXPECT_EQ(Fetch(window.form, origin.url("/f.bin"), dir, "a.bin"), QueueState::Complete);
  }
  EXPECT_EQ(Conf().find("proxy-s3cret"), std::string::npos);
  ShownWindow next(&settings);
  EXPECT_EQ(next.form.parameters()->proxyBox()->text().toStdString(), proxy.host());
  EXPECT_EQ(next.form.parameters()->proxyPasswordBox()->text(), "proxy-s3cret");
  EXPECT_EQ(Fetch(next.form, origin.url("/f.bin"), dir, "b.bin"), QueueState::Complete);
  for (const char *name : {"a.bin", "b.bin"})
    EXPECT_EQ(read_file(dir.path() / name), through) << name;
  EXPECT_TRUE(origin.requests().empty());
  ASSERT_FALSE(proxy.requests().empty());
  for (const ReceivedRequest &request : proxy.requests())
    EXPECT_EQ(request.status == 407, false) << request.head;
}

TEST_F(Keyring, TheRemoteControlsSecretMovesThereFromItsFile) {
  IsolatedSettings settings;
  {
    ShownWindow window(&settings);
    window.form.remoteControl()->apply(false, 6800, "rpc-token-1234567890");
  }
  EXPECT_FALSE(QFile::exists(RemoteControl::SecretPath()));
  EXPECT_EQ(Kept("rpc"), "rpc-token-1234567890");
  EXPECT_EQ(Conf().find("rpc-token"), std::string::npos);
  {
    ShownWindow again(&settings);
    EXPECT_EQ(again.form.remoteControl()->secret(), "rpc-token-1234567890");
  }
  // A file left by a run without the service is taken in, and goes.
  write_file(RemoteControl::SecretPath().toStdString(), "from-the-file");
  ShownWindow third(&settings);
  EXPECT_EQ(third.form.remoteControl()->secret(), "from-the-file");
  EXPECT_FALSE(QFile::exists(RemoteControl::SecretPath()));
  EXPECT_EQ(Kept("rpc"), "from-the-file");
}

// No session bus here (the suite's own setting): the tab says so, and the password serves this
// run and is written nowhere.
TEST(Requests, WithoutASecretServiceAPasswordLastsTheRunAndIsNeverWritten) {
  const std::string body = random_bytes(100000, 44);
  TestServer site;
  Reply locked;
  locked.authorization = Basic("bob", "only-now");
  site.serve("/f.bin", body, locked);
  IsolatedSettings settings;
  TempDir dir;
  {
    ShownWindow window(&settings);
    ParametersPage &page = *window.form.parameters();
    EXPECT_TRUE(page.secretsNote()->text().startsWith("No secret service runs"))
        << page.secretsNote()->text().toStdString();
    SetSite(page, site.host(), "bob", "only-now");
    EXPECT_EQ(Fetch(window.form, site.url("/f.bin"), dir, "f.bin"), QueueState::Complete);
    EXPECT_EQ(read_file(dir.path() / "f.bin"), body);
  }
  for (const auto &entry : std::filesystem::recursive_directory_iterator(settings.dir.path()))
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("only-now"), std::string::npos) << entry.path();
    }
  ShownWindow next(&settings);
  QTreeWidgetItem *row = next.form.parameters()->sitesList()->topLevelItem(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text(1), "bob");
  EXPECT_EQ(row->text(2), "needed again");
  EXPECT_EQ(Fetch(next.form, site.url("/f.bin"), dir, "g.bin"), QueueState::Failed);
}

// Extra header lines go with every request; those that would put a secret into tessel.conf, and
// those that are no header line, are left out with a reason.
TEST(Requests, ExtraHeadersGoWithEveryRequestAndSecretOnesAreRefused) {
  TestServer server;
  server.serve("/f.bin", random_bytes(300000, 45));
  IsolatedSettings settings;
  TempDir dir;
  {
    ShownWindow window(&settings);
    QPlainTextEdit *box = window.form.parameters()->headersBox();
    box->setPlainText("X-Team: blue\nCookie: id=42\nnot a header\n  Accept-Language:  eo  ");
    const QString problems = window.form.parameters()->headersProblems()->text();
    EXPECT_TRUE(problems.contains("Cookie lines are not kept")) << problems.toStdString();
    EXPECT_TRUE(problems.contains("left out: not a header")) << problems.toStdString();
  }
  EXPECT_EQ(Conf().find("id=42"), std::string::npos);
  ShownWindow next(&settings);
  EXPECT_EQ(Fetch(next.form, server.url("/f.bin"), dir, "f.bin"), QueueState::Complete);
  ASSERT_FALSE(server.requests().empty());
  for (const ReceivedRequest &request : server.requests()) {
    EXPECT_EQ(request.header("X-Team"), "blue") << request.head;
    EXPECT_EQ(request.header("Accept-Language"), "eo") << request.head;
    EXPECT_EQ(request.header("Cookie"), "") << request.head;
  }
}

// What the boxes refuse, in the status bar, with what was set before kept.
TEST(Requests, AProxyOrASiteThatCannotBeIsRefused) {
  ShownWindow window;
  ParametersPage &page = *window.form.parameters();
  struct Case {
    QString proxy;
    QString message;
  } proxies[] = {
      {"ftp://host:21", "Not a proxy: ftp://host:21"},
      {"http://user:pw@host:3128", "The proxy's user and password go in their own boxes"},
  };
  for (const Case &c : proxies) {
    page.proxyBox()->setText(c.proxy);
    emit page.proxyBox()->editingFinished();
    EXPECT_TRUE(window.form.statusBar()->currentMessage().startsWith(c.message))
        << window.form.statusBar()->currentMessage().toStdString();
    EXPECT_EQ(page.proxyBox()->text(), "");
  }
  for (const char *site : {"http://host/path", "", "user@host"}) {
    SetSite(page, site, "u", "p");
    EXPECT_TRUE(window.form.statusBar()->currentMessage().startsWith("Not a site"))
        << site << ": " << window.form.statusBar()->currentMessage().toStdString();
  }
  SetSite(page, "Example.ORG:8080", "", "p");
  EXPECT_EQ(window.form.statusBar()->currentMessage(), "A login for example.org:8080 needs a user");
  EXPECT_EQ(page.sitesList()->topLevelItemCount(), 0);
}

}  // namespace

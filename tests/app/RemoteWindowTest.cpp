// The window serving aria2's JSON-RPC interface: turned on in the Parameters tab, remembered
// with its secret (kept apart from tessel.conf, for its owner only), a client's download
// becoming a row of the list, and the user's rows visible to the client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>
#include <future>

#include "Files.h"
#include "QueuePage.h"
#include "RemoteControl.h"
#include "TestServer.h"
#include "WindowTesting.h"
#include "platform/Ticks.h"
#include "umain.h"

using namespace tessel::test;

namespace {

std::size_t append(char *data, std::size_t size, std::size_t count, void *to) {
  static_cast<std::string *>(to)->append(data, size * count);
  return size * count;
}

// A call from another thread, as a client's would come: the window's thread answers it, so the
// test keeps servicing events until the answer is there.
std::string Call(int port, const std::string &body) {
  auto answer = std::async(std::launch::async, [port, body] {
    std::string out;
    CURL *h = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    return out;
  });
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      30000));
  return answer.get();
}

TEST(RemoteWindow, AClientsDownloadIsARowAndTheUsersRowsAreTheClients) {
  IsolatedSettings settings;
  TempDir dir;
  TestServer server;
  const std::string bytes = random_bytes(300000, 71);
  server.serve("/r/client.bin", bytes);
  // Paced, so that the user's row is still running when the user pauses it: at full speed a
  // loaded machine may finish it first, and the row is then rightly complete.
  Reply slow;
  slow.pace = 20000;
  server.serve("/r/user.bin", bytes, slow);
  std::string secret;
  int port = 0;
  {
    ShownWindow window(&settings);
    TkvForm &form = window.form;
    auto *box = form.findChild<RemoteControlRows *>();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->enableBox()->isChecked()) << "off unless the user turns it on";
    EXPECT_FALSE(form.remoteControl()->serving());
    box->enableBox()->setChecked(true);
    box->portBox()->setValue(0);
    box->secretEdit()->clear();  // a random one is made
    QTest::mouseClick(box->applyButton(), Qt::LeftButton);
    ASSERT_TRUE(form.remoteControl()->serving()) << form.remoteControl()->problem().toStdString();
    port = form.remoteControl()->port();
    secret = form.remoteControl()->secret().toStdString();
    EXPECT_GE(secret.size(), 16u);
    EXPECT_EQ(box->secretEdit()->text().toStdString(), secret);

    const std::string token = "\"token:" + secret + "\"";
    const std::string added = Call(port, R"({"id":1,"method":"aria2.addUri","params":[)" + token +
                                             ",[\"" + server.url("/r/client.bin") +
                                             "\"],{\"dir\":\"" + dir.path().string() + "\"}]}");
    ASSERT_NE(added.find("\"result\":\""), std::string::npos) << added;
    ASSERT_EQ(form.downloads().queue().items().size(), 1u);
    ASSERT_TRUE(WaitForDownloads(form));
    EXPECT_EQ(read_file(dir.path() / "client.bin"), bytes);
    ASSERT_EQ(form.queuePage()->list()->topLevelItemCount(), 1);
    EXPECT_EQ(form.queuePage()->list()->topLevelItem(0)->text(QueuePage::kName), "client.bin");

    // The user's row, paused at once: the client sees it waiting with its file.
    const std::uint64_t mine =
        form.downloads().add(QString::fromStdString(server.url("/r/user.bin")),
                             QString::fromStdString((dir.path() / "user.bin").string()), 2);
    form.downloads().pause(mine);
    const std::string waiting =
        Call(port, R"({"id":2,"method":"aria2.tellWaiting","params":[)" + token + ",0,10]}");
    EXPECT_NE(waiting.find("user.bin"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("\"status\":\"paused\""), std::string::npos) << waiting;
    const std::string stopped =
        Call(port, R"({"id":3,"method":"aria2.tellStopped","params":[)" + token + ",0,10]}");
    EXPECT_NE(stopped.find("\"status\":\"complete\""), std::string::npos) << stopped;
    const std::string refused = Call(port, R"({"id":4,"method":"aria2.tellActive","params":[]})");
    EXPECT_NE(refused.find("Unauthorized"), std::string::npos) << refused;
  }
  // Remembered: the next window serves again, with the same secret, which tessel.conf does not
  // hold and only its owner may read.
  struct stat st {};
  ASSERT_EQ(::stat(RemoteControl::SecretPath().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QSettings conf(QStringLiteral("tessel"), QStringLiteral("tessel"));
  EXPECT_EQ(read_file(conf.fileName().toStdString()).find(secret), std::string::npos);
  ShownWindow again(&settings);
  ASSERT_TRUE(again.form.remoteControl()->serving());
  EXPECT_EQ(again.form.remoteControl()->secret().toStdString(), secret);
}

// A client reads a download's speed as what arrived of it between readings, on the clock the
// list measures with: under a shared limit the segments' own speeds add up to more than arrives.
TEST(RemoteWindow, ADownloadsSpeedIsWhatArrivedOfIt) {
  IsolatedSettings settings;
  TempDir dir;
  TestServer server;
  Reply slow;
  slow.pace = 40000;
  server.serve("/r/paced.bin", random_bytes(3'000'000, 72), slow);
  Downloads downloads(QString::fromStdString((dir.path() / "downloads.list").string()));
  downloads.setSpeedLimit(100000);
  RemoteControl remote(downloads);
  const std::uint64_t id =
      downloads.add(QString::fromStdString(server.url("/r/paced.bin")),
                    QString::fromStdString((dir.path() / "paced.bin").string()), 4);
  const auto arrived = [&] {
    const DownloadJob *job = downloads.job(id);
    return job != nullptr ? job->figures().received : -1;
  };
  SetTickCountForTesting(5000);
  ASSERT_TRUE(QTest::qWaitFor([&] { return arrived() > 0; }, 20000));
  const tessel::rpc::LiveFigures first = remote.live(id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return arrived() > first.received; }, 20000));
  SetTickCountForTesting(6000);
  const tessel::rpc::LiveFigures later = remote.live(id);
  SetTickCountForTesting(std::nullopt);
  ASSERT_GT(later.received, first.received);
  EXPECT_EQ(later.speed, std::min<std::int64_t>(later.received - first.received, 100000));
}

}  // namespace

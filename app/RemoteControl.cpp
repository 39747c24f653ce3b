/*
 * Serves the window's downloads to JSON-RPC clients, and remembers whether to do so, the port and
 * the secret. A request arrives on the server's thread, where the handler built in start() queues
 * it to the window's thread; there the service carries it out through the RemoteQueue methods
 * below, and the handler waits for the reply. Row changes go the other way, from the signals of
 * Downloads through the service to the server's broadcast. Service and server are made and dropped
 * together, so a change of port or secret means stop() and then start(), as apply() does. The rows
 * on the tab call apply() and redraw on changed().
 */
#include "RemoteControl.h"

#include <sys/random.h>

#include <chrono>
#include <future>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "FileName.h"
#include "ParametersPage.h"
#include "SecretStore.h"

using namespace tessel::rpc;

namespace {

const QString kEnabledKey = QStringLiteral("remote/enabled");
const QString kPortKey = QStringLiteral("remote/port");
// Set while the secret is in the desktop's secret service rather than in its file.
const QString kSecretKeptKey = QStringLiteral("remote/secretInService");
const QString kSecretName = QStringLiteral("rpc");
// A call the window's thread has not answered in this long gets an error (a modal box may hold
// the thread); the client can ask again.
constexpr auto kWindowAnswer = std::chrono::seconds(10);

// QSettings cannot be copied; the object returned here is built directly in the caller's variable.
QSettings Settings() {
  return QSettings(QStringLiteral("tessel"), QStringLiteral("tessel"));
}

QString RandomSecret() {
  unsigned char bytes[18];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return {};
  // 18 bytes are a multiple of three, so Base64 gives 24 characters with no "=" at the end, and
  // the URL alphabet leaves out "+" and "/".
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes)
                                 .toBase64(QByteArray::Base64UrlEncoding));
}

}  // namespace

// Derived from the path QSettings reports, so the file follows tessel.conf when XDG_CONFIG_HOME
// moves it.
QString RemoteControl::SecretPath() {
  return QFileInfo(Settings().fileName()).absolutePath() + QStringLiteral("/rpc-secret");
}

// The secret has to be read before start() runs, because start() hands it to the service once.
RemoteControl::RemoteControl(Downloads &downloads, QObject *parent)
    : QObject(parent), downloads_(downloads) {
  QSettings settings = Settings();
  enabled_ = settings.value(kEnabledKey, false).toBool();
  bool ok = false;
  // A missing or unreadable value leaves ok false, and port_ keeps its 6800; so does a number out
  // of range, such as 70000.
  const int port = settings.value(kPortKey).toInt(&ok);
  if (ok && port >= 0 && port <= 65535)
    port_ = port;
  // The file is tried before the service because keepSecret() deletes it once the service has
  // taken the secret: a file that is still there holds the current one.
  QFile file(SecretPath());
  if (file.open(QIODevice::ReadOnly)) {
    secret_ = QString::fromUtf8(file.readAll()).trimmed();
    // A file from a session without a secret service moves into the one that runs now.
    if (SecretStore::Available())
      keepSecret();
  } else if (settings.value(kSecretKeptKey, false).toBool()) {
    secret_ = SecretStore::Lookup(kSecretName);
  }
  // These connections last as long as this object, while service_ comes and goes with start() and
  // stop(), hence the test at each signal.
  connect(&downloads_, &Downloads::rowChanged, this, [this](std::uint64_t id) {
    if (service_)
      service_->row_changed(id);
  });
  connect(&downloads_, &Downloads::rowsChanged, this, [this] {
    if (service_)
      service_->rows_changed();
  });
  if (enabled_)
    start();
}

// Going through stop() sets the closing flag before the server is destroyed; left to the members'
// destructors, a waiting handler would not learn of it.
RemoteControl::~RemoteControl() {
  stop();
}

int RemoteControl::port() const {
  return server_ ? server_->port() : port_;
}

// The choice is saved before start() is tried, so a port that cannot be served on is still
// remembered and tried again at the next launch. changed() is emitted in that case too, which lets
// the rows show problem().
void RemoteControl::apply(bool on, int port, const QString &secret) {
  stop();
  enabled_ = on;
  port_ = port;
  secret_ = secret.trimmed();
  if (on && secret_.isEmpty())
    secret_ = RandomSecret();
  QSettings settings = Settings();
  settings.setValue(kEnabledKey, enabled_);
  settings.setValue(kPortKey, port_);
  // Turning the interface off with an empty box writes no secret, so the one kept earlier stays
  // where it is.
  if (!secret_.isEmpty())
    keepSecret();
  if (enabled_)
    start();
  emit changed();
}

void RemoteControl::keepSecret() {
  QString unused;
  const bool inService = SecretStore::Store(kSecretName, QStringLiteral("JSON-RPC secret"),
                                            secret_, unused);
  // The constructor consults this flag only when the file cannot be opened.
  Settings().setValue(kSecretKeptKey, inService);
  if (inService) {
    QFile::remove(SecretPath());
    return;
  }
  // Owner-only from its creation: QSaveFile writes a temporary of the same mode first.
  QDir().mkpath(QFileInfo(SecretPath()).absolutePath());
  // commit() renames the finished temporary over the old file, so an interrupted write leaves the
  // earlier secret whole.
  QSaveFile out(SecretPath());
  if (out.open(QIODevice::WriteOnly)) {
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(secret_.toUtf8());
    out.commit();
  }
}

// Expects stop() to have run, or nothing to have been started yet. On failure both objects are
// dropped again, so serving() is false and problem_ holds the reason.
void RemoteControl::start() {
  problem_.clear();
  // A client that keeps a download's GID finds it again after the window restarts.
  downloads_.nameRows();
  // The service exists before the server does and outlives it in stop(), so its callback may find
  // server_ null and then sends nothing.
  service_ = std::make_unique<Aria2Service>(*this, secret_.toStdString(), TESSEL_VERSION,
                                            [this](const std::string &text) {
                                              if (server_)
                                                server_->broadcast(text);
                                            });
  ServerOptions options;
  options.port = port_;
  options.secret_set = !secret_.isEmpty();
  // A fresh flag for each start: calls still queued from the previous server hold that server's
  // flag, which stays true.
  closing_ = std::make_shared<std::atomic<bool>>(false);
  // The server's thread hands each request to the window's thread and waits for its answer.
  auto handler = [this, closing = closing_](const Request &request) -> Reply {
    // The promise is shared because the handler may give up first; the queued lambda can then
    // still set a value on a live object. The request is copied into the lambda for the same
    // reason.
    auto answer = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = answer->get_future();
    // Running the request in the window's event loop keeps the queue and the Qt objects on one
    // thread, so the methods below need no locks.
    QMetaObject::invokeMethod(
        this,
        [this, request, answer, closing] {
          // Served by the server that asked, not by one turned on since.
          if (!closing->load())
            answer->set_value(service_->handle(request));
        },
        Qt::QueuedConnection);
    const auto until = std::chrono::steady_clock::now() + kWindowAnswer;
    // stop() runs on the very thread the answer has to come from, so no answer can arrive
    // meanwhile. Waiting in steps of 50 ms lets the handler notice the flag soon instead of
    // sitting out the ten seconds.
    while (reply.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (closing->load() || std::chrono::steady_clock::now() > until)
        return {500, json::serialize(error_reply(nullptr, {kMethodError, "The window is busy."})),
                nullptr};
    }
    return reply.get();
  };
  server_ = std::make_unique<RpcServer>(options, handler);
  std::string error;
  if (!server_->start(error)) {
    problem_ = QString::fromStdString(error);
    server_.reset();
    service_.reset();
  }
}

// The flag comes first, to release waiting handlers, then the server that calls them, then the
// service. Calling it twice, or before any start, does nothing.
void RemoteControl::stop() {
  if (closing_)
    closing_->store(true);
  server_.reset();
  service_.reset();
}

const Queue &RemoteControl::queue() const {
  return downloads_.queue();
}

// Gives the ids of the new rows, possibly several for a Metalink; none, with error set, when that
// fails. Without a Metalink d.uris must not be empty, and its first entry is the one used.
std::vector<std::uint64_t> RemoteControl::add(const NewDownload &d, std::string &error) {
  const QString folder = !d.options.dir.empty()
                             ? QString::fromStdString(d.options.dir)
                             : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  const int threads = d.options.split > 0 ? d.options.split : 5;
  std::vector<std::uint64_t> ids;
  if (!d.metalink.empty()) {
    // addMetalink() takes a file name, so the received bytes go through a temporary file. It is
    // deleted at the end of this block, so nothing may need it after the call.
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/tessel-rpc-XXXXXX.meta4"));
    if (!file.open() || file.write(d.metalink.data(), static_cast<qint64>(d.metalink.size())) !=
                            static_cast<qint64>(d.metalink.size())) {
      error = "The Metalink could not be kept: " + file.errorString().toStdString();
      return ids;
    }
    // Closing writes out what is still buffered, so the whole text can be read by name; the file
    // itself stays until the object goes.
    file.close();
    QString why;
    ids = downloads_.addMetalink(file.fileName(), folder, threads, why);
    if (ids.empty())
      error = why.toStdString();
  } else {
    const std::string name =
        d.options.out.empty() ? default_file_name(d.uris.front()) : d.options.out;
    ids.push_back(downloads_.add(QString::fromStdString(d.uris.front()),
                                 QDir(folder).filePath(QString::fromStdString(name)), threads));
  }
  // Pausing needs the ids, so it can only follow the adding.
  if (d.paused)
    for (std::uint64_t id : ids)
      downloads_.pause(id);
  return ids;
}

void RemoteControl::pause(std::uint64_t id) {
  downloads_.pause(id);
}

void RemoteControl::resume(std::uint64_t id) {
  downloads_.resume(id);
}

void RemoteControl::remove(std::uint64_t id) {
  downloads_.remove(id, false);
}

void RemoteControl::move(std::uint64_t id, std::size_t index) {
  downloads_.moveTo(id, index);
}

// A download without a job gets the default figures. The others all come from one snapshot, which
// is also passed to measuredSpeed(), so they agree with each other.
LiveFigures RemoteControl::live(std::uint64_t id) const {
  LiveFigures out;
  const DownloadJob *job = downloads_.job(id);
  if (job == nullptr)
    return out;
  const JobFigures f = job->figures();
  out.size = f.file_size;
  out.received = f.received;
  out.speed = static_cast<std::int64_t>(downloads_.measuredSpeed(id, f));
  for (const JobFigures::Segment &s : f.segments) {
    out.segments.emplace_back(s.total, s.received);
    // A segment counts as a connection until its total is reached, and one with a total of 0
    // always counts: received/total of 100/100, 40/100 and 30/0 give 2 connections.
    if (s.total == 0 || s.received < s.total)
      ++out.connections;
  }
  return out;
}

std::vector<std::string> RemoteControl::uris(std::uint64_t id) const {
  const QueueItem *item = downloads_.item(id);
  return item != nullptr ? std::vector<std::string>{item->url} : std::vector<std::string>{};
}

std::optional<DownloadOptions> RemoteControl::options(std::uint64_t) const {
  return std::nullopt;
}

bool RemoteControl::change_options(std::uint64_t, const DownloadOptions &, std::string &error) {
  error = "The window's downloads take their options when they are added";
  return false;
}

// The folder reported is the one add() falls back to when a client names none.
GlobalOptions RemoteControl::global_options() const {
  GlobalOptions g;
  g.dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
  g.max_concurrent_downloads = downloads_.maxRunning();
  g.max_overall_download_limit = downloads_.speedLimit();
  return g;
}

// Both limits are written each time, so a caller changing one must pass the present value of the
// other, as global_options() gives it.
void RemoteControl::change_global_options(const GlobalOptions &options) {
  downloads_.setMaxRunning(options.max_concurrent_downloads);
  downloads_.setSpeedLimit(options.max_overall_download_limit);
}

std::string RemoteControl::save_session() {
  // The list is written on every change.
  return downloads_.queue().save_error();
}

// Queued because this is called from within service_->handle(): applying at once would destroy the
// service in the middle of its own call, before the reply is set. The interface also stays off at
// the next launch.
void RemoteControl::shutdown(bool) {
  // A client ends the serving, not the user's window.
  QMetaObject::invokeMethod(
      this, [this] { apply(false, port_, secret_); }, Qt::QueuedConnection);
}

// The group widget is the parent and deletes this object. remote is kept by reference and must
// live as long as the Apply button can be pressed.
RemoteControlRows::RemoteControlRows(RemoteControl &remote, QFormLayout *rows)
    : QObject(rows->parentWidget()), remote_(remote) {
  QWidget *group = rows->parentWidget();
  enable_ = new QCheckBox(
      QStringLiteral("Serve aria2's JSON-RPC interface (web UIs, browser extensions)"), group);
  enable_->setObjectName(QStringLiteral("chkRemote"));
  port_ = new QSpinBox(group);
  port_->setObjectName(QStringLiteral("spnRemotePort"));
  port_->setRange(0, 65535);
  secret_ = new QLineEdit(group);
  secret_->setObjectName(QStringLiteral("edtRemoteSecret"));
  secret_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  state_ = new QLabel(group);
  state_->setObjectName(QStringLiteral("lblRemoteState"));
  state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  apply_ = new QPushButton(QStringLiteral("Apply"), group);
  apply_->setObjectName(QStringLiteral("btnRemoteApply"));
  // Two rows: the window's height has room for few more.
  auto *first = new QHBoxLayout;
  first->addWidget(enable_);
  first->addWidget(state_, 1);
  auto *second = new QHBoxLayout;
  second->addWidget(port_);
  second->addWidget(new QLabel(QStringLiteral("Secret:"), group));
  second->addWidget(secret_, 1);
  second->addWidget(apply_);
  rows->addRow(first);
  rows->addRow(QStringLiteral("Port:"), second);
  connect(apply_, &QPushButton::clicked, this,
          [this] { remote_.apply(enable_->isChecked(), port_->value(), secret_->text()); });
  connect(&remote_, &RemoteControl::changed, this, &RemoteControlRows::show_state);
  show_state();
}

// Shows what is in force rather than what was typed: after a failed start the box is unticked, and
// a secret made up by apply() appears in its field.
void RemoteControlRows::show_state() {
  enable_->setChecked(remote_.serving());
  port_->setValue(remote_.port());
  secret_->setText(remote_.secret());
  if (remote_.serving())
    state_->setText(QStringLiteral("Serving http://127.0.0.1:%1/jsonrpc").arg(remote_.port()));
  else if (!remote_.problem().isEmpty())
    state_->setText(QStringLiteral("Not serving: %1").arg(remote_.problem()));
  else
    state_->setText(QStringLiteral("Off"));
}

void AddRemoteControlGroup(ParametersPage &parameters, RemoteControl &remote) {
  // Not a leak: the constructor makes the group's widget its parent.
  new RemoteControlRows(
      remote, parameters.addGroup(QStringLiteral("Remote control"), QStringLiteral("grpRemote")));
}

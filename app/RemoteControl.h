// The window serves aria2's JSON-RPC interface when the user turns it on: the same adapter as
// tessel-get --enable-rpc (rpc/), over the window's own queue (Downloads), so that rows a
// client adds appear in the list and the user's rows are the client's to see and drive. The
// setting, its port and its secret are remembered; the secret is kept in the desktop's secret
// service when one runs, and otherwise in a file of its own that only the user may read (the
// daemon and machines without a desktop have no such service), never in tessel.conf.
#pragma once

#include <atomic>
#include <memory>

#include <QObject>
#include <QString>

#include "Aria2Service.h"
#include "Downloads.h"
#include "RemoteQueue.h"
#include "RpcServer.h"

class ParametersPage;
class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class RemoteControl : public QObject, public tessel::rpc::RemoteQueue {
  Q_OBJECT

 public:
  // Starts serving at once when the remembered setting says so.
  explicit RemoteControl(Downloads &downloads, QObject *parent = nullptr);
  ~RemoteControl() override;

  bool serving() const { return server_ != nullptr; }
  int port() const;  // the port served on; the remembered one when not serving
  const QString &secret() const { return secret_; }
  // What went wrong with the latest start, or empty.
  const QString &problem() const { return problem_; }

  // Turns the interface on or off with this port and secret (a new random one when empty),
  // and remembers them.
  void apply(bool on, int port, const QString &secret);

  // Where the secret is kept without a secret service: beside tessel.conf, in rpc-secret,
  // readable by its owner only.
  static QString SecretPath();

  // RemoteQueue, on the window's thread.
  const Queue &queue() const override;
  std::vector<std::uint64_t> add(const tessel::rpc::NewDownload &download,
                                 std::string &error) override;
  void pause(std::uint64_t id) override;
  void resume(std::uint64_t id) override;
  void remove(std::uint64_t id) override;
  void move(std::uint64_t id, std::size_t index) override;
  tessel::rpc::LiveFigures live(std::uint64_t id) const override;
  std::vector<std::string> uris(std::uint64_t id) const override;
  std::optional<tessel::rpc::DownloadOptions> options(std::uint64_t id) const override;
  bool change_options(std::uint64_t id, const tessel::rpc::DownloadOptions &options,
                      std::string &error) override;
  tessel::rpc::GlobalOptions global_options() const override;
  void change_global_options(const tessel::rpc::GlobalOptions &options) override;
  std::string save_session() override;
  void shutdown(bool force) override;

 signals:
  // Serving started or stopped (a client's aria2.shutdown stops it too).
  void changed();

 private:
  void start();
  void stop();
  // The secret into the secret service, its file removed; failing that, into its file.
  void keepSecret();

  Downloads &downloads_;
  bool enabled_ = false;
  int port_ = 6800;
  QString secret_;
  QString problem_;
  std::unique_ptr<tessel::rpc::Aria2Service> service_;
  std::unique_ptr<tessel::rpc::RpcServer> server_;
  // Set while the server goes: a call waiting for the window's thread gives up.
  std::shared_ptr<std::atomic<bool>> closing_;
};

// The rows of the "Remote control" group of the Parameters tab: on or off, port, secret.
class RemoteControlRows : public QObject {
  Q_OBJECT

 public:
  RemoteControlRows(RemoteControl &remote, QFormLayout *rows);
  QCheckBox *enableBox() const { return enable_; }
  QSpinBox *portBox() const { return port_; }
  QLineEdit *secretEdit() const { return secret_; }
  QPushButton *applyButton() const { return apply_; }

 private:
  void show_state();
  RemoteControl &remote_;
  QCheckBox *enable_;
  QSpinBox *port_;
  QLineEdit *secret_;
  QPushButton *apply_;
  QLabel *state_;
};

// The hook of the window: the group, last on the Parameters tab.
void AddRemoteControlGroup(ParametersPage &parameters, RemoteControl &remote);

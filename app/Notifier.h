// Desktop notifications through the freedesktop.org notification service on the session bus.
// Where no bus or no such service is, a notification is dropped without a word: it only
// repeats what the window's list shows.
//
// Completions that come close together are told in one notification ("497 downloads
// complete"), which each further one of the burst replaces, so that a long list does not bury
// the desktop in notices; every failure has a notification of its own, with its reason.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

class Notifier : public QObject {
  Q_OBJECT

 public:
  explicit Notifier(QObject *parent = nullptr);

  // Off: nothing is sent (the user turned notifications off).
  void setEnabled(bool on) { enabled_ = on; }

  // A download completed, into the file `name`.
  void Completed(const QString &name);
  // A download failed for good.
  void Failed(const QString &name, const QString &reason);

 private:
  // Sent without waiting for an answer: a slow or missing service never holds the window.
  // replaces: the id of a notification this one takes the place of (0: none); the id the
  // service gives this one goes to the burst of `burst` when it is still the current one.
  void Send(const QString &summary, const QString &body, uint replaces = 0, int burst = -1);
  void TellCompleted();

  QStringList burstNames_;  // the files of the current burst, in the order they completed
  int told_ = 0;            // of them, those the burst's notification tells
  uint burstId_ = 0;        // the service's id of that notification; 0: none yet
  int burst_ = 0;           // counts bursts, so that a late id finds its own
  QTimer *gather_;          // completions within it go into one update of the notification
  QTimer *quiet_;           // that long without a completion ends the burst
  bool enabled_ = true;
};

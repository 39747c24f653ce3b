// Desktop notifications through the freedesktop.org notification service on the session bus.
// Where no bus or no such service is, a notification is dropped without a word: it only
// repeats what the window's list shows.
#pragma once

#include <QObject>
#include <QString>

class Notifier : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Sent without waiting for an answer: a slow or missing service never holds the window.
  void Notify(const QString &summary, const QString &body);
};

#include "platform/Dialogs.h"

#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>

namespace {

MessageBoxHook &Hook() {
  static MessageBoxHook hook;
  return hook;
}

QMessageBox::Icon ToQtIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information:
      return QMessageBox::Information;
    case MessageIcon::Warning:
      return QMessageBox::Warning;
    case MessageIcon::Error:
      return QMessageBox::Critical;
    case MessageIcon::Question:
      return QMessageBox::Question;
    case MessageIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

int MessageBoxA(QWidget *owner, const QString &text, const QString &caption, MessageIcon icon) {
  if (Hook()) {
    return Hook()(owner, text, caption, icon);
  }
  QMessageBox box(ToQtIcon(icon), caption, text, QMessageBox::Ok, owner);
  box.exec();
  return IDOK;
}

void ShowMessage(QWidget *owner, const QString &text, const QString &caption, MessageIcon icon) {
  if (Hook()) {
    Hook()(owner, text, caption, icon);
    return;
  }
  auto *box = new QMessageBox(ToQtIcon(icon), caption, text, QMessageBox::Ok, owner);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setAttribute(Qt::WA_ShowWithoutActivating);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

int QuestionBox(QWidget *owner, const QString &text, const QString &caption) {
  if (Hook()) {
    return Hook()(owner, text, caption, MessageIcon::Question) == IDYES ? IDYES : IDNO;
  }
  return MakeQuestionBox(owner, text, caption)->exec() == QMessageBox::Yes ? IDYES : IDNO;
}

std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget *owner, const QString &text,
                                             const QString &caption) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, caption, text,
                                           QMessageBox::Yes | QMessageBox::No, owner);
  box->setDefaultButton(QMessageBox::No);
  box->setEscapeButton(QMessageBox::No);
  return box;
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  return std::exchange(Hook(), std::move(hook));
}

QString ExceptionMessageText(const QString &message) {
  if (!message.isEmpty() && message.back() > QLatin1Char('.')) {
    return message + QLatin1Char('.');
  }
  return message;
}

void HandleException(const std::exception &e) {
  try {
    MessageBoxA(QApplication::activeWindow(), ExceptionMessageText(QString::fromUtf8(e.what())),
                QGuiApplication::applicationDisplayName(), MessageIcon::Error);
  } catch (...) {
    // The handler is the last stop before Qt's event loop, which must never see an exception.
  }
}

void HandleCurrentException() {
  try {
    throw;
  } catch (const std::exception &e) {
    HandleException(e);
  } catch (...) {
    HandleException(std::runtime_error("Unknown exception"));
  }
}

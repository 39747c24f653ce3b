#include "platform/Dialogs.h"

#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSpacerItem>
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

int CaptionWidth(const QWidget &box, const QString &caption) {
  // Title bars draw their caption bold, beside the window's icon and three buttons about twice
  // the text's height wide each.
  QFont bold = box.font();
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  return metrics.horizontalAdvance(caption) + 8 * metrics.height();
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget *owner, const QString &text,
                                            const QString &caption, MessageIcon icon,
                                            QMessageBox::StandardButtons buttons) {
  auto box = std::make_unique<QMessageBox>(ToQtIcon(icon), caption, text, buttons, owner);
  // A box sizes itself to its text and buttons only: a short text cut its caption off in the
  // title bar.
  if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
    grid->addItem(
        new QSpacerItem(CaptionWidth(*box, caption), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
        grid->rowCount(), 0, 1, grid->columnCount());
  return box;
}

int MessageBoxA(QWidget *owner, const QString &text, const QString &caption, MessageIcon icon) {
  if (Hook()) {
    return Hook()(owner, text, caption, icon);
  }
  MakeMessageBox(owner, text, caption, icon, QMessageBox::Ok)->exec();
  return IDOK;
}

void ShowMessage(QWidget *owner, const QString &text, const QString &caption, MessageIcon icon) {
  if (Hook()) {
    Hook()(owner, text, caption, icon);
    return;
  }
  QMessageBox *box = MakeMessageBox(owner, text, caption, icon, QMessageBox::Ok).release();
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
  auto box = MakeMessageBox(owner, text, caption, MessageIcon::Question,
                            QMessageBox::Yes | QMessageBox::No);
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

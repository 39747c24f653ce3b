#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <QString>

#include <QMessageBox>
class QWidget;

enum class MessageIcon { None, Information, Warning, Error, Question };

// The value MessageBoxA returns when its OK button closed it, and QuestionBox's two answers.
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// A modal message box owned by owner (may be null) with one OK button; returns IDOK.
int MessageBoxA(QWidget *owner, const QString &text, const QString &caption, MessageIcon icon);

// A message box with one OK button that does not wait: the window beside it goes on taking
// input, and the box does not take the keyboard from it when it comes up (the user may be typing
// the next URL). It closes itself when its OK is pressed. Through the hook while one is set.
void ShowMessage(QWidget *owner, const QString &text, const QString &caption, MessageIcon icon);

// Tests replace the box so that nothing waits on a modal dialog: while a hook is set,
// MessageBoxA (and so HandleException) calls it instead and returns its result. An empty hook
// restores the real box. Returns the hook it replaces, so that a test can put it back.
using MessageBoxHook =
    std::function<int(QWidget *owner, const QString &text, const QString &caption, MessageIcon)>;
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// A modal question with the buttons Yes and No, No the default (Enter and Escape keep things as
// they are); returns IDYES or IDNO. While a hook is set, it is called with MessageIcon::Question:
// IDYES from it means Yes, anything else No, so a hook that only knows OK boxes declines.
int QuestionBox(QWidget *owner, const QString &text, const QString &caption);

// The box ShowMessage, MessageBoxA and QuestionBox show, not yet shown: wide enough for its
// caption in a title bar (CaptionWidth) whatever its text.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget *owner, const QString &text,
                                            const QString &caption, MessageIcon icon,
                                            QMessageBox::StandardButtons buttons);
int CaptionWidth(const QWidget &box, const QString &caption);

// The box QuestionBox shows, not yet shown; tests try its keys without its modal loop.
std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget *owner, const QString &text,
                                             const QString &caption);

// The application's default exception handler, called from the catch at the top of every event
// handler: shows e.what() (UTF-8) with a full stop added when its last character sorts after
// ".", the application's display name as caption, the error icon and OK, owned by the active
// window. Never throws.
void HandleException(const std::exception &e);

// The same for the exception being handled, whatever its type; call it inside a catch block,
// typically `catch (...) { HandleCurrentException(); }` at the top of a slot.
void HandleCurrentException();

// The text HandleException shows for message.
QString ExceptionMessageText(const QString &message);

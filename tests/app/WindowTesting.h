// What the window tests share: recorders that stand in for every message box, file dialog and
// popup menu, and a window with fixed separators, shown on the offscreen screen.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QSettings>
#include <QTest>
#include <QString>
#include <QStringList>

#include "TempDir.h"
#include "platform/Dialogs.h"
#include "platform/FileChooser.h"
#include "platform/Format.h"
#include "platform/PopupMenu.h"
#include "platform/Ticks.h"
#include "umain.h"

namespace tessel::test {

struct ShownBox {
  QString text;
  QString caption;
  MessageIcon icon;
};

// Records the boxes the window shows instead of showing them, and answers questions with
// `answer`. onBox, when set, runs inside the box's call, where a real box would wait for the
// user.
class BoxRecorder {
 public:
  BoxRecorder() {
    previous_ = SetMessageBoxHook(
        [this](QWidget *, const QString &text, const QString &caption, MessageIcon icon) {
          boxes.push_back({text, caption, icon});
          if (onBox)
            onBox();
          return icon == MessageIcon::Question ? answer : IDOK;
        });
  }
  ~BoxRecorder() { SetMessageBoxHook(std::move(previous_)); }
  BoxRecorder(const BoxRecorder &) = delete;
  BoxRecorder &operator=(const BoxRecorder &) = delete;

  std::vector<ShownBox> boxes;
  std::function<void()> onBox;
  int answer = IDNO;

 private:
  MessageBoxHook previous_;
};

// Stands in for the window's file dialog: records where each question began and answers it
// with `answer` (empty: the user cancels).
class FileChoices {
 public:
  struct Asked {
    QString caption;
    QString folder;
    QString filter;
  };

  FileChoices() {
    previous_ = SetFileChooser(
        [this](QWidget *, const QString &caption, const QString &folder, const QString &filter) {
          asked.push_back({caption, folder, filter});
          return answer;
        });
  }
  ~FileChoices() { SetFileChooser(std::move(previous_)); }
  FileChoices(const FileChoices &) = delete;
  FileChoices &operator=(const FileChoices &) = delete;

  std::vector<Asked> asked;
  QString answer;

 private:
  FileChooser previous_;
};

// Stands in for the menus the window pops up: records the texts of each one's actions (no
// separators) and chooses the one whose text is `choose` (none when it is empty or missing).
class MenuRecorder {
 public:
  MenuRecorder() {
    previous_ = SetPopupMenuHook([this](QMenu &menu, const QPoint &) -> QAction * {
      QAction *chosen = nullptr;
      QStringList texts;
      for (QAction *action : menu.actions()) {
        if (action->isSeparator())
          continue;
        texts.append(action->text());
        if (!choose.isEmpty() && action->text() == choose)
          chosen = action;
      }
      menus.push_back(texts);
      return chosen;
    });
  }
  ~MenuRecorder() { SetPopupMenuHook(std::move(previous_)); }
  MenuRecorder(const MenuRecorder &) = delete;
  MenuRecorder &operator=(const MenuRecorder &) = delete;

  std::vector<QStringList> menus;
  QString choose;

 private:
  PopupMenuHook previous_;
};

// Points the window's settings and its list of downloads ($XDG_DATA_HOME) at a folder of its
// own, or at shared's, for as long as it lives.
class IsolatedSettings {
 public:
  explicit IsolatedSettings(const IsolatedSettings *shared = nullptr) {
    const QString where = shared ? shared->folder() : folder();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, where);
    qputenv("XDG_DATA_HOME", where.toLocal8Bit());
  }
  QString folder() const { return QString::fromStdString(dir.path().string()); }
  TempDir dir;
};

// Sets what the clipboard holds before the window starts (nothing, unless told).
struct StartingClipboard {
  explicit StartingClipboard(const QString &text = {}) {
    QGuiApplication::clipboard()->setText(text);
  }
};

// The window as the program starts it, with "." and ":" as separators whatever the locale: on
// a first run with an empty clipboard, unless told otherwise. Settings given by the test are
// pointed at again, so that windows made one after another share them.
class ShownWindow {
 public:
  explicit ShownWindow(const IsolatedSettings *shared = nullptr, const QString &clipboard = {})
      : settings_(shared), clipboard_(clipboard) {
    SetFormatSettingsForTesting(FormatSettings{QStringLiteral("."), QStringLiteral(":")});
    form.show();
  }
  ~ShownWindow() {
    SetTickCountForTesting(std::nullopt);
    SetFormatSettingsForTesting(std::nullopt);
  }

 private:
  IsolatedSettings settings_;  // made before the window reads them
  StartingClipboard clipboard_;

 public:
  TkvForm form;
};

// Services the window's events until none of its downloads runs (and their ends, with their
// boxes, have been handled); false when that took longer than `seconds`.
inline bool WaitForDownloads(const TkvForm &form, int seconds = 60) {
  return QTest::qWaitFor([&] { return !form.Downloading(); }, seconds * 1000);
}

}  // namespace tessel::test

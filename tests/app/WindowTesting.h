// What the window tests share: a recorder that stands in for every message box, and a window
// with fixed separators, shown on the offscreen screen.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "platform/Dialogs.h"
#include "platform/Format.h"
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
    SetMessageBoxHook(
        [this](QWidget *, const QString &text, const QString &caption, MessageIcon icon) {
          boxes.push_back({text, caption, icon});
          if (onBox)
            onBox();
          return icon == MessageIcon::Question ? answer : IDOK;
        });
  }
  ~BoxRecorder() { SetMessageBoxHook({}); }
  BoxRecorder(const BoxRecorder &) = delete;
  BoxRecorder &operator=(const BoxRecorder &) = delete;

  std::vector<ShownBox> boxes;
  std::function<void()> onBox;
  int answer = IDNO;
};

// The window as the program starts it, with "." and ":" as separators whatever the locale.
class ShownWindow {
 public:
  ShownWindow() {
    SetFormatSettingsForTesting(FormatSettings{QStringLiteral("."), QStringLiteral(":")});
    form.show();
  }
  ~ShownWindow() {
    SetTickCountForTesting(std::nullopt);
    SetFormatSettingsForTesting(std::nullopt);
  }

  TkvForm form;
};

}  // namespace tessel::test

#include "platform/PopupMenu.h"

#include <utility>

#include <QAction>
#include <QMenu>

namespace {

PopupMenuHook &Hook() {
  static PopupMenuHook hook;
  return hook;
}

}  // namespace

QAction *PopUpMenu(QMenu &menu, const QPoint &at) {
  if (!Hook())
    return menu.exec(at);
  QAction *chosen = Hook()(menu, at);
  if (chosen)
    chosen->trigger();
  return chosen;
}

PopupMenuHook SetPopupMenuHook(PopupMenuHook hook) {
  return std::exchange(Hook(), std::move(hook));
}

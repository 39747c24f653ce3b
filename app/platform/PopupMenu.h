// The menus the window pops up, and the seam that tests put in their place.
#pragma once

#include <functional>

class QAction;
class QMenu;
class QPoint;

// Pops menu up at the global position at and waits until it closes, as QMenu::exec does; the
// action chosen (already triggered), or null.
QAction *PopUpMenu(QMenu &menu, const QPoint &at);

// Tests replace the popup so that nothing waits on its loop: while a hook is set, PopUpMenu
// hands it the menu, with its actions, instead of showing it, and triggers the action the hook
// returns, as a click on it would (null: the menu is closed without a choice). An empty hook
// restores the popup. Returns the hook it replaces, so that a test can put it back.
using PopupMenuHook = std::function<QAction *(QMenu &menu, const QPoint &at)>;
PopupMenuHook SetPopupMenuHook(PopupMenuHook hook);

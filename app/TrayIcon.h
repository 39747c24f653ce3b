// The window's icon in the desktop's tray: a freedesktop StatusNotifierItem through Qt's system
// tray, where the desktop has a tray (else nothing shows, and the window closes as ever). Its
// tool tip tells the overall progress of the running downloads, which a bar along the icon's
// foot shows too; a click shows or hides the window, and its menu has Show or Hide, Pause all,
// Continue all and Quit.
#pragma once

#include <cstdint>

#include <QObject>
#include <QString>

class Downloads;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // window: what Show and Hide act on. The icon is in the tray at once, where there is one.
  TrayIcon(QWidget &window, Downloads &downloads, QObject *parent = nullptr);
  ~TrayIcon() override;

  // A tray holds the icon: a hidden window can be brought back from it.
  bool available() const;
  QMenu *menu() const { return menu_; }
  // The menu's actions, for the keys and the tests.
  QAction *showAction() const { return show_; }
  QAction *pauseAllAction() const { return pauseAll_; }
  QAction *resumeAllAction() const { return resumeAll_; }
  QAction *quitAction() const { return quit_; }

  // Reads the downloads' figures into the tool tip and the icon.
  void refresh();

 signals:
  // Hide was chosen, or the icon clicked while the window shows.
  void hideAsked();
  // Quit was chosen: the window closes for good, whatever the close-to-tray setting says.
  void quitAsked();

 private:
  void toggleWindow();
  void updateShowText();

  QWidget &window_;
  Downloads &downloads_;
  QSystemTrayIcon *icon_;
  QMenu *menu_;
  QAction *show_;
  QAction *pauseAll_;
  QAction *resumeAll_;
  QAction *quit_;
  QTimer *timer_;     // once a second while a download runs
  int shownPercent_ = -2;  // the percent the icon's bar shows; -1: no bar
};

// The tool tip's text for `running` downloads with `received` of `size` bytes (size 0: none of
// their sizes known yet), at `speed` bytes per second, with `queued` waiting for their turn.
QString TrayToolTip(int running, std::int64_t received, std::int64_t size, double speed,
                    int queued);

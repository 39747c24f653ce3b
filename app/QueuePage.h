// The page of the window that lists its downloads: a row each (name, folder, size, progress,
// speed, time left, state), sorted by any column or kept in the order they start in, narrowed by
// a filter; the settings that govern them; and the actions on a row (its context menu, Delete,
// Space, Ctrl+Up and Ctrl+Down) and on all (pause all, continue all).
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include <QWidget>

#include "Conversions.h"
#include "Downloads.h"

class QCheckBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

class QueuePage : public QWidget {
  Q_OBJECT

 public:
  enum Column { kName, kFolder, kSize, kProgress, kSpeed, kLeft, kState, kColumns };

  QueuePage(Downloads &downloads, QWidget *parent = nullptr);

  QTreeWidget *list() const { return list_; }
  QSpinBox *atOnceBox() const { return atOnce_; }
  QSpinBox *limitBox() const { return limit_; }
  QPushButton *clearButton() const { return clear_; }
  QPushButton *openMetalinkButton() const { return openMetalink_; }
  QPushButton *pauseAllButton() const { return pauseAll_; }
  QPushButton *resumeAllButton() const { return resumeAll_; }
  // Shows only the rows whose name, folder or URL holds its text (any case).
  QLineEdit *filterBox() const { return filter_; }

  // The row's download, 0 when none is selected.
  std::uint64_t selectedId() const;
  void select(std::uint64_t id);
  // The row of a download, or nullptr.
  QTreeWidgetItem *rowOf(std::uint64_t id) const;
  // Brings every row's figures up to date (the running ones from their jobs).
  void refresh();

  // The row actions, as the menu and the keys run them.
  void togglePause(std::uint64_t id);
  void retry(std::uint64_t id);
  // Asks whether to remove it and whether to delete its files.
  void askRemove(std::uint64_t id);
  void openFile(std::uint64_t id);
  void openFolder(std::uint64_t id);
  void copyUrl(std::uint64_t id);
  // One place up (-1) or down (1) in the order the rows start in, which the list then shows.
  void move(std::uint64_t id, int by);
  // The file is opened with the desktop's opener once its download completes.
  void setOpenWhenDone(std::uint64_t id, bool open);
  bool opensWhenDone(std::uint64_t id) const { return openWhenDone_.count(id) > 0; }

 signals:
  void selected(std::uint64_t id);
  // "Open Metalink..." was pressed.
  void openMetalinkAsked();

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  // Enter on the page is the page's own: it ends what was typed in a box, presses a focused
  // button, and never reaches the form's Download, which would start what the URL box holds.
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void rebuild();
  void fill(QTreeWidgetItem *row, const QueueItem &item);
  void showMenu(const QPoint &at);
  void applyFilter();
  // By the column the user chose, or in the order the rows start in.
  void sort();

  Downloads &downloads_;
  QTreeWidget *list_;
  QSpinBox *atOnce_;
  QSpinBox *limit_;
  QPushButton *clear_;
  QPushButton *openMetalink_;
  QPushButton *pauseAll_;
  QPushButton *resumeAll_;
  QLineEdit *filter_;
  std::set<std::uint64_t> openWhenDone_;
  int sortColumn_ = -1;  // -1: the order the rows start in
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

// The text of a row's state column: "Queued", "Downloading", "Paused", "Failed: why",
// "Complete".
QString StateText(const QueueItem &item);

// A byte count as the list and the tray show it ("12.3 MB"), in one system with
// the window's "KB/s": K, M, G and T are powers of 1024; "?" for an unknown one.
QString Bytes(std::int64_t bytes);

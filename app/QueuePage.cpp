#include "QueuePage.h"

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "Conversions.h"
#include "Urls.h"
#include "platform/Dialogs.h"
#include "platform/PopupMenu.h"

namespace {

constexpr int kIdRole = Qt::UserRole;
// What a column sorts by where its text would sort wrong (sizes, percents, times): a number.
constexpr int kSortRole = Qt::UserRole + 1;
// A row's place in the order rows start in, which breaks a tie.
constexpr int kPlaceRole = Qt::UserRole + 2;
constexpr int kColumnWidths[] = {200, 120, 70, 60, 80, 70, 250};

// A row sorts by its column's number where it has one, else by its text, whatever the case;
// rows that tie keep the order they start in.
class Row : public QTreeWidgetItem {
 public:
  bool operator<(const QTreeWidgetItem &other) const override {
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    const QVariant mine = data(column, kSortRole), theirs = other.data(column, kSortRole);
    if (mine.isValid() && theirs.isValid() && mine.toDouble() != theirs.toDouble())
      return mine.toDouble() < theirs.toDouble();
    if (const int order = text(column).compare(other.text(column), Qt::CaseInsensitive))
      return order < 0;
    return data(0, kPlaceRole).toULongLong() < other.data(0, kPlaceRole).toULongLong();
  }
};

QString Duration(double seconds) {
  const qint64 s = static_cast<qint64>(std::ceil(seconds));
  if (s >= 3600)
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

void SetText(QTreeWidgetItem *row, int column, const QString &text) {
  if (row->text(column) != text)
    row->setText(column, text);
}

QString NameOf(const QueueItem &item) {
  return QFileInfo(QString::fromStdString(item.destination)).fileName();
}

QString FolderOf(const QueueItem &item) {
  return QFileInfo(QString::fromStdString(item.destination)).absolutePath();
}

void SetSortKey(QTreeWidgetItem *row, int column, double key) {
  if (row->data(column, kSortRole).toDouble() != key || !row->data(column, kSortRole).isValid())
    row->setData(column, kSortRole, key);
}

}  // namespace

QString Bytes(std::int64_t bytes) {
  if (bytes < 0)
    return QStringLiteral("?");
  const char *units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? QStringLiteral("%1 B").arg(bytes)
                   : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString StateText(const QueueItem &item) {
  switch (item.state) {
    case QueueState::Queued:
      return QStringLiteral("Queued");
    case QueueState::Downloading:
      return QStringLiteral("Downloading");
    case QueueState::Paused:
      return QStringLiteral("Paused");
    case QueueState::Failed:
      return QStringLiteral("Failed: ") + QString::fromStdString(item.reason);
    case QueueState::Complete:
      return QStringLiteral("Complete");
  }
  return {};
}

QueuePage::QueuePage(Downloads &downloads, QWidget *parent)
    : QWidget(parent), downloads_(downloads) {
  setObjectName(QStringLiteral("tsQueue"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);

  // The settings row is cut on the right rather than widen a narrow window.
  auto *settings = new QWidget(this);
  settings->setMinimumWidth(1);
  settings->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  auto *bar = new QHBoxLayout(settings);
  bar->setContentsMargins(2, 2, 2, 0);
  atOnce_ = new QSpinBox(settings);
  atOnce_->setObjectName(QStringLiteral("spnAtOnce"));
  atOnce_->setRange(1, 20);
  atOnce_->setValue(downloads_.maxRunning());
  atOnce_->setToolTip(QStringLiteral("The most downloads that run at once; the rest wait in order"));
  limit_ = new QSpinBox(settings);
  limit_->setObjectName(QStringLiteral("spnLimit"));
  limit_->setRange(0, 10000000);
  limit_->setSingleStep(100);
  limit_->setSpecialValueText(QStringLiteral("none"));
  limit_->setSuffix(QStringLiteral(" KB/s"));
  limit_->setValue(static_cast<int>(downloads_.speedLimit() / 1024));
  limit_->setToolTip(QStringLiteral("One speed limit for every download together"));
  clear_ = new QPushButton(QStringLiteral("C&lear completed"), settings);
  clear_->setObjectName(QStringLiteral("btnClear"));
  pauseAll_ = new QPushButton(QStringLiteral("&Pause all"), settings);
  pauseAll_->setObjectName(QStringLiteral("btnPauseAll"));
  resumeAll_ = new QPushButton(QStringLiteral("Co&ntinue all"), settings);
  resumeAll_->setObjectName(QStringLiteral("btnResumeAll"));
  openMetalink_ = new QPushButton(QStringLiteral("Open &Metalink..."), settings);
  openMetalink_->setObjectName(QStringLiteral("btnOpenMetalink"));
  openMetalink_->setToolTip(
      QStringLiteral("Add the files a Metalink (.meta4) file describes, each from all its sources "
                     "(Ctrl+O)"));
  bar->addWidget(new QLabel(QStringLiteral("At once:"), settings));
  bar->addWidget(atOnce_);
  bar->addWidget(new QLabel(QStringLiteral("Speed limit:"), settings));
  bar->addWidget(limit_);
  bar->addStretch(1);
  layout->addWidget(settings);

  // The filter and the actions on many rows, in a row of their own below the settings.
  auto *tools = new QWidget(this);
  tools->setMinimumWidth(1);
  tools->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  auto *toolBar = new QHBoxLayout(tools);
  toolBar->setContentsMargins(2, 0, 2, 0);
  filter_ = new QLineEdit(tools);
  filter_->setObjectName(QStringLiteral("edtFilter"));
  filter_->setPlaceholderText(QStringLiteral("Filter by name, folder or URL"));
  filter_->setClearButtonEnabled(true);
  toolBar->addWidget(filter_, 1);
  for (QPushButton *button : {openMetalink_, pauseAll_, resumeAll_, clear_}) {
    button->setParent(tools);
    toolBar->addWidget(button);
  }
  layout->addWidget(tools);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("lvQueue"));
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Folder"),
                          QStringLiteral("Size"), QStringLiteral("Progress"),
                          QStringLiteral("Speed"), QStringLiteral("Time left"),
                          QStringLiteral("State")});
  for (int column = 0; column < kColumns; ++column)
    list_->header()->resizeSection(column, kColumnWidths[column]);
  // Unsorted, the list is in the order its rows start in; a header's click sorts by that
  // column, a second the other way, a third back to that order. The sort is applied when asked
  // and whenever rows come or go, not on every figure, so that rows do not jump under the pointer.
  list_->header()->setSectionsClickable(true);
  connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    if (column == sortColumn_ && sortOrder_ == Qt::DescendingOrder) {
      sortColumn_ = -1;
    } else if (column == sortColumn_) {
      sortOrder_ = Qt::DescendingOrder;
    } else {
      sortColumn_ = column;
      sortOrder_ = Qt::AscendingOrder;
    }
    if (sortColumn_ < 0) {
      rebuild();
    } else {
      sort();
    }
  });
  // Where the keys go shows: the list's frame takes the highlight colour while it has the focus.
  list_->setStyleSheet(QStringLiteral(
      "QTreeWidget#lvQueue:focus { border: 2px solid palette(highlight); }"));
  list_->installEventFilter(this);
  // The page shares the form's lower area; on a small screen the list gives way first.
  list_->setMinimumHeight(1);
  layout->addWidget(list_, 1);

  connect(atOnce_, &QSpinBox::valueChanged, this,
          [this](int value) { downloads_.setMaxRunning(value); });
  connect(limit_, &QSpinBox::valueChanged, this,
          [this](int kib) { downloads_.setSpeedLimit(std::int64_t{kib} * 1024); });
  connect(clear_, &QPushButton::clicked, this, [this] { downloads_.clearCompleted(); });
  connect(pauseAll_, &QPushButton::clicked, this, [this] { downloads_.pauseAll(); });
  connect(resumeAll_, &QPushButton::clicked, this, [this] { downloads_.resumeAll(); });
  connect(filter_, &QLineEdit::textChanged, this, &QueuePage::applyFilter);
  connect(&downloads_, &Downloads::ended, this, [this](std::uint64_t id, const DownloadJob &job) {
    if (openWhenDone_.erase(id) > 0 && job.result().saved)
      openFile(id);
  });
  connect(openMetalink_, &QPushButton::clicked, this, &QueuePage::openMetalinkAsked);
  connect(list_, &QTreeWidget::customContextMenuRequested, this, &QueuePage::showMenu);
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *row) {
    if (row)
      emit selected(row->data(0, kIdRole).toULongLong());
  });
  connect(&downloads_, &Downloads::rowsChanged, this, &QueuePage::rebuild);
  connect(&downloads_, &Downloads::rowChanged, this, [this](std::uint64_t id) {
    const QueueItem *item = downloads_.item(id);
    QTreeWidgetItem *row = rowOf(id);
    if (item && row)
      fill(row, *item);
  });
  rebuild();
}

std::uint64_t QueuePage::selectedId() const {
  const QTreeWidgetItem *row = list_->currentItem();
  return row ? row->data(0, kIdRole).toULongLong() : 0;
}

void QueuePage::select(std::uint64_t id) {
  if (QTreeWidgetItem *row = rowOf(id))
    list_->setCurrentItem(row);
}

QTreeWidgetItem *QueuePage::rowOf(std::uint64_t id) const {
  for (int k = 0; k < list_->topLevelItemCount(); ++k)
    if (list_->topLevelItem(k)->data(0, kIdRole).toULongLong() == id)
      return list_->topLevelItem(k);
  return nullptr;
}

void QueuePage::rebuild() {
  const std::uint64_t current = selectedId();
  const QSignalBlocker quiet(list_);
  list_->clear();
  QList<QTreeWidgetItem *> rows;
  qulonglong place = 0;
  for (const QueueItem &item : downloads_.queue().items()) {
    auto *row = new Row;
    row->setData(0, kIdRole, QVariant::fromValue<qulonglong>(item.id));
    row->setData(0, kPlaceRole, QVariant::fromValue(place++));
    fill(row, item);
    rows.append(row);
  }
  list_->addTopLevelItems(rows);
  sort();
  applyFilter();
  if (QTreeWidgetItem *row = rowOf(current))
    list_->setCurrentItem(row);
}

void QueuePage::applyFilter() {
  const QString wanted = filter_->text().trimmed();
  for (int k = 0; k < list_->topLevelItemCount(); ++k) {
    QTreeWidgetItem *row = list_->topLevelItem(k);
    const QueueItem *item = downloads_.item(row->data(0, kIdRole).toULongLong());
    const bool shown = wanted.isEmpty() ||
                       (item && (row->text(kName).contains(wanted, Qt::CaseInsensitive) ||
                                 row->text(kFolder).contains(wanted, Qt::CaseInsensitive) ||
                                 QString::fromStdString(shown_url(item->url))
                                     .contains(wanted, Qt::CaseInsensitive)));
    if (row->isHidden() == shown)
      row->setHidden(!shown);
  }
}

void QueuePage::refresh() {
  // Only a running row's figures move; the others change with their state (rowChanged).
  for (int k = 0; k < list_->topLevelItemCount(); ++k) {
    QTreeWidgetItem *row = list_->topLevelItem(k);
    const std::uint64_t id = row->data(0, kIdRole).toULongLong();
    if (!downloads_.job(id))
      continue;
    if (const QueueItem *item = downloads_.item(id))
      fill(row, *item);
  }
}

void QueuePage::fill(QTreeWidgetItem *row, const QueueItem &item) {
  std::int64_t size = item.size;
  std::int64_t received = item.received;
  QString speed, left;
  double speedKey = 0, leftKey = -1;  // no time left sorts first
  if (const DownloadJob *job = downloads_.job(item.id)) {
    const JobFigures figures = job->figures();
    if (figures.reports > 0) {
      size = figures.file_size;
      received = figures.received;
    }
    const double bytesPerSecond = downloads_.measuredSpeed(item.id, figures);
    if (bytesPerSecond > 0) {
      speed = Bytes(static_cast<std::int64_t>(bytesPerSecond)) + QStringLiteral("/s");
      speedKey = bytesPerSecond;
      if (size > 0 && received < size) {
        leftKey = static_cast<double>(size - received) / bytesPerSecond;
        left = Duration(leftKey);
      }
    }
  }
  SetText(row, kName, NameOf(item));
  SetText(row, kFolder, FolderOf(item));
  SetText(row, kSize, Bytes(size));
  SetSortKey(row, kSize, static_cast<double>(size));
  const double percent = item.state == QueueState::Complete
                            ? 100
                            : conversions::Percent(received, std::max<std::int64_t>(size, 0));
  SetText(row, kProgress,
          item.state == QueueState::Complete ? QStringLiteral("100 %")
                                             : QStringLiteral("%1 %").arg(percent, 0, 'f', 1));
  SetSortKey(row, kProgress, percent);
  SetText(row, kSpeed, speed);
  SetSortKey(row, kSpeed, speedKey);
  SetText(row, kLeft, left);
  SetSortKey(row, kLeft, leftKey);
  SetText(row, kState, StateText(item));
  QString tip = QString::fromStdString(shown_url(item.url)) + QLatin1Char('\n') +
                QString::fromStdString(item.destination);
  if (const int sources = downloads_.mirrorCount(item.id); sources > 0)
    tip += QStringLiteral("\nFrom a Metalink: %1 source%2")
               .arg(sources)
               .arg(sources == 1 ? QString() : QStringLiteral("s"));
  if (row->toolTip(kName) != tip)
    for (int column = 0; column < kColumns; ++column)
      row->setToolTip(column, column == kState ? StateText(item) : tip);
}

void QueuePage::togglePause(std::uint64_t id) {
  const QueueItem *item = downloads_.item(id);
  if (!item)
    return;
  if (item->state == QueueState::Paused)
    downloads_.resume(id);
  else
    downloads_.pause(id);
}

void QueuePage::retry(std::uint64_t id) {
  const QueueItem *item = downloads_.item(id);
  if (item && item->state == QueueState::Failed)
    downloads_.resume(id);
}

void QueuePage::askRemove(std::uint64_t id) {
  const QueueItem *item = downloads_.item(id);
  if (!item)
    return;
  const QString name = NameOf(*item);
  const QString title = QApplication::applicationDisplayName();
  if (QuestionBox(this, QStringLiteral("Remove \"%1\" from the list?").arg(name), title) != IDYES)
    return;
  // The question may have waited while the download went on: read its row again.
  item = downloads_.item(id);
  if (!item)
    return;
  const bool complete = item->state == QueueState::Complete;
  const QString files = complete ? QStringLiteral("Delete the file \"%1\" as well?")
                                       .arg(QString::fromStdString(item->destination))
                                 : QStringLiteral("Delete what has arrived of \"%1\" as well?")
                                       .arg(name);
  const bool deleteFiles = QuestionBox(this, files, title) == IDYES;
  downloads_.remove(id, deleteFiles);
}

void QueuePage::openFile(std::uint64_t id) {
  if (const QueueItem *item = downloads_.item(id); item && item->state == QueueState::Complete)
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(item->destination)));
}

void QueuePage::openFolder(std::uint64_t id) {
  if (const QueueItem *item = downloads_.item(id))
    QDesktopServices::openUrl(QUrl::fromLocalFile(
        QFileInfo(QString::fromStdString(item->destination)).absolutePath()));
}

void QueuePage::copyUrl(std::uint64_t id) {
  if (const QueueItem *item = downloads_.item(id))
    QGuiApplication::clipboard()->setText(QString::fromStdString(item->url));
}

void QueuePage::sort() {
  QHeaderView *header = list_->header();
  header->setSortIndicatorShown(sortColumn_ >= 0);
  if (sortColumn_ < 0)
    return;
  header->setSortIndicator(sortColumn_, sortOrder_);
  list_->sortItems(sortColumn_, sortOrder_);
}

void QueuePage::move(std::uint64_t id, int by) {
  // The move shows in the order the rows start in.
  sortColumn_ = -1;
  downloads_.move(id, by);
  rebuild();
}

void QueuePage::setOpenWhenDone(std::uint64_t id, bool open) {
  if (open)
    openWhenDone_.insert(id);
  else
    openWhenDone_.erase(id);
}

void QueuePage::showMenu(const QPoint &at) {
  const std::uint64_t id = selectedId();
  const QueueItem *item = downloads_.item(id);
  if (!item)
    return;
  QMenu menu(this);
  const QueueState state = item->state;
  if (state == QueueState::Paused)
    menu.addAction(QStringLiteral("Continue"), this, [this, id] { togglePause(id); });
  if (state == QueueState::Downloading || state == QueueState::Queued)
    menu.addAction(QStringLiteral("Pause"), this, [this, id] { togglePause(id); });
  if (state == QueueState::Failed)
    menu.addAction(QStringLiteral("Retry"), this, [this, id] { retry(id); })
        ->setEnabled(!item->waits());
  menu.addAction(state == QueueState::Complete ? QStringLiteral("&Remove...")
                                                : QStringLiteral("Stop and &remove..."),
                 this, [this, id] { askRemove(id); });
  menu.addSeparator();
  menu.addAction(QStringLiteral("Move &up"), this, [this, id] { move(id, -1); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Up));
  menu.addAction(QStringLiteral("Move &down"), this, [this, id] { move(id, 1); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Down));
  menu.addSeparator();
  menu.addAction(QStringLiteral("&Open the file"), this, [this, id] { openFile(id); })
      ->setEnabled(state == QueueState::Complete);
  if (state != QueueState::Complete) {
    QAction *whenDone = menu.addAction(QStringLiteral("Open &when done"), this,
                                       [this, id](bool open) { setOpenWhenDone(id, open); });
    whenDone->setCheckable(true);
    whenDone->setChecked(opensWhenDone(id));
  }
  menu.addAction(QStringLiteral("Open its folder"), this, [this, id] { openFolder(id); });
  menu.addAction(QStringLiteral("Copy the URL"), this, [this, id] { copyUrl(id); });
  PopUpMenu(menu, list_->viewport()->mapToGlobal(at));
}

void QueuePage::keyPressEvent(QKeyEvent *event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(event);
    return;
  }
  if (auto *button = qobject_cast<QPushButton *>(focusWidget()); button && isAncestorOf(button))
    button->click();
  event->accept();
}

bool QueuePage::eventFilter(QObject *watched, QEvent *event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    const auto *key = static_cast<QKeyEvent *>(event);
    const std::uint64_t id = selectedId();
    // The row's menu from the keyboard, below the row, as the Menu key gives it.
    if (id != 0 && ((key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) ||
                    (key->key() == Qt::Key_Menu && key->modifiers() == Qt::NoModifier))) {
      showMenu(list_->visualItemRect(list_->currentItem()).center());
      return true;
    }
    if (id != 0 && key->modifiers() == Qt::ControlModifier &&
        (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
      move(id, key->key() == Qt::Key_Up ? -1 : 1);
      return true;
    }
    if (id != 0 && key->modifiers() == Qt::NoModifier) {
      if (key->key() == Qt::Key_Delete) {
        askRemove(id);
        return true;
      }
      if (key->key() == Qt::Key_Space) {
        togglePause(id);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

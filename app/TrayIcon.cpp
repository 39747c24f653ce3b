/*
 * Keeps a tray icon, its tool tip and its menu in step with the downloads. The timer and the two
 * signals of Downloads all lead to refresh(), which adds up the running jobs' figures and passes
 * the totals to TrayToolTip and ProgressIcon. In the other direction, the menu's pause and
 * continue entries call Downloads directly, while hiding and quitting are only announced as
 * signals for others to carry out. Bringing the window back is done here.
 */
#include "TrayIcon.h"

#include <algorithm>

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "Downloads.h"
#include "QueuePage.h"

namespace {

// Trays ask for 16 to 24 pixels and scale down; twice that keeps the bar sharp at scale 2.
constexpr int kIconSize = 48;

// The program's icon where the desktop's theme has it, else a plain one of ours; with a bar
// along its foot at `percent` (none for -1).
QIcon ProgressIcon(int percent) {
  // A new pixmap holds undefined pixels, so it is cleared before anything is drawn on it.
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QIcon themed = QIcon::fromTheme(QStringLiteral("tessel"));
  if (!themed.isNull()) {
    themed.paint(&painter, pixmap.rect());
  } else {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x6f, 0xb5));
    painter.drawRoundedRect(QRectF(2, 2, kIconSize - 4, kIconSize - 4), 8, 8);
    // A downward arrow.
    painter.setBrush(Qt::white);
    // With m = 24 the shaft spans x 18 to 30 and the head x 10 to 38, its tip at y 36, just above
    // the bar, which starts at y 38.
    const double m = kIconSize / 2.0;
    const QPointF arrow[] = {{m - 6, 8},  {m + 6, 8},  {m + 6, 22}, {m + 14, 22},
                             {m, 36},     {m - 14, 22}, {m - 6, 22}};
    painter.drawPolygon(arrow, static_cast<int>(std::size(arrow)));
  }
  if (percent >= 0) {
    // The dark trough is 44 wide, and the green part lies one pixel inside it: 42 wide at 100
    // percent, 21 at 50.
    const QRectF bar(2, kIconSize - 10, kIconSize - 4, 8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x20, 0x20, 0x20));
    painter.drawRect(bar);
    painter.setBrush(QColor(0x3c, 0xc8, 0x3c));
    painter.drawRect(QRectF(bar.x() + 1, bar.y() + 1, (bar.width() - 2) * percent / 100.0,
                            bar.height() - 2));
  }
  // The painter has to let go of the pixmap before the icon takes it.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

QString TrayToolTip(int running, std::int64_t received, std::int64_t size, double speed,
                    int queued) {
  QString text;
  if (running == 0) {
    text = QStringLiteral("tessel: no download running");
  } else {
    text = running == 1 ? QStringLiteral("tessel: 1 download running")
                        : QStringLiteral("tessel: %1 downloads running").arg(running);
    // With 150 of 200 bytes this gives "75.0 %". The received bytes are capped at the size, so the
    // text can't pass 100.0 %, and a size of 0 skips the division. The bare percent sign is no
    // place marker, so arg() leaves it alone.
    if (size > 0)
      text += QStringLiteral(", %1 % of %2")
                  .arg(static_cast<double>(std::min(received, size)) * 100 / size, 0, 'f', 1)
                  .arg(Bytes(size));
    text += QStringLiteral(", %1/s").arg(Bytes(static_cast<std::int64_t>(std::max(speed, 0.0))));
  }
  if (queued > 0)
    text += QStringLiteral("; %1 queued").arg(queued);
  return text;
}

// The menu gets no parent, as a QMenu accepts only a widget for one and this object is none. The
// tray icon doesn't take ownership of it either, so the destructor deletes it.
TrayIcon::TrayIcon(QWidget &window, Downloads &downloads, QObject *parent)
    : QObject(parent),
      window_(window),
      downloads_(downloads),
      icon_(new QSystemTrayIcon(this)),
      menu_(new QMenu),
      timer_(new QTimer(this)) {
  show_ = menu_->addAction(QStringLiteral("&Hide the window"), this, &TrayIcon::toggleWindow);
  menu_->addSeparator();
  pauseAll_ = menu_->addAction(QStringLiteral("&Pause all"), this,
                               [this] { downloads_.pauseAll(); });
  resumeAll_ = menu_->addAction(QStringLiteral("Co&ntinue all"), this,
                                [this] { downloads_.resumeAll(); });
  menu_->addSeparator();
  quit_ = menu_->addAction(QStringLiteral("&Quit"), this, &TrayIcon::quitAsked);
  // The first entry's text depends on the window's state, so it is set anew each time the menu is
  // about to open.
  connect(menu_, &QMenu::aboutToShow, this, &TrayIcon::updateShowText);
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Only a plain click toggles the window; other kinds of activation, such as the one that asks
    // for the context menu, are passed over.
    if (why == QSystemTrayIcon::Trigger)
      toggleWindow();
  });

  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &TrayIcon::refresh);
  connect(&downloads_, &Downloads::rowsChanged, this, &TrayIcon::refresh);
  connect(&downloads_, &Downloads::rowChanged, this, &TrayIcon::refresh);
  downloads_.runWhileDownloading(*timer_);
  // This comes before show() so that the icon already has its picture and tool tip when it
  // appears. shownPercent_ starts at -2, a value refresh() doesn't compute, so this first call
  // sets an icon even when no bar is wanted.
  refresh();
  // A platform without a desktop (offscreen, as the tests and benchmarks run) has no tray.
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
    icon_->show();
}

TrayIcon::~TrayIcon() {
  delete menu_;
}

bool TrayIcon::available() const {
  // isVisible() only tells that show() was called, so the desktop is asked for a tray as well.
  return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::refresh() {
  const Queue &queue = downloads_.queue();
  std::int64_t received = 0, size = 0;
  double speed = 0;
  bool sized = true;  // every running download's size is known
  int running = 0;
  for (const QueueItem &row : queue.items()) {
    const DownloadJob *job = downloads_.job(row.id);
    // A row without a job isn't running and adds nothing to the totals.
    if (!job)
      continue;
    ++running;
    const JobFigures figures = job->figures();
    speed += figures.speed();
    // A negative file size means it isn't known yet. Such a download still counts in the number
    // running and in the speed.
    if (figures.file_size < 0) {
      sized = false;
      continue;
    }
    size += figures.file_size;
    received += figures.received;
  }
  // One limit holds every download together.
  speed = LimitedSpeed(speed, downloads_.speedLimit());
  // One unknown size spoils the whole share: 50 of 100 bytes beside a download of unknown length
  // would claim 50 %. Size 0 drops both the percentage and the bar.
  if (!sized)
    size = 0;
  const QString tip =
      TrayToolTip(running, received, size, speed, queue.count(QueueState::Queued));
  if (icon_->toolTip() != tip)
    icon_->setToolTip(tip);
  // Whole-number division rounds down, so 999 of 1000 bytes gives 99, and the bar is full only
  // when everything has arrived. The picture is redrawn only when this number changes, not at
  // every tick.
  const int percent =
      running > 0 && size > 0 ? static_cast<int>(std::min(received, size) * 100 / size) : -1;
  if (percent != shownPercent_) {
    shownPercent_ = percent;
    icon_->setIcon(ProgressIcon(percent));
  }
}

void TrayIcon::updateShowText() {
  // This is the same test as in toggleWindow(), and the two must stay alike, or the entry would
  // name the opposite of what it does. A minimized window counts as hidden.
  show_->setText(window_.isVisible() && !window_.isMinimized()
                     ? QStringLiteral("&Hide the window")
                     : QStringLiteral("&Show the window"));
}

void TrayIcon::toggleWindow() {
  if (window_.isVisible() && !window_.isMinimized()) {
    emit hideAsked();
    return;
  }
  // Only the minimized bit is cleared, so a window that was maximized comes back maximized.
  if (window_.isMinimized())
    window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
  window_.show();
  window_.raise();
  window_.activateWindow();
}

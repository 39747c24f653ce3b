#include "umain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QUrl>
#include <QVBoxLayout>

#include "Conversions.h"
#include "Destination.h"
#include "DownloadJob.h"
#include "DownloadSession.h"
#include "Downloads.h"
#include "FileName.h"
#include "FileStream.h"
#include "MetalinkFetch.h"
#include "Notifier.h"
#include "ParametersPage.h"
#include "PartJoiner.h"
#include "QueuePage.h"
#include "RemoteControl.h"
#include "TrayIcon.h"
#include "Urls.h"
#include "platform/Dialogs.h"
#include "platform/Exceptions.h"
#include "platform/FileChooser.h"
#include "platform/Format.h"
#include "platform/Ticks.h"

TkvForm *kvForm = nullptr;

namespace {

// A caption is as wide as its text, up to the control it names (a trailing space may be cut);
// its height and place stay those of the form.
void AutoSize(QLabel *caption, const QWidget &next) {
  const int room = next.x() - 2 - caption->x();
  caption->resize(std::min(caption->sizeHint().width(), room), caption->height());
}

bool TextFits(const QLabel &label) {
  return label.fontMetrics().horizontalAdvance(label.text()) <= label.contentsRect().width();
}

// A figure keeps its label's place and width, which end where the next caption begins; a text
// too wide for its label is shown cut short, in full in its tool tip. Setting an unchanged text would
// still cost a repaint on every report.
void SetCaption(QLabel *label, const QString &text) {
  if (label->text() != text) {
    label->setText(text);
    label->setToolTip(TextFits(*label) ? QString() : text);
  }
}

// The form's controls go into a scroll area: on a screen smaller than the form (a small one, or
// a large scale factor) the window still fits, and what it cannot show scrolls into view.
void PutIntoScrollArea(QVBoxLayout &layout) {
  auto *content = new QWidget;
  content->setObjectName(QStringLiteral("kvFormContent"));
  auto *inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(layout.spacing());
  while (layout.count() > 0) {
    const int stretch = layout.stretch(0);
    QLayoutItem *item = layout.takeAt(0);
    if (item->widget())
      inner->addWidget(item->widget(), stretch);
    delete item;
  }
  auto *area = new QScrollArea;
  area->setObjectName(QStringLiteral("kvFormScroll"));
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setWidget(content);
  area->setBackgroundRole(QPalette::Window);
  area->viewport()->setBackgroundRole(QPalette::Window);
  layout.addWidget(area, 1);
}

// The widest Speed figure its label makes room for, in KiB/s (about 9.5 GiB/s); a faster one is
// cut short, whole in its tool tip.
constexpr double kWidestSpeed = 9999999.99;

// The group box's inputs and the bars end this far inside the right edge of their frame.
constexpr int kRightGap = 12;

void SetCell(QTreeWidgetItem *row, int column, const QString &text) {
  if (row->text(column) != text)
    row->setText(column, text);
}

// The host each segment reads from comes after the speed, where it shows, and before the blank
// column that ends the list.
constexpr int kListColumnWidths[] = {25, 125, 125, 125, 200, 350};
constexpr int kSourceColumn = 4;

const QString kThreadsKey = QStringLiteral("threads");

bool IsDownloadUrl(const QString &text) {
  if (text.isEmpty() || text.contains(QLatin1Char('\n')))
    return false;
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

bool HasMetalinkName(const QString &path) {
  return path.endsWith(QLatin1String(".meta4"), Qt::CaseInsensitive);
}

// An http(s) URL whose path ends in ".meta4": a Metalink document, fetched and read first.
bool IsMetalinkUrl(const QString &text) {
  return IsDownloadUrl(text) && HasMetalinkName(QUrl(text, QUrl::StrictMode).path());
}

// The local Metalink file a line names, as a path or a file:// URL; empty when it names none.
QString LocalMetalink(const QString &text) {
  QString path = text;
  if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
    const QUrl url(text);
    if (!url.isLocalFile())
      return {};
    path = url.toLocalFile();
  } else if (text.contains(QLatin1String("://"))) {
    return {};
  }
  const QFileInfo file(path);
  return HasMetalinkName(path) && file.isFile() ? file.absoluteFilePath() : QString();
}

bool IsMetalinkLine(const QString &line) {
  const QString text = line.trimmed();
  return IsMetalinkUrl(text) || !LocalMetalink(text).isEmpty();
}

// Where the window kept a download stopped for a close before the library kept its own state;
// only cleared now.
const QString kStoppedGroup = QStringLiteral("stoppedDownload");

// The folder part of a destination, with its slash ("dir/" of "dir/file.bin"), or nothing.
QString FolderPart(const QString &destination) {
  const qsizetype slash = destination.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QString() : destination.left(slash + 1);
}

const char kCompletionText[] = "Download succesfully accomplished !!!\r\nZUVARUROVADUVARE";
const char kCompletionCaption[] = "Libcurl based downloader";

// An error box lists at most this many of the library's reports; the rest are counted.
constexpr int kMaxErrorLines = 5;

// The list's figures and the shown download's are read this often; reports in between only
// leave their latest figures for the next read.
constexpr int kRepaintMs = 100;

}  // namespace

TkvForm::TkvForm(QWidget *parent, bool keepList) : QWidget(parent) {
  setupUi(this);
  kvForm = this;
  PutIntoScrollArea(*kvFormLayout);

  // The form's top-level geometry gives the client size; the place is set here.
  move(192, 151);
  QPalette face = palette();
  face.setColor(QPalette::Window, ColorToQColor(clBtnFace));
  setPalette(face);

  FitSpeedFigure();
  // The captions are as wide as their text; the figures' labels keep the width the form gives
  // them, the room up to the next caption.
  for (const auto &[caption, next] : {std::pair<QLabel *, QWidget *>{lbl3, cbb1},
                                      {lbl4, cbb2},
                                      {lbl5, edt1},
                                      {lbl6, lbl7},
                                      {lbl8, lbl9},
                                      {lbl10, lbl11}})
    AutoSize(caption, *next);
  for (QLabel *label : RowLabels()) {
    label->setToolTip(TextFits(*label) ? QString() : label->text());
    label->installEventFilter(this);
  }
  for (QWidget *wide : {static_cast<QWidget *>(cbb1), static_cast<QWidget *>(cbb2),
                        static_cast<QWidget *>(lbl11), static_cast<QWidget *>(lbl12),
                        static_cast<QWidget *>(pb1), static_cast<QWidget *>(CP)})
    formWidths_.append({wide, wide->width()});
  grp1->installEventFilter(this);
  pnl1->installEventFilter(this);
  ud1->setAssociate(edt1);
  for (int column = 0; column < int(std::size(kListColumnWidths)); ++column)
    lv1->header()->resizeSection(column, kListColumnWidths[column]);

  // Alt+D presses it, as Enter does; the caption reads as before, D underlined.
  btnDw->setText(QStringLiteral("&Download"));
  connect(btnDw, &QPushButton::clicked, this, &TkvForm::btnDwClick);
  connect(btnSP, &QPushButton::clicked, this, &TkvForm::btnSPClick);
  connect(btnLV, &QPushButton::clicked, this, &TkvForm::btnLVClick);
  // Connected after setupUi, so the texts the form gives both boxes stand at start.
  connect(cbb1, &QComboBox::editTextChanged, this, &TkvForm::cbb1Change);

  RestoreSettings();
  OfferClipboardUrl();

  downloads_ = new Downloads(keepList ? Downloads::DefaultListPath() : QString(), this);
  queuePage_ = new QueuePage(*downloads_, pgc2);
  pgc2->addTab(queuePage_, QStringLiteral("Downloads"));
  notifier_ = new Notifier(this);
  // The settings scroll inside their tab: however many groups it holds, the form keeps its
  // height.
  parameters_ = new ParametersPage(*downloads_);
  auto *settingsArea = new QScrollArea(ts2);
  settingsArea->setObjectName(QStringLiteral("scrParameters"));
  settingsArea->setFrameShape(QFrame::NoFrame);
  settingsArea->setWidgetResizable(true);
  settingsArea->setWidget(parameters_);
  auto *settingsLayout = new QVBoxLayout(ts2);
  settingsLayout->setContentsMargins(0, 0, 0, 0);
  settingsLayout->addWidget(settingsArea);
  // A box reached by its mnemonic (Alt+L, Alt+T) scrolls into view as one reached by Tab does:
  // the user would otherwise type into, or toggle, a box they cannot see.
  connect(qApp, &QApplication::focusChanged, settingsArea, [settingsArea](QWidget *, QWidget *now) {
    if (now && settingsArea->widget()->isAncestorOf(now))
      settingsArea->ensureWidgetVisible(now);
  });
  remote_ = new RemoteControl(*downloads_, this);
  AddRemoteControlGroup(*parameters_, *remote_);
  notifier_->setEnabled(parameters_->notifyBox()->isChecked());
  connect(parameters_, &ParametersPage::notificationsChanged, notifier_, &Notifier::setEnabled);
  connect(parameters_, &ParametersPage::defaultFolderChanged, this, [this](const QString &folder) {
    cbb2->setEditText(QDir(folder).filePath(QFileInfo(cbb2->currentText()).fileName()));
  });
  connect(parameters_, &ParametersPage::refused, this,
          [this](const QString &why) { statusBar_->showMessage(why, 10000); });
  connect(queuePage_, &QueuePage::selected, this, &TkvForm::ShowDownload);
  connect(queuePage_, &QueuePage::openMetalinkAsked, this, &TkvForm::OpenMetalink);
  auto *openMetalink = new QAction(QStringLiteral("Open Metalink..."), this);
  openMetalink->setObjectName(QStringLiteral("actOpenMetalink"));
  openMetalink->setShortcut(QKeySequence::Open);
  openMetalink->setShortcutContext(Qt::WindowShortcut);
  connect(openMetalink, &QAction::triggered, this, &TkvForm::OpenMetalink);
  addAction(openMetalink);
  queuePage_->list()->installEventFilter(this);
  connect(downloads_, &Downloads::ended, this, &TkvForm::DownloadEnded);
  connect(downloads_, &Downloads::metalinkServed, this, [this](const QString &url) {
    formStarted_.erase(std::remove_if(formStarted_.begin(), formStarted_.end(),
                                      [this](std::uint64_t id) { return !downloads_->item(id); }),
                       formStarted_.end());
    FetchMetalink(url);
  });
  connect(downloads_, &Downloads::logged, this, [this](std::uint64_t id, const QString &line) {
    if (id == shownId_)
      mmo1->appendPlainText(line);
  });
  connect(downloads_, &Downloads::rowsChanged, this, &TkvForm::ShowStatus);
  connect(downloads_, &Downloads::rowChanged, this, &TkvForm::ShowStatus);
  tray_ = new TrayIcon(*this, *downloads_, this);
  connect(tray_, &TrayIcon::hideAsked, this, &TkvForm::HideToTray);
  connect(tray_, &TrayIcon::quitAsked, this, &TkvForm::Quit);

  // A line of text below everything: what the list is doing, and what the window refused.
  statusBar_ = new QStatusBar(this);
  statusBar_->setObjectName(QStringLiteral("sbStatus"));
  statusBar_->setSizeGripEnabled(false);
  statusLabel_ = new QLabel(statusBar_);
  statusBar_->addPermanentWidget(statusLabel_);
  // As high as its text and the frame around it, whatever the font and the scale.
  statusBar_->setFixedHeight(std::max(statusBar_->sizeHint().height(),
                                      statusLabel_->sizeHint().height() + 6));
  kvFormLayout->addWidget(statusBar_);
  ShowStatus();

  // Only a running download's figures move: an idle window (most of its life) wakes for nothing.
  repaint_ = new QTimer(this);
  repaint_->setObjectName(QStringLiteral("repaintTimer"));
  repaint_->setInterval(kRepaintMs);
  connect(repaint_, &QTimer::timeout, this, &TkvForm::Repaint);
  downloads_->runWhileDownloading(*repaint_);

  if (!downloads_->loadMessage().isEmpty()) {
    const QString message = downloads_->loadMessage();
    statusBar_->showMessage(message);
    // Once the window is up, so that the box has it to stand on.
    QTimer::singleShot(0, this, [this, message] {
      MessageBoxA(this, message, QApplication::applicationDisplayName(), MessageIcon::Warning);
    });
  }

  // A URL dropped anywhere on the window, the URL box included, replaces the URL box's text
  // instead of being inserted into it.
  setAcceptDrops(true);
  cbb1->lineEdit()->setAcceptDrops(false);
  // The boxes themselves as well: until the window is first activated (no window manager,
  // or one that keeps a new window from taking the focus), a key goes to the box, which hands it
  // to its edit field directly, past the edit field's filter.
  for (QComboBox *box : {cbb1, cbb2}) {
    box->installEventFilter(this);
    box->lineEdit()->installEventFilter(this);
  }

  // As the user left it, when remembered; fitted to the screen it is on now all the same.
  if (QSettings settings = WindowSettings(); parameters_->rememberWindowBox()->isChecked())
    restoreGeometry(settings.value(kWindowGeometrySetting).toByteArray());
  FitToScreen();

  // Ready for a paste: the URL box has the focus and its text is selected, so that the pasted
  // URL replaces it.
  cbb1->setFocus(Qt::OtherFocusReason);
  cbb1->lineEdit()->selectAll();
}

TkvForm::~TkvForm() {
  // The tray reads the downloads; remote clients call into them: both go first.
  delete tray_;
  tray_ = nullptr;
  delete remote_;
  remote_ = nullptr;
  // The downloads' threads end before the controls they never touch, and before the list.
  delete downloads_;
  downloads_ = nullptr;
  // edt1 goes before ud1 among grp1's children; detached first, the arrows never look at an
  // edit that is half destroyed.
  ud1->setAssociate(nullptr);
  if (kvForm == this)
    kvForm = nullptr;
}

void TkvForm::cbb1Change() {
  // The name follows the URL (without the line break a pasted line brings); a folder typed or
  // remembered before it stays.
  const std::string name = file_name_from_url(cbb1->currentText().trimmed().toStdString());
  cbb2->setEditText(FolderPart(cbb2->currentText()) + QString::fromStdString(name));
}

void TkvForm::TakeUrl(const QString &url) {
  cbb1->setEditText(url.trimmed());
  cbb1->lineEdit()->selectAll();
}

void TkvForm::OfferClipboardUrl() {
  const QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard)
    return;
  const QString text = clipboard->text().trimmed();
  if (!IsDownloadUrl(text))
    return;
  // Whoever copied a link before starting the program came to download it: it is offered
  // first and taken, and the samples stay in the list below it.
  int index = cbb1->findText(text);
  if (index < 0) {
    cbb1->insertItem(0, text);
    index = 0;
  }
  cbb1->setCurrentIndex(index);
}

void TkvForm::RestoreSettings() {
  QSettings settings = WindowSettings();
  if (settings.childGroups().contains(kStoppedGroup))
    settings.remove(kStoppedGroup);
  bool ok = false;
  const int threads = settings.value(kThreadsKey).toInt(&ok);
  if (ok && threads >= 1 && threads <= MAX_SEGMENTS) {
    ud1->setPosition(threads);
    edt1->setText(QString::number(threads));
  }
  const QString folder = settings.value(kFolderSetting).toString();
  if (!folder.isEmpty() && QFileInfo(folder).isDir())
    cbb2->setEditText(QDir(folder).filePath(cbb2->currentText()));
}

void TkvForm::SaveSettings(const std::string &destination) {
  QSettings settings = WindowSettings();
  settings.setValue(kThreadsKey, DownloadRequest.segmentCount);
  const QString folder =
      QFileInfo(QString::fromStdString(ExpandFileName(destination))).absolutePath();
  settings.setValue(kFolderSetting, folder);
  parameters_->folderBox()->setText(folder);
}

void TkvForm::btnLVClick() {
  lv1->clear();
  QList<QTreeWidgetItem *> rows;
  for (int k = 1; k <= DownloadRequest.segmentCount; ++k)
    rows.append(new QTreeWidgetItem(
        QStringList{QString::number(k), QStringLiteral("Waiting ..."), QString(), QString()}));
  lv1->addTopLevelItems(rows);
}

void TkvForm::btnSPClick() {
  try {
    JoinParts();
  } catch (...) {
    HandleCurrentException();
  }
}

void TkvForm::JoinParts() {
  // The names of the download being joined, not the boxes' texts, which the user may edit
  // while the join services events.
  const std::string dest = DownloadRequest.destPath ? DownloadRequest.destPath : "";
  const int count = DownloadRequest.segmentCount;
  pb1->setMaximum(std::max(count, 0));
  // A join that a crash cut off among its deletions has nothing left to join: the file is
  // whole, and the parts left beside it hold nothing it lacks.
  if (const int left = remove_joined_leftovers(dest, count); left > 0) {
    pb1->setValue(count);
    ShowMessage(this,
                QStringLiteral("\"%1\" is already joined. %2 part file(s) left over from an "
                               "interrupted join held only bytes it has, and were removed.")
                    .arg(QString::fromStdString(ExpandFileName(dest)))
                    .arg(left),
                QApplication::applicationDisplayName(), MessageIcon::Information);
    return;
  }
  join_part_files(dest, count, [this](int partsDone) {
    pb1->setValue(partsDone);
    QCoreApplication::processEvents();
  });
}

void TkvForm::btnDwClick() {
  try {
    Download();
  } catch (...) {
    HandleCurrentException();
  }
}

bool TkvForm::Downloading() const {
  return downloads_ && downloads_->busy();
}

void TkvForm::Download() {
  const int count = StrToInt(edt1->text());
  if (count < 1 || count > MAX_SEGMENTS)
    throw Exception(QStringLiteral("The number of threads must be between 1 and %1, not %2")
                        .arg(MAX_SEGMENTS)
                        .arg(count));

  // White space around it (a pasted line's break, spaces) is no part of the URL.
  const QString url = cbb1->currentText().trimmed();
  if (IsMetalinkUrl(url)) {
    FetchMetalink(url);
    return;
  }
  // Input that is no URL to download is refused in a box and adds nothing to the list.
  if (const UrlCheck checked = check_url(url.toStdString()); !checked.why.empty())
    throw Exception(QString::fromStdString(url_refused(url.toStdString(), checked.why)));
  const CheckedDestination destination =
      CheckDestination(cbb2->currentText().toStdString(), url.toStdString(), count);
  if (cbb2->currentText().toStdString() != destination.path)
    cbb2->setEditText(QString::fromStdString(destination.path));
  const std::string path = ExpandFileName(destination.path);

  // The same download already in the list: one that waits or runs is shown, one that stopped
  // or failed goes on from what it kept, as the failure box promised. Either way the form's
  // boxes tell its end.
  for (const QueueItem &row : downloads_->queue().items()) {
    if (row.destination != path || row.url != url.toStdString() ||
        row.state == QueueState::Complete)
      continue;
    const std::uint64_t id = row.id;
    if (row.state == QueueState::Queued || row.state == QueueState::Downloading) {
      statusBar_->showMessage(
          QStringLiteral("Already in the list: %1").arg(QString::fromStdString(path)), 10000);
    } else if (row.threads == count) {
      downloads_->resume(id);
    } else {
      continue;
    }
    if (std::find(formStarted_.begin(), formStarted_.end(), id) == formStarted_.end())
      formStarted_.push_back(id);
    // Shown afresh, as every press of Download shows its download.
    if (row.state != QueueState::Downloading)
      shownId_ = 0;
    ShowDownload(id);
    queuePage_->select(id);
    return;
  }

  if (destination.exists &&
      QuestionBox(this,
                  QStringLiteral("\"%1\" already exists.\nReplace it with the download?")
                      .arg(QString::fromStdString(path)),
                  QApplication::applicationDisplayName()) != IDYES)
    return;
  DownloadRequest = HttpFileRequest{};
  DownloadRequest.segmentCount = count;
  SaveSettings(destination.path);

  // Replacing was agreed to above; a file that appears meanwhile is not replaced unasked.
  const std::uint64_t id =
      downloads_->add(url, QString::fromStdString(path), count, destination.exists);
  formStarted_.push_back(id);
  ShowDownload(id);
  queuePage_->select(id);
}

void TkvForm::ShowDownload(std::uint64_t id) {
  const QueueItem *row = downloads_->item(id);
  if (!row || id == shownId_)
    return;
  shownId_ = id;
  shownReports_ = 0;
  urlText_ = QByteArray::fromStdString(row->url);
  destText_ = QByteArray::fromStdString(row->destination);
  DownloadRequest.segmentCount = row->threads;
  CP->setProgressNumberParts(row->threads);
  CP->BuildParts();
  btnLVClick();
  // The bar at the row's own progress; the figures of the download shown before go, and this
  // one's come with its reports.
  SetOverallBar(row->state == QueueState::Complete ? 1 : row->size,
                row->state == QueueState::Complete ? 1 : row->received);
  for (QLabel *figure : {lbl7, lbl9, lbl11, lbl12})
    SetCaption(figure, QString());
  if (row->state == QueueState::Complete)
    CP->ResetParts();
  LastUpdateTick = GetTickCount();
  mmo1->setPlainText(downloads_->log(id).join(QLatin1Char('\n')));
  Repaint();
}

void TkvForm::Repaint() {
  queuePage_->refresh();
  if (const DownloadJob *job = downloads_->job(shownId_))
    ShowFigures(*job);
}

void TkvForm::ShowFigures(const DownloadJob &job) {
  if (job.serial() != shownSerial_) {
    // Another run of the shown row (continued, retried): its reports count from zero.
    shownSerial_ = job.serial();
    shownReports_ = 0;
    shownSpeed_.reset();
  }
  const JobFigures figures = job.figures();
  const std::uint32_t now = GetTickCount();
  shownSpeed_.add(now, figures.received);
  if (figures.reports == shownReports_)
    return;
  // The segments that changed since the last read, the latest last: its speed is the one the
  // labels show, as when each report came on its own.
  std::vector<int> changed;
  for (int k = 0; k < static_cast<int>(figures.segments.size()); ++k)
    if (figures.segments[static_cast<std::size_t>(k)].changed > shownReports_)
      changed.push_back(k);
  std::sort(changed.begin(), changed.end(), [&](int a, int b) {
    return figures.segments[static_cast<std::size_t>(a)].changed <
           figures.segments[static_cast<std::size_t>(b)].changed;
  });
  // What arrived over the last second, held to the speed limit; the segments' own speeds until
  // a second has been seen.
  const double overall =
      LimitedSpeed(shownSpeed_.speed().value_or(figures.speed()), downloads_->speedLimit());
  const double elapsed = static_cast<std::uint32_t>(now - job.startTick()) / 1000.0;
  // Time too is the download's own: how long it has run, on the stopwatch the user holds.
  for (int k : changed) {
    const JobFigures::Segment &s = figures.segments[static_cast<std::size_t>(k)];
    ShowProgress(static_cast<double>(figures.file_size), static_cast<double>(figures.received),
                 static_cast<double>(s.total), static_cast<double>(s.received), s.speed, elapsed,
                 k, overall, elapsed);
  }
  const int rows = std::min(lv1->topLevelItemCount(), static_cast<int>(figures.sources.size()));
  for (int k = 0; k < rows; ++k)
    if (const std::string &source = figures.sources[static_cast<std::size_t>(k)]; !source.empty())
      SetCell(lv1->topLevelItem(k), kSourceColumn, QString::fromStdString(source));
  shownReports_ = figures.reports;
}

void TkvForm::DownloadEnded(std::uint64_t id, const DownloadJob &job) {
  const SessionResult &result = job.result();
  const QueueItem *row = downloads_->item(id);
  const QString name =
      row ? QFileInfo(QString::fromStdString(row->destination)).fileName() : QString();
  if (id == shownId_) {
    // The last figures, then the request as the library had it, with texts of our own. Once
    // saved, D/Time is no estimate any more: it is the time the download took, check and name
    // included.
    ShowFigures(job);
    if (result.saved)
      ShowDownloadTime(static_cast<std::uint32_t>(GetTickCount() - job.startTick()) / 1000.0);
    urlText_ = QByteArray::fromStdString(job.options().url);
    workText_ = QByteArray::fromStdString(result.work_path);
    DownloadRequest = job.request();
    DownloadRequest.url = urlText_.constData();
    DownloadRequest.destPath = workText_.constData();
  }
  if (result.saved)
    notifier_->Completed(name);
  else if (!result.stopped)
    notifier_->Failed(name, result.errors.empty() ? QStringLiteral("the download failed")
                                                  : QString::fromStdString(result.errors.front()));
  const auto started = std::find(formStarted_.begin(), formStarted_.end(), id);
  // Stopped: paused from the list, which keeps it; the form's box comes when it ends for good.
  if (started == formStarted_.end() || result.stopped)
    return;
  formStarted_.erase(started);
  if (!result.saved) {
    ShowDownloadFailure(result, QString::fromStdString(shown_url(job.options().url)),
                        QString::fromStdString(job.options().output));
    return;
  }
  if (id == shownId_ && !result.saved_as.empty() && result.saved_as != job.options().output)
    cbb2->setEditText(QString::fromStdString(result.saved_as));
  // The window goes on meanwhile: the box takes no keys from the form.
  ShowMessage(this, QString::fromLatin1(kCompletionText), QString::fromLatin1(kCompletionCaption),
              MessageIcon::Information);
  // The gauges go; the overall bar is full, as the row is complete (an empty file's reports
  // never moved it).
  if (id == shownId_) {
    CP->ResetParts();
    SetOverallBar(1, 1);
  }
}

void TkvForm::ShowDownloadFailure(const SessionResult &result, const QString &url,
                                  const QString &dest) {
  // The library's reports name the URL and the segment themselves.
  QString text = QStringLiteral("The download failed");
  QStringList lines;
  for (const std::string &error : result.errors) {
    const QString line = QString::fromStdString(error);
    if (!lines.contains(line))
      lines.append(line);
  }
  if (lines.isEmpty()) {
    text += QStringLiteral(" before any data arrived from %1.").arg(url);
  } else {
    const qsizetype more = lines.size() - kMaxErrorLines;
    if (more > 0) {
      lines.resize(kMaxErrorLines);
      lines.append(QStringLiteral("(%1 more)").arg(more));
    }
    text += QStringLiteral(":\n") + lines.join(QLatin1Char('\n'));
  }
  text += QStringLiteral("\n\n%1 was not changed.").arg(dest);
  if (result.kept)
    text += QStringLiteral("\nWhat has arrived is kept: press Download to continue the download.");
  MessageBoxA(this, text, QApplication::applicationDisplayName(), MessageIcon::Error);
}

void TkvForm::ShowStatus() {
  if (!statusBar_ || !downloads_)
    return;
  const Queue &queue = downloads_->queue();
  QStringList parts;
  for (const auto &[state, word] :
       {std::pair{QueueState::Downloading, "downloading"}, {QueueState::Queued, "queued"},
        {QueueState::Paused, "paused"}, {QueueState::Failed, "failed"},
        {QueueState::Complete, "complete"}})
    if (const int n = queue.count(state))
      parts.append(QStringLiteral("%1 %2").arg(n).arg(QLatin1String(word)));
  QString text = parts.isEmpty() ? QStringLiteral("No downloads in the list")
                                 : QStringLiteral("Downloads: ") + parts.join(QStringLiteral(", "));
  if (!queue.save_error().empty())
    text += QStringLiteral(" (the list could not be saved: %1)")
                .arg(QString::fromStdString(queue.save_error()));
  statusLabel_->setText(text);
}

int TkvForm::Threads() const {
  bool ok = false;
  const int count = edt1->text().trimmed().toInt(&ok);
  return ok && count >= 1 && count <= MAX_SEGMENTS ? count : 5;
}

QString TkvForm::DownloadFolder() const {
  const QString folderText = FolderPart(cbb2->currentText());
  return QFileInfo(folderText.isEmpty() ? QStringLiteral(".") : folderText).absoluteFilePath();
}

void TkvForm::ShowAdded(std::uint64_t first) {
  pgc2->setCurrentWidget(queuePage_);
  // The progress area keeps a download that runs; otherwise it shows the first one added.
  if (!downloads_->job(shownId_)) {
    ShowDownload(first);
    queuePage_->select(first);
  }
}

int TkvForm::AddUrls(const QStringList &lines) {
  const int threads = Threads();
  // Into the folder the destination box names, else the one we were started in.
  const QString folder = DownloadFolder();
  QStringList refused;
  std::uint64_t first = 0;
  int added = 0;
  // One write of the list and one rebuild of its view for all of them.
  std::optional<Downloads::AddBatch> batch(std::in_place, *downloads_);
  for (const QString &line : lines) {
    const QString text = line.trimmed();
    if (text.isEmpty())
      continue;
    if (const QString metalink = LocalMetalink(text); !metalink.isEmpty()) {
      added += AddMetalinkFile(metalink);
      continue;
    }
    if (!IsDownloadUrl(text)) {
      refused.append(text);
      continue;
    }
    if (IsMetalinkUrl(text)) {
      FetchMetalink(text);
      continue;
    }
    const std::string name = default_file_name(text.toStdString());
    const std::uint64_t id =
        downloads_->add(text, QDir(folder).filePath(QString::fromStdString(name)), threads);
    if (first == 0)
      first = id;
    ++added;
  }
  batch.reset();
  if (first != 0)
    ShowAdded(first);
  if (!refused.isEmpty()) {
    statusBar_->showMessage(QStringLiteral("Not added: ") + refused.join(QStringLiteral(", ")),
                            10000);
    MessageBoxA(this,
                QStringLiteral("Not added, not an http:// or https:// URL:\n") +
                    refused.join(QLatin1Char('\n')),
                QApplication::applicationDisplayName(), MessageIcon::Warning);
  }
  return added;
}

int TkvForm::AddMetalinkFile(const QString &path, const QString &shownAs) {
  QString error;
  const std::vector<std::uint64_t> ids =
      downloads_->addMetalink(path, DownloadFolder(), Threads(), error);
  if (!shownAs.isEmpty())
    error.replace(path, shownAs);
  if (!error.isEmpty()) {
    // Some files may have come all the same; the box names the document and what is wrong.
    statusBar_->showMessage(error, 10000);
    MessageBoxA(this, error, QApplication::applicationDisplayName(), MessageIcon::Warning);
  }
  if (!ids.empty())
    ShowAdded(ids.front());
  return static_cast<int>(ids.size());
}

void TkvForm::FetchMetalink(const QString &url) {
  auto *fetch = new MetalinkFetch(url, downloads_->requests().accessFor(url.toStdString()), this);
  metalinkFetches_.push_back(fetch);
  statusBar_->showMessage(QStringLiteral("Fetching the Metalink %1")
                              .arg(QString::fromStdString(shown_url(url.toStdString()))),
                          10000);
  connect(fetch, &MetalinkFetch::finished, this,
          [this, fetch](const QString &path, const QString &error) {
            std::erase(metalinkFetches_, fetch);
            if (!error.isEmpty()) {
              statusBar_->showMessage(error, 10000);
              MessageBoxA(this, error, QApplication::applicationDisplayName(),
                          MessageIcon::Warning);
            } else {
              AddMetalinkFile(path, QString::fromStdString(shown_url(fetch->url().toStdString())));
            }
            // Its folder, and the document in it, go once the rows have their own copy.
            fetch->deleteLater();
          });
  fetch->start();
}

void TkvForm::OpenMetalink() {
  const QString path =
      ChooseFileToOpen(this, QStringLiteral("Open Metalink"), DownloadFolder(),
                       QStringLiteral("Metalink files (*.meta4);;All files (*)"));
  if (!path.isEmpty())
    AddMetalinkFile(path);
}

void TkvForm::SetOverallBar(std::int64_t size, std::int64_t received) {
  // A bar whose maximum equals its minimum would turn into Qt's busy indicator.
  const conversions::IntScale bar = conversions::ScaleToInt(size, received);
  const int barMaximum = std::max(bar.maximum, 1);
  const int barValue = std::min(bar.value, barMaximum);
  if (pb1->maximum() != barMaximum)
    pb1->setMaximum(barMaximum);
  if (pb1->value() != barValue)
    pb1->setValue(barValue);
}

void TkvForm::ShowProgress(double fileSize, double receivedAll, double segmentTotal,
                           double segmentReceived, double segmentSpeed, double segmentTime,
                           int segmentIndex, std::optional<double> overallSpeed,
                           double elapsed) {
  using namespace conversions;
  const std::int64_t total = ByteCount(segmentTotal);
  const std::int64_t received = ByteCount(segmentReceived);
  const double speed = FiniteOrZero(segmentSpeed);

  const IntScale gauge = ScaleToInt(total, received);
  CP->SetPartProgress(segmentIndex, gauge.maximum, gauge.value);

  SetOverallBar(ByteCount(fileSize), ByteCount(receivedAll));

  if (segmentIndex >= 0 && segmentIndex < lv1->topLevelItemCount()) {
    QTreeWidgetItem *row = lv1->topLevelItem(segmentIndex);
    SetCell(row, 1, FormatFloat(QStringLiteral("# ##0"), static_cast<double>(received / 1024)));
    SetCell(row, 2, FormatFloat(QStringLiteral("#.##"), Percent(received, total)));
    SetCell(row, 3, FormatFloat(QStringLiteral("#.##"), speed / 1024));
  }
  // Under ten seconds a whole second is a tenth of the figure or more: tenths show as well.
  const double time = FiniteOrZero(segmentTime);
  SetCaption(lbl9, FormatFloat(time < 9.95 ? QStringLiteral("0.0 s") : QStringLiteral("0 s"), time));

  ReportTick = GetTickCount();
  if (static_cast<std::uint32_t>(ReportTick - LastUpdateTick) > 75) {
    LastUpdateTick = GetTickCount();
    // Without the download's own figure, the reporting segment's speed stands for every one.
    const double overall =
        overallSpeed ? FiniteOrZero(*overallSpeed) : speed * DownloadRequest.segmentCount;
    SetCaption(lbl7, FormatFloat(QStringLiteral("#.## KB/s"), overall / 1024));
    // The whole download's time: with its own figures, what it has taken and the rest at its
    // speed; otherwise the whole file at the estimated speed.
    std::optional<double> seconds;
    if (!overallSpeed)
      seconds = EstimatedSeconds(fileSize, overall);
    else if (fileSize >= 0)
      if (const auto rest = EstimatedSeconds(std::max(fileSize - receivedAll, 0.0), overall))
        seconds = FiniteOrZero(elapsed) + *rest;
    if (seconds)
      ShowDownloadTime(*seconds);
  }
}

void TkvForm::ShowDownloadTime(double seconds) {
  SetCaption(lbl11, FormatDateTime(QStringLiteral("hh:nn:ss"), seconds / 86400));
  // Truncated, in tenths under ten seconds, as Time shows them.
  SetCaption(lbl12, seconds < 10 ? FormatFloat(QStringLiteral("0.0"), std::trunc(seconds * 10) / 10)
                                 : QString::number(static_cast<qint64>(seconds)));
}

void TkvForm::HideToTray() {
  // The program lives on in the tray: a box closed meanwhile, its owner hidden, must not end it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  hide();
}

void TkvForm::Quit() {
  quitting_ = true;
  const bool closed = close();
  quitting_ = false;
  if (closed)
    QCoreApplication::quit();
}

void TkvForm::closeEvent(QCloseEvent *event) {
  // Where the user chose so, running downloads keep the window in the tray, from which it comes
  // back; without a tray, it closes as ever.
  if (!quitting_ && parameters_->closeToTrayBox()->isChecked() && downloads_->busy() &&
      tray_->available()) {
    event->ignore();
    HideToTray();
    return;
  }
  // One question for every running download; each keeps what has arrived, and its row stays as
  // running, so that the next start continues it.
  const int running = downloads_->runningCount();
  if (running > 0) {
    const QString question =
        running == 1
            ? QStringLiteral("A download is running.\nStop it and close the window? What has "
                             "arrived is kept: Download continues it next time.")
            : QStringLiteral("%1 downloads are running.\nStop them and close the window? What "
                             "has arrived is kept: they continue next time.")
                  .arg(running);
    if (QuestionBox(this, question, QApplication::applicationDisplayName()) != IDYES) {
      event->ignore();
      return;
    }
    downloads_->stopAllForClose();
  }
  repaint_->stop();
  if (parameters_->rememberWindowBox()->isChecked())
    WindowSettings().setValue(kWindowGeometrySetting, saveGeometry());
  QWidget::closeEvent(event);
}

bool TkvForm::PressDefaultButton(const QKeyEvent &event) {
  if ((event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) || !btnDw->isEnabled() ||
      btnDw->isHidden())
    return false;
  btnDw->click();
  return true;
}

void TkvForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  QGuiApplication::setQuitOnLastWindowClosed(true);
  // Once shown, the frame the window manager adds is known, and must fit as well.
  if (!event->spontaneous() && !fittedShown_) {
    fittedShown_ = true;
    FitToScreen();
  }
}

void TkvForm::moveEvent(QMoveEvent *event) {
  QWidget::moveEvent(event);
  // A window manager frames the window after it is shown: once that frame is known, the window
  // is fitted again, frame and all.
  if (fittedShown_ && !fittedFramed_ && !isMaximized() && frameGeometry().size() != size()) {
    fittedFramed_ = true;
    FitToScreen();
  }
}

void TkvForm::keyPressEvent(QKeyEvent *event) {
  // "Download" is the default button: Enter presses it wherever the focus is, unless the
  // focused control used the key itself.
  if (PressDefaultButton(*event)) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TkvForm::FitSpeedFigure() {
  // Speed is as wide as its widest figure at this font (the form's 64 pixels cut "3046.24 KB/s"
  // short); Time and its caption move right by as much, and Time, whose figures are short, ends
  // where it did.
  const int margins = lbl7->width() - lbl7->contentsRect().width();
  const int widest =
      lbl7->fontMetrics().horizontalAdvance(FormatFloat(QStringLiteral("#.## KB/s"), kWidestSpeed)) +
      margins;
  const int shift = widest - lbl7->width();
  if (shift <= 0)
    return;
  const int timeRight = lbl9->geometry().right();
  lbl7->resize(widest, lbl7->height());
  lbl8->move(lbl8->x() + shift, lbl8->y());
  lbl9->setGeometry(lbl9->x() + shift, lbl9->y(), std::max(timeRight + 1 - lbl9->x() - shift, 0),
                    lbl9->height());
}

std::array<QLabel *, 10> TkvForm::RowLabels() const {
  return {lbl3, lbl4, lbl5, lbl6, lbl7, lbl8, lbl9, lbl10, lbl11, lbl12};
}

void TkvForm::FitToScreen() {
  const QScreen *shownOn = screen();
  // A maximized or full-screen window has the screen's size already.
  if (!shownOn || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
    return;
  const QRect room = shownOn->availableGeometry();
  // The frame a window manager adds counts as well, once it is known (after the first show).
  const QRect frame = frameGeometry();
  const QSize frameExtra = frame.size() - size();
  const QSize fitted = size().boundedTo(room.size() - frameExtra).expandedTo(minimumSize());
  if (fitted != size())
    resize(fitted);
  // The position of a window is that of its frame.
  const QSize outer = fitted + frameExtra;
  const int left = std::clamp(x(), room.left(), std::max(room.left(), room.right() + 1 - outer.width()));
  const int top =
      std::clamp(y(), room.top(), std::max(room.top(), room.bottom() + 1 - outer.height()));
  if (left != x() || top != y())
    move(left, top);
}

void TkvForm::FitWidths(const QWidget &frame) {
  // Narrower than the form (a small screen), the inputs and bars keep their places and end
  // inside the frame instead of running out of it.
  for (const auto &[widget, formWidth] : std::as_const(formWidths_))
    if (widget->parentWidget() == &frame) {
      const int room = std::max(frame.width() - kRightGap - widget->x(), 0);
      const int width = std::min(formWidth, room);
      if (widget->width() != width)
        widget->resize(width, widget->height());
    }
}

bool TkvForm::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::Resize && (watched == grp1 || watched == pnl1)) {
    FitWidths(*static_cast<QWidget *>(watched));
    return false;
  }
  if (event->type() == QEvent::Paint) {
    for (QLabel *label : RowLabels()) {
      if (watched != label || TextFits(*label))
        continue;
      const QRect area = label->contentsRect();
      QPainter painter(label);
      painter.setPen(label->palette().color(label->foregroundRole()));
      painter.drawText(area, static_cast<int>(label->alignment()),
                       label->fontMetrics().elidedText(label->text(), Qt::ElideRight, area.width()));
      return true;
    }
  }
  // The boxes' inline completion would take Enter for itself whenever their text is selected,
  // as the URL box's is at start: Enter presses "Download" there too, with the text as it
  // stands. With a box's list open, Enter picks the item instead.
  if (event->type() == QEvent::KeyPress) {
    // Several lines of links pasted into the URL box, or into the list, become rows of it.
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->matches(QKeySequence::Paste) &&
        (watched == cbb1 || watched == cbb1->lineEdit() || watched == queuePage_->list()) &&
        PasteUrls(watched == queuePage_->list() ? 1 : 2))
      return true;
    for (QComboBox *box : {cbb1, cbb2})
      if ((watched == box || watched == box->lineEdit()) && !box->view()->isVisible() &&
          PressDefaultButton(*static_cast<QKeyEvent *>(event)))
        return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TkvForm::dragEnterEvent(QDragEnterEvent *event) {
  const QStringList lines = DroppedLines(*event->mimeData());
  if (!DownloadUrlIn(*event->mimeData()).isEmpty() ||
      std::any_of(lines.begin(), lines.end(), IsMetalinkLine))
    event->acceptProposedAction();
}

void TkvForm::dropEvent(QDropEvent *event) {
  const QStringList lines = DroppedLines(*event->mimeData());
  const QString url = DownloadUrlIn(*event->mimeData());
  // A Metalink's files go to the list, as do several links at once, one row each; one link goes
  // into the URL box.
  if (std::any_of(lines.begin(), lines.end(), IsMetalinkLine)) {
    AddUrls(lines);
  } else if (url.isEmpty()) {
    return;
  } else if (std::count_if(lines.begin(), lines.end(),
                           [](const QString &line) { return IsDownloadUrl(line.trimmed()); }) > 1) {
    AddUrls(lines);
  } else {
    TakeUrl(url);
  }
  event->acceptProposedAction();
}

bool TkvForm::PasteUrls(int least) {
  const QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard)
    return false;
  QStringList lines = clipboard->text().split(QLatin1Char('\n'));
  lines.removeIf([](const QString &line) { return line.trimmed().isEmpty(); });
  if (lines.size() < least)
    return false;
  AddUrls(lines);
  return true;
}

QStringList DroppedLines(const QMimeData &data) {
  QStringList lines;
  if (data.hasUrls()) {
    for (const QUrl &url : data.urls())
      lines.append(url.toString());
  } else if (data.hasText()) {
    lines = data.text().split(QLatin1Char('\n'));
  }
  return lines;
}

QString DownloadUrlIn(const QMimeData &data) {
  if (data.hasUrls()) {
    for (const QUrl &url : data.urls())
      if (IsDownloadUrl(url.toString()))
        return url.toString();
    return {};
  }
  if (data.hasText()) {
    for (const QString &line : data.text().split(QLatin1Char('\n'))) {
      const QString text = line.trimmed();
      if (IsDownloadUrl(text))
        return text;
    }
  }
  return {};
}

void ProgressCallback(void * /*userData*/, double fileSize, double receivedAll, double segmentTotal,
                      double segmentReceived, double segmentSpeed, double segmentTime,
                      int32_t segmentIndex) {
  // The library is in the middle of its transfer loop: a report the window cannot show is
  // dropped, and the window is serviced all the same, so that it never stops responding.
  try {
    if (kvForm)
      kvForm->ShowProgress(fileSize, receivedAll, segmentTotal, segmentReceived, segmentSpeed,
                           segmentTime, segmentIndex);
  } catch (...) {
  }
  try {
    QCoreApplication::processEvents();
  } catch (...) {
  }
}

void SubstituteFormFonts() {
  for (const char *family : {"Tahoma", "MS Sans Serif", "Small Font"})
    QFont::insertSubstitutions(
        QString::fromLatin1(family),
        {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow"),
         QStringLiteral("Liberation Sans")});
}

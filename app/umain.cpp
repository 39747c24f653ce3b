#include "umain.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <QAbstractItemView>
#include <QApplication>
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
#include <QSettings>
#include <QShowEvent>
#include <QTreeWidgetItem>
#include <QUrl>

#include "Conversions.h"
#include "Destination.h"
#include "DownloadSession.h"
#include "FileName.h"
#include "FileStream.h"
#include "PartFileFetcher.h"
#include "PartJoiner.h"
#include "platform/Dialogs.h"
#include "platform/Exceptions.h"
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

// The group box's inputs and the bars end this far inside the right edge of their frame.
constexpr int kRightGap = 12;

void SetCell(QTreeWidgetItem *row, int column, const QString &text) {
  if (row->text(column) != text)
    row->setText(column, text);
}

constexpr int kListColumnWidths[] = {25, 125, 125, 125, 350};

// What the window remembers between runs, in the user's configuration folder
// ($XDG_CONFIG_HOME/tessel/tessel.conf).
QSettings Settings() {
  return QSettings(QStringLiteral("tessel"), QStringLiteral("tessel"));
}
const QString kThreadsKey = QStringLiteral("threads");
const QString kFolderKey = QStringLiteral("destinationFolder");

bool IsDownloadUrl(const QString &text) {
  if (text.isEmpty() || text.contains(QLatin1Char('\n')))
    return false;
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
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

}  // namespace

// Marks the window busy for the length of one download command.
class TkvForm::BusyScope {
 public:
  explicit BusyScope(TkvForm &form) : form_(form) {
    form_.downloading_ = true;
    form_.SetInputsEnabled(false);
  }
  ~BusyScope() {
    form_.SetInputsEnabled(true);
    form_.downloading_ = false;
  }
  BusyScope(const BusyScope &) = delete;
  BusyScope &operator=(const BusyScope &) = delete;

 private:
  TkvForm &form_;
};

TkvForm::TkvForm(QWidget *parent) : QWidget(parent) {
  setupUi(this);
  kvForm = this;

  // The form's top-level geometry gives the client size; the place is set here.
  move(192, 151);
  QPalette face = palette();
  face.setColor(QPalette::Window, ColorToQColor(clBtnFace));
  setPalette(face);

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

  connect(btnDw, &QPushButton::clicked, this, &TkvForm::btnDwClick);
  connect(btnSP, &QPushButton::clicked, this, &TkvForm::btnSPClick);
  connect(btnLV, &QPushButton::clicked, this, &TkvForm::btnLVClick);
  // Connected after setupUi, so the texts the form gives both boxes stand at start.
  connect(cbb1, &QComboBox::editTextChanged, this, &TkvForm::cbb1Change);

  RestoreSettings();
  OfferClipboardUrl();

  // A URL dropped anywhere on the window, the URL box included, replaces the URL box's text
  // instead of being inserted into it.
  setAcceptDrops(true);
  cbb1->lineEdit()->setAcceptDrops(false);
  cbb1->lineEdit()->installEventFilter(this);
  cbb2->lineEdit()->installEventFilter(this);

  FitToScreen();

  // Ready for a paste: the URL box has the focus and its text is selected, so that the pasted
  // URL replaces it.
  cbb1->setFocus(Qt::OtherFocusReason);
  cbb1->lineEdit()->selectAll();
}

TkvForm::~TkvForm() {
  // edt1 goes before ud1 among grp1's children; detached first, the arrows never look at an
  // edit that is half destroyed.
  ud1->setAssociate(nullptr);
  if (kvForm == this)
    kvForm = nullptr;
}

void TkvForm::cbb1Change() {
  // The name follows the URL; a folder typed or remembered before it stays.
  const std::string name = file_name_from_url(cbb1->currentText().toStdString());
  cbb2->setEditText(FolderPart(cbb2->currentText()) + QString::fromStdString(name));
}

void TkvForm::TakeUrl(const QString &url) {
  cbb1->setEditText(url);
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
  QSettings settings = Settings();
  if (settings.childGroups().contains(kStoppedGroup))
    settings.remove(kStoppedGroup);
  bool ok = false;
  const int threads = settings.value(kThreadsKey).toInt(&ok);
  if (ok && threads >= 1 && threads <= MAX_SEGMENTS) {
    ud1->setPosition(threads);
    edt1->setText(QString::number(threads));
  }
  const QString folder = settings.value(kFolderKey).toString();
  if (!folder.isEmpty() && QFileInfo(folder).isDir())
    cbb2->setEditText(QDir(folder).filePath(cbb2->currentText()));
}

void TkvForm::SaveSettings(const std::string &destination) {
  QSettings settings = Settings();
  settings.setValue(kThreadsKey, DownloadRequest.segmentCount);
  settings.setValue(kFolderKey,
                    QFileInfo(QString::fromStdString(ExpandFileName(destination))).absolutePath());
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
  join_part_files(dest, count, [this](int partsDone) {
    pb1->setValue(partsDone);
    QCoreApplication::processEvents();
  });
}

void TkvForm::btnDwClick() {
  // The library keeps one download state per process: a nested click must not reach it.
  if (downloading_)
    return;
  {
    BusyScope busy(*this);
    try {
      Download();
    } catch (...) {
      HandleCurrentException();
    }
  }
  if (closeRequested_) {
    closeRequested_ = false;
    close();
  }
}

// The session's events, shown in the window; every one services the window's events, so that
// it never stops responding while the download runs on its thread.
class TkvForm::SessionEvents : public FetchEvents {
 public:
  explicit SessionEvents(TkvForm &form) : form_(form) {}
  void on_report(const ProgressReport &r) override {
    ProgressCallback(nullptr, static_cast<double>(r.file_size), static_cast<double>(r.received),
                     static_cast<double>(r.segment_total),
                     static_cast<double>(r.segment_received), r.speed, r.seconds, r.segment);
  }
  void on_idle() override { Service(); }
  void on_join(int partsDone, int count) override {
    // A join is local and ends in moments: a close waits for it instead of stopping it.
    form_.transferring_ = false;
    form_.pb1->setMaximum(std::max(count, 0));
    form_.pb1->setValue(partsDone);
    Service();
  }

 private:
  static void Service() {
    try {
      QCoreApplication::processEvents();
    } catch (...) {
    }
  }
  TkvForm &form_;
};

void TkvForm::Download() {
  const int count = StrToInt(edt1->text());
  if (count < 1 || count > MAX_SEGMENTS)
    throw Exception(QStringLiteral("The number of threads must be between 1 and %1, not %2")
                        .arg(MAX_SEGMENTS)
                        .arg(count));

  urlText_ = cbb1->currentText().toUtf8();
  const CheckedDestination destination =
      CheckDestination(cbb2->currentText().toStdString(), urlText_.toStdString(), count);
  destText_ = QByteArray::fromStdString(destination.path);
  if (cbb2->currentText().toUtf8() != destText_)
    cbb2->setEditText(QString::fromUtf8(destText_));
  if (destination.exists &&
      QuestionBox(this,
                  QStringLiteral("\"%1\" already exists.\nReplace it with the download?")
                      .arg(QString::fromStdString(ExpandFileName(destination.path))),
                  QApplication::applicationDisplayName()) != IDYES)
    return;
  DownloadRequest = HttpFileRequest{};
  DownloadRequest.segmentCount = count;
  SaveSettings(destination.path);

  CP->setProgressNumberParts(count);
  CP->BuildParts();
  btnLVClick();

  // The session works beside the destination: the library's part files and its state (from
  // which pressing Download again continues a download that stopped) under a name of their own.
  SessionOptions options;
  options.url = urlText_.toStdString();
  options.output = destination.path.front() == '/' ? destination.path : "./" + destination.path;
  // Replacing was agreed to above; a file that appears meanwhile is not replaced unasked.
  options.overwrite = destination.exists;
  PartFileFetcher fetcher(count);
  SessionEvents events(*this);
  LastUpdateTick = GetTickCount();
  fetcher_ = &fetcher;
  transferring_ = true;
  const SessionResult result = run_session(options, fetcher, events);
  transferring_ = false;
  fetcher_ = nullptr;
  // The request as handed to the library, with texts that outlive the fetcher.
  DownloadRequest = fetcher.request();
  workText_ = QByteArray::fromStdString(result.work_path);
  DownloadRequest.url = urlText_.constData();
  DownloadRequest.destPath = workText_.constData();

  // Stopped for a close: what arrived stays, and the window goes.
  if (result.stopped)
    return;
  if (!result.saved) {
    ShowDownloadFailure(result);
    return;
  }
  if (result.saved_as != destination.path)
    cbb2->setEditText(QString::fromStdString(result.saved_as));
  MessageBoxA(this, QString::fromLatin1(kCompletionText), QString::fromLatin1(kCompletionCaption),
              MessageIcon::Information);
  CP->ResetParts();
  pb1->setValue(0);
}

void TkvForm::ShowDownloadFailure(const SessionResult &result) {
  // The library's reports name the URL and the segment themselves.
  QString text = QStringLiteral("The download failed");
  QStringList lines;
  for (const std::string &error : result.errors) {
    const QString line = QString::fromStdString(error);
    if (!lines.contains(line))
      lines.append(line);
  }
  if (lines.isEmpty()) {
    text += QStringLiteral(" before any data arrived from %1.").arg(QString::fromUtf8(urlText_));
  } else {
    const qsizetype more = lines.size() - kMaxErrorLines;
    if (more > 0) {
      lines.resize(kMaxErrorLines);
      lines.append(QStringLiteral("(%1 more)").arg(more));
    }
    text += QStringLiteral(":\n") + lines.join(QLatin1Char('\n'));
  }
  text += QStringLiteral("\n\n%1 was not changed.").arg(QString::fromUtf8(destText_));
  if (result.kept)
    text += QStringLiteral("\nWhat has arrived is kept: press Download to continue the download.");
  MessageBoxA(this, text, QApplication::applicationDisplayName(), MessageIcon::Error);
}

void TkvForm::SetInputsEnabled(bool enabled) {
  for (QWidget *input :
       {static_cast<QWidget *>(btnDw), static_cast<QWidget *>(cbb1), static_cast<QWidget *>(cbb2),
        static_cast<QWidget *>(edt1), static_cast<QWidget *>(ud1)})
    input->setEnabled(enabled);
}

void TkvForm::ShowProgress(double fileSize, double receivedAll, double segmentTotal,
                           double segmentReceived, double segmentSpeed, double segmentTime,
                           int segmentIndex) {
  using namespace conversions;
  const std::int64_t total = ByteCount(segmentTotal);
  const std::int64_t received = ByteCount(segmentReceived);
  const double speed = FiniteOrZero(segmentSpeed);

  const IntScale gauge = ScaleToInt(total, received);
  CP->SetPartProgress(segmentIndex, gauge.maximum, gauge.value);

  // A bar whose maximum equals its minimum would turn into Qt's busy indicator.
  const IntScale bar = ScaleToInt(ByteCount(fileSize), ByteCount(receivedAll));
  const int barMaximum = std::max(bar.maximum, 1);
  const int barValue = std::min(bar.value, barMaximum);
  if (pb1->maximum() != barMaximum)
    pb1->setMaximum(barMaximum);
  if (pb1->value() != barValue)
    pb1->setValue(barValue);

  if (segmentIndex >= 0 && segmentIndex < lv1->topLevelItemCount()) {
    QTreeWidgetItem *row = lv1->topLevelItem(segmentIndex);
    SetCell(row, 1, FormatFloat(QStringLiteral("# ##0"), static_cast<double>(received / 1024)));
    SetCell(row, 2, FormatFloat(QStringLiteral("#.##"), Percent(received, total)));
    SetCell(row, 3, FormatFloat(QStringLiteral("#.##"), speed / 1024));
  }
  SetCaption(lbl9, FormatFloat(QStringLiteral("0 s"), FiniteOrZero(segmentTime)));

  ReportTick = GetTickCount();
  if (static_cast<std::uint32_t>(ReportTick - LastUpdateTick) > 75) {
    LastUpdateTick = GetTickCount();
    const int count = DownloadRequest.segmentCount;
    SetCaption(lbl7, FormatFloat(QStringLiteral("#.## KB/s"), speed / 1024 * count));
    if (const auto seconds = EstimatedSeconds(fileSize, count, speed)) {
      SetCaption(lbl11, FormatDateTime(QStringLiteral("hh:nn:ss"), *seconds / 86400));
      SetCaption(lbl12, QString::number(static_cast<qint64>(*seconds)));
    }
  }
}

void TkvForm::closeEvent(QCloseEvent *event) {
  // The download runs inside this window's handler: closing now would pull the controls out
  // from under the library's callbacks. The close is carried out once the command returns;
  // during the transfers, the user is asked whether to stop them for it. A join is local and
  // ends in moments: it is let finish rather than leave a half-joined file.
  if (!downloading_) {
    QWidget::closeEvent(event);
    return;
  }
  event->ignore();
  if (closeRequested_)
    return;
  if (!transferring_) {
    closeRequested_ = true;
    return;
  }
  // The library waits while the question is open: its callback is where this runs.
  if (QuestionBox(this,
                  QStringLiteral("A download is running.\nStop it and close the window? What has "
                                 "arrived is kept: Download continues it next time."),
                  QApplication::applicationDisplayName()) != IDYES)
    return;
  closeRequested_ = true;
  if (fetcher_)
    fetcher_->stop();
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
  // Once shown, the frame the window manager adds is known, and must fit as well.
  if (!event->spontaneous() && !fittedShown_) {
    fittedShown_ = true;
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

std::array<QLabel *, 10> TkvForm::RowLabels() const {
  return {lbl3, lbl4, lbl5, lbl6, lbl7, lbl8, lbl9, lbl10, lbl11, lbl12};
}

void TkvForm::FitToScreen() {
  const QScreen *shownOn = screen();
  if (!shownOn)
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
    for (QComboBox *box : {cbb1, cbb2})
      if (watched == box->lineEdit() && !box->view()->isVisible() &&
          PressDefaultButton(*static_cast<QKeyEvent *>(event)))
        return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TkvForm::dragEnterEvent(QDragEnterEvent *event) {
  if (!downloading_ && !DownloadUrlIn(*event->mimeData()).isEmpty())
    event->acceptProposedAction();
}

void TkvForm::dropEvent(QDropEvent *event) {
  const QString url = DownloadUrlIn(*event->mimeData());
  if (downloading_ || url.isEmpty())
    return;
  TakeUrl(url);
  event->acceptProposedAction();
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

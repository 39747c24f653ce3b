#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QWidget>

class QMimeData;

#include "Conversions.h"
#include "qnlibcurldll.h"
#include "ui_umain.h"

// The main window. Its controls (lbl1, cbb1, edt1, CP, lv1, ...) come from umain.ui and are
// members under their form names; the list of downloads (QueuePage) is a page beside the
// segment list, and a status bar ends the window.
//
// "Download" adds the URL, the destination and the count to the list (Downloads), which runs up
// to a set number of downloads at once, each on a thread of its own through the download
// session shared with tessel-get (common/DownloadSession.h) over the library's C export. The
// window never waits for them: it reads the figures of the download it shows (the one selected
// in the list, or the one Download just added) at a fixed rate and shows them in the form's
// progress area; messages and ends reach it as queued calls. A download that Download started
// ends with the form's completion or failure box. Closing the window while downloads run asks
// once whether to stop them all; what they fetched stays with the library's state, and the
// next start continues them from the list.
struct SessionResult;
class Downloads;
class DownloadJob;
class MetalinkFetch;
class Notifier;
class ParametersPage;
class QStatusBar;
class QTimer;
class QueuePage;
class RemoteControl;
class TrayIcon;

class TkvForm : public QWidget, public Ui::TkvForm {
  Q_OBJECT

 public:
  // keepList: the list of downloads is restored and kept on disk; false for a window beside
  // another that keeps it (two windows writing one list would drop each other's rows).
  explicit TkvForm(QWidget *parent = nullptr, bool keepList = true);
  ~TkvForm() override;

  // The request of the shown download as handed to the library (its segment count as soon as
  // it is shown, the whole request once it has ended). url and destPath, the work file beside
  // the destination, point at copies the window keeps until another download ends shown.
  HttpFileRequest DownloadRequest{};
  // Tick of the download's start, then of each update of the speed and estimate labels.
  std::uint32_t LastUpdateTick = 0;
  // Tick of the latest progress report.
  std::uint32_t ReportTick = 0;

  // Some download of the list runs or waits for its turn.
  bool Downloading() const;

  // One progress report, applied to the controls (everything ProgressCallback does but
  // servicing events). overallSpeed: the download's own speed in bytes per second, for Speed,
  // and D/Time the seconds it has run (elapsed) and will take for the rest at that speed;
  // without it, the reporting segment's speed times the segment count, and D/Time the whole
  // file at that speed. Throws nothing for any values.
  void ShowProgress(double fileSize, double receivedAll, double segmentTotal,
                    double segmentReceived, double segmentSpeed, double segmentTime,
                    int segmentIndex, std::optional<double> overallSpeed = std::nullopt,
                    double elapsed = 0);
  // Puts url into the URL box, as if typed there: the destination follows.
  void TakeUrl(const QString &url);
  // Adds every http(s) URL among lines (one per line, blanks around them dropped) to the list,
  // saved into the destination box's folder under the URL's name; every other non-empty line
  // is refused, named in one message. A Metalink among them (a local .meta4 file, as a path or a
  // file:// URL, or an http(s) URL ending in .meta4) adds its files instead (AddMetalinkFile,
  // FetchMetalink). Returns how many rows were added at once.
  int AddUrls(const QStringList &lines);
  // Adds a row for every file of the Metalink document at path, into the destination box's
  // folder. A refused document is named (as shownAs when given) in the status bar and a box,
  // and nothing else changes. Returns how many rows were added.
  int AddMetalinkFile(const QString &path, const QString &shownAs = {});
  // Fetches the Metalink document at url, then adds its files as AddMetalinkFile does.
  void FetchMetalink(const QString &url);
  // Metalink documents being fetched.
  int MetalinkFetches() const { return static_cast<int>(metalinkFetches_.size()); }
  // Shows a download of the list in the progress area and its log in the memo.
  void ShowDownload(std::uint64_t id);
  std::uint64_t ShownDownload() const { return shownId_; }
  // Reads the shown download's figures into the controls and the list's rows; the window's
  // timer calls it ten times a second.
  void Repaint();

  // The count box's number of connections (5 when it holds none).
  int Threads() const;
  // The destination box's folder, else the one we were started in: where added rows go.
  QString DownloadFolder() const;
  // Shows the first of the rows just added, as adding URLs does.
  void ShowAdded(std::uint64_t first);

  Downloads &downloads() { return *downloads_; }
  QueuePage *queuePage() const { return queuePage_; }
  RemoteControl *remoteControl() const { return remote_; }
  QStatusBar *statusBar() const { return statusBar_; }
  ParametersPage *parameters() const { return parameters_; }
  TrayIcon *tray() const { return tray_; }

 public slots:
  void btnDwClick();
  // "Open Metalink..." (Ctrl+O): a Metalink file chosen in a file dialog, added.
  void OpenMetalink();
  void btnSPClick();
  void btnLVClick();
  void cbb1Change();
  // Hides the window in the tray; the program goes on until Quit.
  void HideToTray();
  // Closes the window for good (asking first while downloads run) and ends the program.
  void Quit();

 protected:
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  void showEvent(QShowEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;

 private:
  void Download();
  // Throws the joiner's exceptions.
  void JoinParts();
  void ShowDownloadFailure(const SessionResult &result, const QString &url, const QString &dest);
  void DownloadEnded(std::uint64_t id, const DownloadJob &job);
  // Applies what changed in the job's figures since the last time.
  void ShowFigures(const DownloadJob &job);
  void ShowStatus();
  // D/Time, as hours, minutes and seconds and in seconds below.
  void ShowDownloadTime(double seconds);
  // The overall bar at received of size (size -1 or 0: empty).
  void SetOverallBar(std::int64_t size, std::int64_t received);
  // Sizes and places the window inside the screen's free area, where it does not fit as it is.
  void FitToScreen();
  void FitWidths(const QWidget &frame);
  // Widens Speed's label to its widest figure, moving Time's caption and label aside.
  void FitSpeedFigure();
  // The captions and figures of the input rows.
  std::array<QLabel *, 10> RowLabels() const;
  // Presses "Download" for Enter while it can be pressed.
  bool PressDefaultButton(const QKeyEvent &event);
  // The clipboard's lines go to the list when there are at least `least` of them; true when
  // they did.
  bool PasteUrls(int least);
  void OfferClipboardUrl();
  void RestoreSettings();
  void SaveSettings(const std::string &destination);

  bool fittedShown_ = false;
  bool fittedFramed_ = false;  // fitted again once the window manager's frame was known
  QByteArray urlText_;
  QByteArray destText_;
  QByteArray workText_;
  Downloads *downloads_ = nullptr;
  QueuePage *queuePage_ = nullptr;
  RemoteControl *remote_ = nullptr;
  QStatusBar *statusBar_ = nullptr;
  QLabel *statusLabel_ = nullptr;  // the list's summary, beside the status bar's messages
  Notifier *notifier_ = nullptr;
  ParametersPage *parameters_ = nullptr;  // the "Parameters ..." tab
  TrayIcon *tray_ = nullptr;
  bool quitting_ = false;  // Quit closes the window, not the tray's setting
  QTimer *repaint_ = nullptr;
  std::uint64_t shownId_ = 0;
  std::uint64_t shownSerial_ = 0;  // the shown row's job whose reports the controls show
  std::uint64_t shownReports_ = 0;  // the shown job's report count the controls show
  conversions::RecentSpeed shownSpeed_;  // what arrives of the shown job
  std::vector<std::uint64_t> formStarted_;  // rows whose end the form's boxes tell
  std::vector<MetalinkFetch *> metalinkFetches_;  // children of the window until they end
  // The widths the form gives the widgets that shrink with a narrow window.
  QList<QPair<QWidget *, int>> formWidths_;
};

// The one main window, set while it exists; the library's callbacks reach the window here.
extern TkvForm *kvForm;

// A library progress callback on the window's thread: updates kvForm, then services pending
// events. Nothing thrown on the way leaves it, so the library's transfer loop always runs to
// its end. (The list's downloads run on threads of their own and never call it.)
void ProgressCallback(void *userData, double fileSize, double receivedAll, double segmentTotal,
                      double segmentReceived, double segmentSpeed, double segmentTime,
                      int32_t segmentIndex);

// The first http(s) URL in a dropped or pasted text or URL list; empty when there is none.
QString DownloadUrlIn(const QMimeData &data);
// The lines of a dropped or pasted text, or its URLs one a line; for several links at once.
QStringList DroppedLines(const QMimeData &data);

// The form's fonts were chosen for their narrow metrics; where the system lacks them, narrow
// faces keep the captions inside the places the form gives them. Call once, before the window.
void SubstituteFormFonts();

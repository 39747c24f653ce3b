#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QWidget>

class QMimeData;

#include "qnlibcurldll.h"
#include "ui_umain.h"

// The main window. Its controls (lbl1, cbb1, edt1, CP, lv1, ...) come from umain.ui and are
// members under their form names.
//
// A download runs inside btnDwClick, on this thread, through the download session shared with
// tessel-get (common/DownloadSession.h) over the library's C export: every progress report goes
// to ProgressCallback, and the window services its events from there, while it waits for the
// server's digest and between part files of the join. While it runs, "Download" and the three
// input boxes are disabled and a further click is ignored. Closing the window during the
// transfers asks whether to stop them; the window closes once the command has returned. What a
// stopped or failed download fetched stays with the library's state, and the next Download of
// the same URL into the same file with the same count continues it.
class Fetcher;
struct SessionResult;

class TkvForm : public QWidget, public Ui::TkvForm {
  Q_OBJECT

 public:
  explicit TkvForm(QWidget *parent = nullptr);
  ~TkvForm() override;

  // The request of the latest download as handed to the library (its segment count as soon as
  // the download starts). url and destPath, the work file beside the destination, point at
  // copies the window keeps until the next download.
  HttpFileRequest DownloadRequest{};
  // Tick of the download's start, then of each update of the speed and estimate labels.
  std::uint32_t LastUpdateTick = 0;
  // Tick of the latest progress report.
  std::uint32_t ReportTick = 0;

  bool Downloading() const { return downloading_; }

  // One progress report, applied to the controls (everything ProgressCallback does but
  // servicing events). Throws nothing for any values.
  void ShowProgress(double fileSize, double receivedAll, double segmentTotal,
                    double segmentReceived, double segmentSpeed, double segmentTime,
                    int segmentIndex);
  // Puts url into the URL box, as if typed there: the destination follows.
  void TakeUrl(const QString &url);

 public slots:
  void btnDwClick();
  void btnSPClick();
  void btnLVClick();
  void cbb1Change();

 protected:
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void showEvent(QShowEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;

 private:
  class BusyScope;
  class SessionEvents;

  void Download();
  // Throws the joiner's exceptions.
  void JoinParts();
  void ShowDownloadFailure(const SessionResult &result);
  void SetInputsEnabled(bool enabled);
  // Sizes and places the window inside the screen's free area, where it does not fit as it is.
  void FitToScreen();
  void FitWidths(const QWidget &frame);
  // The captions and figures of the input rows.
  std::array<QLabel *, 10> RowLabels() const;
  // Presses "Download" for Enter while it can be pressed.
  bool PressDefaultButton(const QKeyEvent &event);
  void OfferClipboardUrl();
  void RestoreSettings();
  void SaveSettings(const std::string &destination);

  bool downloading_ = false;
  bool closeRequested_ = false;
  bool transferring_ = false;  // inside the library's call
  bool fittedShown_ = false;
  QByteArray urlText_;
  QByteArray destText_;
  QByteArray workText_;
  Fetcher *fetcher_ = nullptr;  // the running download's, for a stop
  // The widths the form gives the widgets that shrink with a narrow window.
  QList<QPair<QWidget *, int>> formWidths_;
};

// The one main window, set while it exists; the library's callbacks reach the window here.
extern TkvForm *kvForm;

// The request's progress callback: updates kvForm, then services pending events. Nothing
// thrown on the way leaves it, so the library's transfer loop always runs to its end.
void ProgressCallback(void *userData, double fileSize, double receivedAll, double segmentTotal,
                      double segmentReceived, double segmentSpeed, double segmentTime,
                      int32_t segmentIndex);

// The first http(s) URL in a dropped or pasted text or URL list; empty when there is none.
QString DownloadUrlIn(const QMimeData &data);

// The form's fonts were chosen for their narrow metrics; where the system lacks them, narrow
// faces keep the captions inside the places the form gives them. Call once, before the window.
void SubstituteFormFonts();

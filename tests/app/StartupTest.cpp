// How a URL reaches the window (argument, clipboard, paste, drop), what it remembers between
// runs, and how it fits the screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QUrl>

#include "CURLProgress.h"
#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"
#include "WindowTesting.h"
#include "platform/UpDown.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

constexpr int kSamples = 8;
constexpr int kStartSample = 5;

TEST(StartUrl, FocusIsInTheUrlBoxWithItsTextSelectedSoThatAPasteReplacesIt) {
  ShownWindow window;
  TkvForm &form = window.form;
  QLineEdit *box = form.cbb1->lineEdit();
  EXPECT_EQ(form.focusWidget(), form.cbb1);
  EXPECT_EQ(box->selectedText(), form.cbb1->currentText());

  QGuiApplication::clipboard()->setText("http://example.org/pkg/pasted.tar.xz");
  QTest::keySequence(box, QKeySequence::Paste);

  EXPECT_EQ(form.cbb1->currentText(), "http://example.org/pkg/pasted.tar.xz");
  EXPECT_EQ(form.cbb2->currentText(), "pasted.tar.xz");
}

TEST(StartUrl, AnHttpUrlOnTheClipboardIsOfferedFirstAndTaken) {
  struct Case {
    const char *clipboard;
    const char *offered;  // nullptr: the window starts as without it
    int index;            // where the offered URL stands in the list
  };
  const Case cases[] = {
      {"  http://example.org/a/b.iso\n", "http://example.org/a/b.iso", 0},
      {"HTTPS://example.org/x.bin", "HTTPS://example.org/x.bin", 0},
      // One of the samples is taken where it stands, not added twice.
      {"http://127.0.0.1:8642/tessel-demo-16M.bin", "http://127.0.0.1:8642/tessel-demo-16M.bin",
       6},
      {"ftp://example.org/a.iso", nullptr, 0},
      {"example.org/a.iso", nullptr, 0},
      {"http://", nullptr, 0},
      {"http://example.org/a\nhttp://example.org/b", nullptr, 0},
      {"some words, not a link", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clipboard);
    ShownWindow window(nullptr, QString::fromUtf8(c.clipboard));
    TkvForm &form = window.form;
    EXPECT_EQ(form.focusWidget(), form.cbb1);
    if (!c.offered) {
      EXPECT_EQ(form.cbb1->count(), kSamples);
      EXPECT_EQ(form.cbb1->currentIndex(), kStartSample);
      EXPECT_EQ(form.cbb2->currentText(), "tessel-demo-64M.bin");
      continue;
    }
    const QString offered = QString::fromUtf8(c.offered);
    EXPECT_EQ(form.cbb1->currentIndex(), c.index);
    EXPECT_EQ(form.cbb1->currentText(), offered);
    EXPECT_EQ(form.cbb2->currentText(), offered.mid(offered.lastIndexOf('/') + 1));
    EXPECT_EQ(form.cbb1->count(), c.index == 0 ? kSamples + 1 : kSamples);
    EXPECT_EQ(form.cbb1->itemText(form.cbb1->count() - 1),
              "http://127.0.0.1:8642/tessel-demo-256M.bin");
  }
}

TEST(StartUrl, AGivenUrlGoesIntoTheUrlBoxAheadOfTheClipboards) {
  ShownWindow window(nullptr, "http://example.org/from-clipboard.bin");
  TkvForm &form = window.form;

  form.TakeUrl("http://example.org/files/argument.zip");

  EXPECT_EQ(form.cbb1->currentText(), "http://example.org/files/argument.zip");
  EXPECT_EQ(form.cbb2->currentText(), "argument.zip");
  EXPECT_EQ(form.cbb1->lineEdit()->selectedText(), form.cbb1->currentText());
}

TEST(DroppedUrl, TheFirstHttpUrlOfWhatIsDroppedIsTaken) {
  struct Case {
    const char *what;
    QList<QUrl> urls;
    const char *text;
    const char *taken;  // nullptr: refused
  };
  const Case cases[] = {
      {"a link from a browser", {QUrl("http://example.org/d/one.iso")}, nullptr,
       "http://example.org/d/one.iso"},
      {"a file and a link",
       {QUrl("file:///tmp/local.bin"), QUrl("https://example.org/two.iso")},
       nullptr,
       "https://example.org/two.iso"},
      {"only a local file", {QUrl("file:///tmp/local.bin")}, nullptr, nullptr},
      {"text with a link on its second line", {}, "notes\n  http://example.org/three.iso \n",
       "http://example.org/three.iso"},
      {"text without a link", {}, "nothing to fetch", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ShownWindow window;
    TkvForm &form = window.form;
    QMimeData data;
    if (!c.urls.isEmpty())
      data.setUrls(c.urls);
    if (c.text)
      data.setText(QString::fromUtf8(c.text));
    const QPoint at = form.lv1->mapTo(&form, form.lv1->rect().center());

    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &drop);

    EXPECT_EQ(enter.isAccepted(), c.taken != nullptr);
    EXPECT_EQ(drop.isAccepted(), c.taken != nullptr);
    const QString expected =
        c.taken ? QString::fromUtf8(c.taken) : QStringLiteral("http://127.0.0.1:8642/tessel-demo-64M.bin");
    EXPECT_EQ(form.cbb1->currentText(), expected);
    EXPECT_EQ(form.cbb2->currentText(), expected.mid(expected.lastIndexOf('/') + 1));
  }
}

TEST(Remembered, ThreadsAndTheFolderOfTheLastDownloadComeBackInTheNextRun) {
  IsolatedSettings settings;
  TempDir dir;
  TestServer server;
  const std::string body = random_bytes(60000, 2);
  server.serve("/f.bin", body);
  {
    ShownWindow first(&settings);
    TkvForm &form = first.form;
    EXPECT_EQ(form.edt1->text(), "5") << "a first run starts with the form's count";
    BoxRecorder boxes;
    form.cbb1->setEditText(QString::fromStdString(server.url("/f.bin")));
    form.cbb2->setEditText(QString::fromStdString((dir.path() / "f.bin").string()));
    form.edt1->setText("7");
    QTest::mouseClick(form.btnDw, Qt::LeftButton);
    ASSERT_TRUE(WaitForDownloads(form));
    ASSERT_EQ(read_file(dir.path() / "f.bin"), body);
  }

  ShownWindow next(&settings);
  TkvForm &form = next.form;
  EXPECT_EQ(form.edt1->text(), "7");
  EXPECT_EQ(form.ud1->Position(), 7);
  EXPECT_EQ(form.cbb2->currentText().toStdString(),
            (dir.path() / "tessel-demo-64M.bin").string());
  // A URL picked from the list keeps the remembered folder.
  form.cbb1->setCurrentIndex(6);
  EXPECT_EQ(form.cbb2->currentText().toStdString(),
            (dir.path() / "tessel-demo-16M.bin").string());
  EXPECT_TRUE(fs::exists(fs::path(settings.folder().toStdString()) / "tessel" / "tessel.conf"));
}

TEST(Remembered, ValuesThatNoLongerFitAreIgnored) {
  struct Case {
    QVariant threads;
    QString folder;
  };
  TempDir gone;
  const QString missing = QString::fromStdString((gone.path() / "removed").string());
  const Case cases[] = {{0, missing}, {31, QString()}, {"many", "relative/folder"}, {-3, missing}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.threads.toString().toStdString());
    IsolatedSettings settings;
    {
      QSettings written(QStringLiteral("tessel"), QStringLiteral("tessel"));
      written.setValue("threads", c.threads);
      written.setValue("destinationFolder", c.folder);
    }
    ShownWindow window(&settings);
    EXPECT_EQ(window.form.edt1->text(), "5");
    EXPECT_EQ(window.form.cbb2->currentText(), "tessel-demo-64M.bin");
  }
}

// Run on the usual screen and again on a small one and at twice the scale (see CMakeLists.txt).
TEST(WindowFit, TheWindowFitsItsScreen) {
  ShownWindow window;
  TkvForm &form = window.form;
  const QRect room = form.screen()->availableGeometry();
  const QRect formPlace(192, 151, 675, 417);
  SCOPED_TRACE(QStringLiteral("screen %1x%2").arg(room.width()).arg(room.height()).toStdString());

  const QRect frame = form.frameGeometry();
  EXPECT_TRUE(room.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width()
                                    << "x" << frame.height();
  const QMargins margins(form.x() - frame.x(), form.y() - frame.y(),
                         frame.right() - form.geometry().right(),
                         frame.bottom() - form.geometry().bottom());
  if (room.contains(formPlace.marginsAdded(margins))) {
    EXPECT_EQ(form.geometry(), formPlace);
  }
  const QSize formFrame = formPlace.marginsAdded(margins).size();
  if (formFrame.width() <= room.width() && formFrame.height() <= room.height()) {
    EXPECT_EQ(form.size(), formPlace.size());
    EXPECT_EQ(form.cbb1->width(), 500);
    return;
  }
  // Narrower than the form: the boxes and bars keep their places and end inside their frames.
  for (QWidget *wide : {static_cast<QWidget *>(form.cbb1), static_cast<QWidget *>(form.cbb2),
                        static_cast<QWidget *>(form.pb1), static_cast<QWidget *>(form.CP)}) {
    EXPECT_LE(wide->geometry().right(), wide->parentWidget()->width())
        << wide->objectName().toStdString();
    EXPECT_GT(wide->width(), 0) << wide->objectName().toStdString();
  }
  EXPECT_EQ(form.cbb1->x(), 138);
  EXPECT_EQ(form.lbl7->x(), 252);
}

// At each scale and font: Speed's widest figure shows whole ("3046.24 K..." was cut at the form's
// 64 pixels), and Time's caption and longest figure still end before D/Time's caption.
TEST(WindowFit, SpeedShowsItsWidestFigureWhole) {
  ShownWindow window;
  TkvForm &form = window.form;
  form.DownloadRequest.segmentCount = 1;
  form.CP->setProgressNumberParts(1);
  form.CP->BuildParts();
  form.btnLVClick();
  form.LastUpdateTick = 1000;
  SetTickCountForTesting(2000);
  form.ShowProgress(1.0e12, 0, 1.0e12, 0, 0, 123456, 0, 9999999.99 * 1024, 123456);
  ASSERT_EQ(form.lbl7->text().toStdString(), "9999999.99 KB/s");
  ASSERT_EQ(form.lbl9->text().toStdString(), "123456 s");
  for (QLabel *figure : {form.lbl7, form.lbl9}) {
    EXPECT_GE(figure->contentsRect().width(),
              figure->fontMetrics().horizontalAdvance(figure->text()))
        << figure->objectName().toStdString();
    EXPECT_EQ(figure->toolTip(), "") << figure->objectName().toStdString();
  }
  QLabel *const row[] = {form.lbl6, form.lbl7, form.lbl8, form.lbl9, form.lbl10};
  for (std::size_t i = 0; i + 1 < std::size(row); ++i)
    EXPECT_LT(row[i]->geometry().right(), row[i + 1]->x()) << row[i]->objectName().toStdString();
  EXPECT_GE(form.lbl8->contentsRect().width(),
            form.lbl8->fontMetrics().horizontalAdvance(form.lbl8->text().trimmed()));
}

}  // namespace

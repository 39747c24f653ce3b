/*
 * Tests TGauge in three ways, then the colour conversions it is drawn with. The range and
 * percentage tests only call setters and getters, the paint tests show a gauge and compare its
 * paint counter before and after a change, and the render tests grab the widget into an image and
 * check single pixels. The widgets need a running QApplication.
 */
#include <climits>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>
#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QTest>

#include "platform/Exceptions.h"
#include "platform/Gauge.h"

namespace {

// Progress is clamped when it is set and again when either limit moves. The clamped value replaces
// the old one: after 80 is cut to 50 by the lower maximum, raising the maximum to 200 does not
// bring 80 back.
TEST(GaugeTest, ProgressStaysWithinTheRange) {
  TGauge gauge;
  EXPECT_EQ(gauge.MinValue(), 0);
  EXPECT_EQ(gauge.MaxValue(), 100);
  EXPECT_EQ(gauge.Progress(), 0);

  gauge.setProgress(150);
  EXPECT_EQ(gauge.Progress(), 100);
  gauge.setProgress(-5);
  EXPECT_EQ(gauge.Progress(), 0);

  gauge.setProgress(80);
  gauge.setMaxValue(50);  // lowering the maximum drags the progress down with it
  EXPECT_EQ(gauge.Progress(), 50);
  gauge.setMaxValue(200);
  EXPECT_EQ(gauge.Progress(), 50);
  gauge.setMinValue(60);
  EXPECT_EQ(gauge.Progress(), 60);

  // Minimum and maximum are both 60 now, so the percentage would divide by zero; the expected
  // answer is 0.
  gauge.setMaxValue(60);  // an empty range is allowed
  EXPECT_EQ(gauge.PercentDone(), 0);
}

// Unlike progress, a limit that would cross the other one is not clamped: the setter throws and
// leaves the old value in place. The message gives the permitted range, here from the current
// minimum 0 up to INT_MAX.
TEST(GaugeTest, RangeMayNotInvert) {
  TGauge gauge;
  try {
    gauge.setMaxValue(-1);
    ADD_FAILURE() << "a maximum below the minimum was accepted";
  } catch (const EInvalidOperation &e) {
    EXPECT_EQ(e.Message(), QStringLiteral("Value must be between 0 and %1").arg(INT_MAX));
  }
  EXPECT_EQ(gauge.MaxValue(), 100);
  EXPECT_THROW(gauge.setMinValue(101), EInvalidOperation);
  EXPECT_EQ(gauge.MinValue(), 0);
}

// 199 of 200 is 99.5 % and must give 99. For 1500000000 of 2000000000 the product with 100 is far
// beyond 32 bits, and from INT_MIN to INT_MAX even the width of the range, 4294967295, does not
// fit an int.
TEST(GaugeTest, PercentDoneTruncatesAndUses64BitArithmetic) {
  const std::tuple<int, int, int, int> cases[] = {
      // min, max, progress, percent
      {0, 100, 37, 37},
      {0, 200, 199, 99},
      {0, 3, 1, 33},
      {0, 2000000000, 1500000000, 75},
      {INT_MIN, INT_MAX, 0, 50},
      {-100, 100, -50, 25},
      {0, 0, 0, 0},
  };
  for (const auto &[min, max, progress, percent] : cases) {
    TGauge gauge;
    // Progress has to come last, since it is clamped to the range in force: 199 set before the
    // maximum of 200 would be cut to the default 100. Setting the maximum first does not throw
    // because no case has one below the default minimum 0.
    gauge.setMaxValue(max);
    gauge.setMinValue(min);
    gauge.setProgress(progress);
    EXPECT_EQ(gauge.PercentDone(), percent) << min << ".." << max << " at " << progress;
  }
}

// Paints are counted after the event loop has delivered them.
class GaugePaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gauge.resize(200, 16);
    gauge.show();
    // The first paints come from showing the window. They are waited for and drained here so that
    // they do not count towards a test's first change.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gauge));
    Settle();
  }
  // Handling one event may post another, such as a repaint request, so one pass over the queue
  // might not be enough.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
    }
  }
  // Reads the counter, makes the change, lets the event loop deliver the paints and returns the
  // difference. Qt merges updates that are pending together, so a change that calls several
  // setters may still count as one paint.
  int PaintsAfter(const std::function<void()> &change) {
    const int before = gauge.PaintCount();
    change();
    Settle();
    return gauge.PaintCount() - before;
  }

  TGauge gauge;
};

TEST_F(GaugePaintTest, ProgressRepaintsOnlyWhenTheWholePercentChanges) {
  // With a maximum of 1000 one percent is ten steps: 5 truncates to 0 %, 10 and 19 both to 1 %.
  // The repaint caused by the new maximum is drained before counting starts.
  gauge.setMaxValue(1000);
  Settle();
  EXPECT_EQ(PaintsAfter([&] { gauge.setProgress(5); }), 0);   // still 0 %
  EXPECT_EQ(PaintsAfter([&] { gauge.setProgress(10); }), 1);  // 1 %
  EXPECT_EQ(PaintsAfter([&] { gauge.setProgress(19); }), 0);  // still 1 %
  EXPECT_EQ(PaintsAfter([&] { gauge.setProgress(19); }), 0);
  EXPECT_EQ(PaintsAfter([&] { gauge.setProgress(2000); }), 1);  // clamped to 100 %
  EXPECT_EQ(PaintsAfter([&] { gauge.setProgress(1001); }), 0);  // clamps to the same value
}

TEST_F(GaugePaintTest, OtherSettersRepaintOnChangeOnly) {
  // Each entry must differ from the gauge's value at that point, or the first call would not
  // repaint. Progress is 0 here, so the new maximum has to repaint although the percentage stays
  // 0.
  const std::function<void()> changes[] = {
      [&] { gauge.setMaxValue(50); },      [&] { gauge.setForeColor(clRed); },
      [&] { gauge.setBackColor(clNavy); }, [&] { gauge.setBorderStyle(TGauge::bsNone); },
      [&] { gauge.setShowText(false); },
  };
  for (const auto &change : changes) {
    EXPECT_EQ(PaintsAfter(change), 1);
    EXPECT_EQ(PaintsAfter(change), 0);  // the same value again
  }
}

QRgb Rgb(TColor color) {
  // QColor::rgb() gives an opaque alpha, so the result can be compared directly with a pixel of
  // the opaque widget's image.
  return ColorToQColor(color).rgb();
}

// The boundary is width times percent over 100, rounded down: 150 at 33 % is 49.5 and gives 49, 7
// at 50 % is 3.5 and gives 3. The columns from 0 up to the boundary, itself excluded, have the
// fore colour.
TEST(GaugeRenderTest, FillIsInProportionToThePercentage) {
  const std::tuple<int, int, int> cases[] = {
      // width, progress, first pixel in the back colour
      {200, 30, 60}, {200, 0, 0}, {200, 100, 200}, {150, 33, 49}, {7, 50, 3},
  };
  for (const auto &[width, progress, boundary] : cases) {
    TGauge gauge;
    gauge.resize(width, 10);
    gauge.setBorderStyle(TGauge::bsNone);
    gauge.setShowText(false);
    gauge.setForeColor(clRed);
    gauge.setBackColor(clNavy);
    gauge.setProgress(progress);
    const QImage image = gauge.grab().toImage();
    // On a screen with a device pixel ratio other than 1 the grabbed image is larger than the
    // widget, and the pixel positions below would not apply.
    ASSERT_EQ(image.width(), width);
    // The top and bottom rows show that the fill covers the full height.
    for (int y : {0, 9}) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(image.pixel(x, y), Rgb(x < boundary ? clRed : clNavy))
            << "width " << width << " progress " << progress << " at " << x << "," << y;
      }
    }
  }
}

// The border style is left at its default. One pixel of frame on each side leaves 100 of the 102
// columns, so 50 % fills columns 1 to 50 and column 51 is the first in the back colour.
TEST(GaugeRenderTest, SingleBorderFramesTheBar) {
  TGauge gauge;
  gauge.resize(102, 12);
  gauge.setShowText(false);
  gauge.setForeColor(clRed);
  gauge.setBackColor(clWhite);
  gauge.setProgress(50);
  const QImage image = gauge.grab().toImage();
  EXPECT_EQ(image.pixel(0, 5), Rgb(clBlack));
  EXPECT_EQ(image.pixel(101, 5), Rgb(clBlack));
  EXPECT_EQ(image.pixel(50, 0), Rgb(clBlack));
  EXPECT_EQ(image.pixel(1, 5), Rgb(clRed));
  EXPECT_EQ(image.pixel(50, 5), Rgb(clRed));  // 50 of the 100 inner pixels
  EXPECT_EQ(image.pixel(51, 5), Rgb(clWhite));
}

TEST(GaugeRenderTest, TextIsReadableOverBothColours) {
  if (QFontDatabase::families().isEmpty()) {
    GTEST_SKIP() << "no fonts installed to draw text with";
  }
  TGauge gauge;
  gauge.resize(120, 30);
  gauge.setBorderStyle(TGauge::bsNone);
  gauge.setForeColor(clBlack);
  gauge.setBackColor(clWhite);
  gauge.setProgress(50);
  QFont font = gauge.font();
  // A size in pixels keeps the text the same height whatever the screen's resolution, so it stays
  // within columns 20 to 99.
  font.setPixelSize(20);
  gauge.setFont(font);
  const QImage image = gauge.grab().toImage();
  // "50%" straddles the boundary at x = 60: white glyph pixels over the black fill, black ones
  // over the white rest, and nothing of the text outside its centred box.
  int whiteOnFill = 0;
  int darkOnRest = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 120; ++x) {
      // Glyph edges may be antialiased, so a pixel counts by which side of middle grey it falls
      // on.
      const int gray = qGray(image.pixel(x, y));
      if (x < 60 && gray > 128) {
        ++whiteOnFill;
      }
      if (x >= 60 && gray < 128) {
        ++darkOnRest;
      }
      if (x < 20 || x >= 100) {
        ASSERT_EQ(image.pixel(x, y), Rgb(x < 60 ? clBlack : clWhite)) << x << "," << y;
      }
    }
  }
  // The exact number of glyph pixels depends on the installed font, so only a low minimum is asked
  // for.
  EXPECT_GT(whiteOnFill, 10);
  EXPECT_GT(darkOnRest, 10);

  gauge.setShowText(false);
  const QImage plain = gauge.grab().toImage();
  // Row 15 runs through the middle, where the text stood before.
  for (int x = 0; x < 120; ++x) {
    ASSERT_EQ(plain.pixel(x, 15), Rgb(x < 60 ? clBlack : clWhite)) << x;
  }
}

}  // namespace

namespace {

// Red is in the lowest byte and blue in the third: 0x00336699 has red 0x99 and blue 0x33, and
// 4194304 is 0x400000, which is blue 64. System colours are looked up at each call, so a palette
// change shows at once.
TEST(ColorsTest, ExplicitColoursAreBlueGreenRedAndSystemColoursFollowThePalette) {
  EXPECT_EQ(ColorToQColor(0x00336699u), QColor(0x99, 0x66, 0x33));
  EXPECT_EQ(ColorToQColor(clRed), QColor(Qt::red));
  EXPECT_EQ(ColorToQColor(clBlue), QColor(Qt::blue));
  EXPECT_EQ(ColorToQColor(4194304u), QColor(0, 0, 64));      // the window's dark blue end colour
  EXPECT_EQ(ColorToQColor(0x12FFFFFFu), QColor(Qt::white));  // the top byte is not a colour
  EXPECT_EQ(QColorToColor(QColor(0x99, 0x66, 0x33)), 0x00336699u);

  EXPECT_EQ(ColorToQColor(clBtnFace), QGuiApplication::palette().color(QPalette::Button));
  EXPECT_EQ(ColorToQColor(clWindowText), QGuiApplication::palette().color(QPalette::Text));
  QPalette changed = QGuiApplication::palette();
  // The palette belongs to the whole application, so it is put back at the end; the checks in
  // between are EXPECTs, which do not leave the test before that.
  const QPalette original = changed;
  changed.setColor(QPalette::Button, QColor(1, 2, 3));
  QGuiApplication::setPalette(changed);
  EXPECT_EQ(ColorToQColor(clBtnFace), QColor(1, 2, 3));
  QGuiApplication::setPalette(original);
}

}  // namespace

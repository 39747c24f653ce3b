/*
 * Checks a panel that shows a download's segments as a row of gauges. The part count is set first,
 * BuildParts() then creates the gauges with the colours and font of that moment, SetPartProgress()
 * updates them one by one, and ResetParts() removes them so that another build can take effect.
 * The tests pin down the layout in pixels, the choice of colour by percentage, which properties
 * reach gauges that are already built, and what calls with unusable numbers leave untouched. One
 * test renders the control and samples its pixels.
 */
#include <ostream>
#include <tuple>

#include <gtest/gtest.h>
#include <QImage>

#include "CURLProgress.h"
#include "platform/Gauge.h"
#include "qnlibcurl.h"

// googletest finds this by argument-dependent lookup, so it has to stand in the global namespace
// where QRect lives, not in the unnamed one below. It makes a failed comparison print as "2,2
// 100x9".
void PrintTo(const QRect &r, std::ostream *os) {
  *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace {

// The control as the downloader window sets it up: 500 pixels wide, lowered outer bevel of
// width 1, border width 1, so the client area starts 2 pixels in and is 496 wide.
class CURLProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp.resize(500, 13);
    cp.setBorderWidth(1);
  }
  // Sets the count before building. On a control that is already built just the property changes,
  // so a new row needs ResetParts() first.
  void Build(int parts) {
    cp.setProgressNumberParts(parts);
    cp.BuildParts();
  }
  // Needs a gauge at i, since Gauge() gives null for an index without one.
  QRect GaugeRect(int i) const { return cp.Gauge(i)->geometry(); }
  // Counts the child widgets themselves rather than asking the control, so a gauge that was
  // forgotten but not deleted would still be found.
  int GaugeChildren() const { return static_cast<int>(cp.findChildren<TGauge *>().size()); }

  TCURLProgress cp;
};

TEST(CURLProgressDefaults, AsConstructed) {
  TCURLProgress cp;
  EXPECT_EQ(cp.size(), QSize(500, 13));
  EXPECT_EQ(cp.BevelOuter(), TPanel::bvLowered);
  EXPECT_EQ(cp.ProgressBackColor(), clWhite);
  EXPECT_EQ(cp.Color(), clWhite);
  // Colours hold blue in the high byte and red in the low one, so 0xFF0000 below is blue.
  EXPECT_EQ(cp.ProgressBeginColor(), 0xFF00FFu);
  EXPECT_EQ(cp.ProgressEndColor(), 0x008000u);
  EXPECT_EQ(cp.ProgressForeColor(), 0xFF0000u);
  EXPECT_EQ(cp.ProgressMinValueBeginColor(), 2);
  EXPECT_TRUE(cp.ProgressShowText());
  EXPECT_EQ(cp.ProgressNumberParts(), 0);
  EXPECT_EQ(cp.font().family(), "Small Font");
  EXPECT_EQ(cp.font().pointSize(), 7);
  EXPECT_FALSE(cp.IsBuilt());
  EXPECT_EQ(cp.Gauge(0), nullptr);
}

// setProperty() returns true just for a declared property; a misspelt name would become a dynamic
// one and return false. 2147483663 is 0x8000000F, the system colour clBtnFace.
TEST(CURLProgressDefaults, PropertiesAreReachableByNameAsAFormSetsThem) {
  TCURLProgress cp;
  EXPECT_TRUE(cp.setProperty("ProgressBackColor", 2147483663u));
  EXPECT_TRUE(cp.setProperty("ProgressEndColor", 4194304u));
  EXPECT_TRUE(cp.setProperty("ProgressMinValueBeginColor", 10));
  EXPECT_TRUE(cp.setProperty("ProgressShowText", false));
  EXPECT_TRUE(cp.setProperty("ProgressNumberParts", 3));
  EXPECT_EQ(cp.ProgressBackColor(), clBtnFace);
  EXPECT_EQ(cp.Color(), clBtnFace);
  EXPECT_EQ(cp.ProgressEndColor(), 4194304u);
  EXPECT_EQ(cp.ProgressMinValueBeginColor(), 10);
  EXPECT_FALSE(cp.ProgressShowText());
  EXPECT_EQ(cp.ProgressNumberParts(), 3);
}

// The width per part comes from the full 500 pixels, 500 / 5 = 100, while the client area has 496.
// The last gauge gets what is left, 496 - 400 = 96, and the height is 13 less 2 at the top and 2
// at the bottom.
TEST_F(CURLProgressTest, FivePartsLieSideBySideTheLastTakingTheRest) {
  Build(5);
  ASSERT_TRUE(cp.IsBuilt());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(GaugeRect(i), QRect(2 + 100 * i, 2, 100, 9)) << i;
  }
  EXPECT_EQ(GaugeRect(4), QRect(402, 2, 96, 9));
  EXPECT_EQ(cp.Gauge(5), nullptr);

  const TGauge *g = cp.Gauge(0);
  EXPECT_EQ(g->parentWidget(), &cp);
  EXPECT_EQ(g->BorderStyle(), TGauge::bsNone);
  EXPECT_EQ(g->MaxValue(), 100);
  EXPECT_EQ(g->Progress(), 0);
  EXPECT_EQ(g->ForeColor(), cp.ProgressForeColor());
  EXPECT_EQ(g->BackColor(), cp.ProgressBackColor());
  EXPECT_TRUE(g->ShowText());
  EXPECT_EQ(g->font().family(), "Small Font");
  EXPECT_EQ(g->font().pointSize(), 7);
  // The control has not been shown yet, so isVisible() would be false; this asks whether the gauge
  // would appear together with its parent.
  EXPECT_TRUE(g->isVisibleTo(&cp));

  // Growing the control keeps the built widths and widens the last gauge.
  cp.show();
  // Qt holds back resize events for hidden widgets, so the control is shown first. The last gauge
  // then gets 600 - 4 - 400 = 196.
  cp.resize(600, 13);
  EXPECT_EQ(GaugeRect(3), QRect(302, 2, 100, 9));
  EXPECT_EQ(GaugeRect(4), QRect(402, 2, 196, 9));
}

// 500 / 1 would be wider than the client area; as the last gauge, the only one is held to 496.
TEST_F(CURLProgressTest, OnePartFillsTheClientArea) {
  Build(1);
  EXPECT_EQ(GaugeRect(0), cp.contentsRect());
  EXPECT_EQ(GaugeRect(0), QRect(2, 2, 496, 9));
}

TEST_F(CURLProgressTest, NoPartsBuildsNothingButCountsAsBuilt) {
  for (int parts : {0, -3}) {
    // The round before left the control marked as built, so without a reset the next count would
    // be ignored.
    cp.ResetParts();
    Build(parts);
    EXPECT_TRUE(cp.IsBuilt());
    EXPECT_EQ(GaugeChildren(), 0);
    Build(4);  // built already: nothing happens
    EXPECT_EQ(GaugeChildren(), 0);
  }
}

TEST_F(CURLProgressTest, SecondBuildWithoutResetChangesNothing) {
  Build(5);
  TGauge *first = cp.Gauge(0);
  Build(3);
  Build(8);
  // The same pointer shows that the gauges were kept, not replaced by equal ones.
  EXPECT_EQ(cp.Gauge(0), first);
  EXPECT_EQ(GaugeChildren(), 5);
  EXPECT_EQ(cp.GaugeCount(), 5);
  EXPECT_EQ(GaugeRect(4), QRect(402, 2, 96, 9));
}

TEST_F(CURLProgressTest, ResetRemovesEveryGaugeAndASmallerBuildShowsOnlyItsOwn) {
  Build(6);
  // Leaves a maximum and a progress that differ from or could be confused with nothing fresh, so
  // the zero checked after the rebuild proves a new gauge.
  cp.SetPartProgress(0, 100, 50);
  cp.ResetParts();
  EXPECT_FALSE(cp.IsBuilt());
  EXPECT_EQ(GaugeChildren(), 0);
  EXPECT_EQ(cp.Gauge(0), nullptr);
  cp.ResetParts();  // a second reset in a row does nothing
  EXPECT_FALSE(cp.IsBuilt());

  Build(2);
  EXPECT_EQ(GaugeChildren(), 2);
  EXPECT_EQ(cp.Gauge(2), nullptr);
  // 500 / 2 = 250 for the first gauge, and 496 - 250 = 246 for the last.
  EXPECT_EQ(GaugeRect(0), QRect(2, 2, 250, 9));
  EXPECT_EQ(GaugeRect(1), QRect(252, 2, 246, 9));
  EXPECT_EQ(cp.Gauge(0)->Progress(), 0);  // a fresh gauge, not the earlier one
  EXPECT_EQ(cp.Gauge(0)->MaxValue(), 100);
}

// Stops the build if the control's limit and the library's number of segments drift apart.
static_assert(TCURLProgress::kMaxGauges == MAX_SEGMENTS);

// 40 is cut to 30, and 500 / 30 gives 16 pixels each. The last gauge starts at 2 + 29 * 16 = 466
// and reaches to 497, the last client pixel, as right() is x + width - 1.
TEST_F(CURLProgressTest, PartCountsAboveTheLibraryLimitGetThatManyGauges) {
  Build(40);
  EXPECT_EQ(cp.GaugeCount(), 30);
  EXPECT_EQ(GaugeChildren(), 30);
  EXPECT_EQ(GaugeRect(0).width(), 500 / 30);
  EXPECT_EQ(GaugeRect(29).right(), 497);
  cp.SetPartProgress(35, 100, 50);  // no gauge there: ignored
  cp.ResetParts();
  EXPECT_EQ(GaugeChildren(), 0);
}

// The percentage is truncated: 199 of 200 is 99. Up to and including the threshold the begin
// colour applies, even at 100 with a threshold of 100; above it the end colour needs received to
// equal the total. 1500000000 * 100 does not fit in 32 bits, so that row also guards the
// arithmetic.
TEST_F(CURLProgressTest, ColourFollowsThePercentageAndTheThreshold) {
  const TColor begin = cp.ProgressBeginColor();
  const TColor fore = cp.ProgressForeColor();
  const TColor end = cp.ProgressEndColor();
  const std::tuple<int, int, int, TColor, int, int> cases[] = {
      // threshold, total, received, colour, gauge percent, gauge progress
      {10, 100, 10, begin, 10, 10},     {10, 100, 11, fore, 11, 11},
      {10, 100, 100, end, 100, 100},    {10, 100, 0, begin, 0, 0},
      {2, 200, 199, fore, 99, 199},  // truncated to 99: not yet complete
      {2, 200, 4, begin, 2, 4},      // the threshold itself takes the begin colour
      {2, 200, 6, fore, 3, 6},          {10, 2000000000, 1500000000, fore, 75, 1500000000},
      {10, 100, 150, fore, 100, 100},  // more than the total: full bar, fore colour
      {100, 100, 100, begin, 100, 100}, {10, 100, -5, begin, 0, 0},
  };
  Build(1);
  for (const auto &[threshold, total, received, colour, percent, progress] : cases) {
    cp.setProgressMinValueBeginColor(threshold);
    // Black is none of the three expected colours, so a colour left over from the previous row
    // cannot pass for a fresh one.
    cp.Gauge(0)->setForeColor(clBlack);
    cp.SetPartProgress(0, total, received);
    const TGauge *g = cp.Gauge(0);
    EXPECT_EQ(g->ForeColor(), colour) << received << " of " << total << " at " << threshold;
    EXPECT_EQ(g->MaxValue(), total);
    EXPECT_EQ(g->Progress(), progress);
    EXPECT_EQ(g->PercentDone(), percent);
  }
}

// The new maximum has to be in place before the progress, or 4000 would be cut to the old 100.
// 4000 of 5000 is 80 percent.
TEST_F(CURLProgressTest, ProgressAboveTheOldMaximumIsNotClamped) {
  Build(2);
  cp.SetPartProgress(1, 5000, 4000);  // the gauge's maximum was 100 before this call
  EXPECT_EQ(cp.Gauge(1)->Progress(), 4000);
  EXPECT_EQ(cp.Gauge(1)->PercentDone(), 80);
}

TEST_F(CURLProgressTest, ZeroNegativeOrMissingCallsLeaveColoursAlone) {
  Build(3);
  cp.SetPartProgress(1, 100, 50);
  ASSERT_EQ(cp.Gauge(1)->ForeColor(), cp.ProgressForeColor());

  cp.SetPartProgress(1, 0, 30);  // size not known yet: empty gauge, colour kept
  EXPECT_EQ(cp.Gauge(1)->MaxValue(), 0);
  EXPECT_EQ(cp.Gauge(1)->Progress(), 0);
  EXPECT_EQ(cp.Gauge(1)->PercentDone(), 0);
  EXPECT_EQ(cp.Gauge(1)->ForeColor(), cp.ProgressForeColor());

  cp.SetPartProgress(2, 100, 100);
  EXPECT_NO_THROW(cp.SetPartProgress(2, -1, 5));  // a negative size is ignored
  EXPECT_EQ(cp.Gauge(2)->MaxValue(), 100);
  EXPECT_EQ(cp.Gauge(2)->Progress(), 100);
  EXPECT_EQ(cp.Gauge(2)->ForeColor(), cp.ProgressEndColor());

  // One below the first gauge, the first index past the last, and two far beyond; the calls just
  // have to return without touching anything.
  for (int index : {-1, 3, 15, 1000}) {
    cp.SetPartProgress(index, 100, 50);
  }
  cp.ResetParts();
  cp.SetPartProgress(0, 100, 50);  // Unbuilt: nothing to update
  EXPECT_EQ(GaugeChildren(), 0);
}

// Back colour and text are copied into a gauge when it is built, so later changes wait for the
// next build. The begin, fore and end colours are read again at each SetPartProgress() and
// therefore show on the next update.
TEST_F(CURLProgressTest, WritingPropertiesAfterABuild) {
  Build(2);
  cp.setProgressBackColor(clRed);
  EXPECT_EQ(cp.Color(), clRed);                  // the panel at once
  EXPECT_EQ(cp.Gauge(0)->BackColor(), clWhite);  // built gauges keep theirs

  cp.setProgressShowText(false);
  EXPECT_TRUE(cp.Gauge(0)->ShowText());

  cp.setProgressForeColor(clNavy);
  EXPECT_EQ(cp.Gauge(0)->ForeColor(), clBlue);  // not applied at once
  cp.SetPartProgress(0, 100, 100);
  EXPECT_EQ(cp.Gauge(0)->ForeColor(), cp.ProgressEndColor());  // complete: end colour
  cp.SetPartProgress(1, 100, 50);
  EXPECT_EQ(cp.Gauge(1)->ForeColor(), clNavy);  // in between: the new fore colour

  cp.setProgressBeginColor(clYellow);
  // 1 percent lies under the default threshold of 2, so the begin colour applies.
  cp.SetPartProgress(0, 100, 1);
  EXPECT_EQ(cp.Gauge(0)->ForeColor(), clYellow);
  cp.setProgressEndColor(clTeal);
  cp.SetPartProgress(0, 100, 100);
  EXPECT_EQ(cp.Gauge(0)->ForeColor(), clTeal);

  cp.ResetParts();
  Build(2);
  EXPECT_EQ(cp.Gauge(0)->BackColor(), clRed);
  EXPECT_EQ(cp.Gauge(0)->ForeColor(), clNavy);
  EXPECT_FALSE(cp.Gauge(0)->ShowText());
}

TEST_F(CURLProgressTest, RenderedGaugesAndTheBarePanelAfterReset) {
  // Without this the percentage text could cover the pixels sampled below.
  cp.setProgressShowText(false);
  cp.setProgressBackColor(clWhite);
  Build(2);
  cp.SetPartProgress(0, 100, 50);  // fore colour over the left half of gauge 0
  cp.SetPartProgress(1, 10, 10);   // complete: end colour over the whole of gauge 1
  QImage image = cp.grab().toImage();
  // The gauges cover rows 2 to 10, so row 6 runs through their middle.
  const int y = 6;
  EXPECT_EQ(image.pixel(2, y), ColorToQColor(cp.ProgressForeColor()).rgb());
  // Half of 250 is 125 pixels, so the fill covers x from 2 to 126 and 127 is the first one in the
  // back colour.
  EXPECT_EQ(image.pixel(2 + 124, y), ColorToQColor(cp.ProgressForeColor()).rgb());
  EXPECT_EQ(image.pixel(2 + 125, y), ColorToQColor(clWhite).rgb());
  EXPECT_EQ(image.pixel(251, y), ColorToQColor(clWhite).rgb());
  EXPECT_EQ(image.pixel(252, y), ColorToQColor(cp.ProgressEndColor()).rgb());
  EXPECT_EQ(image.pixel(497, y), ColorToQColor(cp.ProgressEndColor()).rgb());

  cp.setProgressBackColor(clSilver);
  cp.ResetParts();
  image = cp.grab().toImage();
  // These points lay inside the two gauges before; the panel's own new colour at each shows that
  // none is still drawn.
  for (int x : {2, 200, 252, 497}) {
    EXPECT_EQ(image.pixel(x, y), ColorToQColor(clSilver).rgb()) << x;
  }
}

}  // namespace

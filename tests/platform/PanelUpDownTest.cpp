/*
 * Tests the panel's geometry and painting, and the up-down control together with the line edit it
 * steps. The up-down tests start from range 0 to 100 and position 5, then check that the edit's
 * text and the control's position follow each other as intended. The last test covers an edit that
 * is destroyed before its control.
 */
#include <tuple>

#include <gtest/gtest.h>
#include <QLineEdit>
#include <QTest>

#include "platform/Panel.h"
#include "platform/UpDown.h"

namespace {

// The inset is the border width plus one bevel width for each bevel that is not bvNone. Raised and
// lowered at width 2 with border 1 give 2 + 2 + 1 = 5; with both bevels off, a bevel width of 3
// adds nothing.
TEST(PanelTest, ClientAreaIsInsideBevelsAndBorder) {
  using B = TPanel::TBevelCut;
  const std::tuple<B, B, int, int, int> cases[] = {
      // outer, inner, bevel width, border width, inset
      {TPanel::bvRaised, TPanel::bvNone, 1, 0, 1},
      {TPanel::bvLowered, TPanel::bvNone, 1, 1, 2},
      {TPanel::bvLowered, TPanel::bvRaised, 1, 0, 2},
      {TPanel::bvNone, TPanel::bvNone, 3, 0, 0},
      {TPanel::bvNone, TPanel::bvLowered, 2, 3, 5},
      {TPanel::bvRaised, TPanel::bvLowered, 2, 1, 5},
  };
  for (const auto &[outer, inner, bevel, border, inset] : cases) {
    TPanel panel;
    panel.resize(100, 40);
    panel.setBevelOuter(outer);
    panel.setBevelInner(inner);
    panel.setBevelWidth(bevel);
    panel.setBorderWidth(border);
    EXPECT_EQ(panel.contentsRect(), QRect(inset, inset, 100 - 2 * inset, 40 - 2 * inset))
        << outer << " " << inner << " " << bevel << " " << border;
  }
}

// Column 0 is the bevel, column 1 the border, and column 39 the bevel on the far side.
TEST(PanelTest, PaintsItsColourInsideALoweredBevel) {
  TPanel panel;
  panel.resize(40, 20);
  panel.setBevelOuter(TPanel::bvLowered);
  panel.setBorderWidth(1);
  panel.setColor(clRed);
  const QImage image = panel.grab().toImage();
  EXPECT_EQ(image.pixel(1, 10), QColor(Qt::red).rgb());  // the border is in the panel's colour
  EXPECT_EQ(image.pixel(20, 10), QColor(Qt::red).rgb());
  EXPECT_EQ(image.pixel(0, 10), ColorToQColor(clBtnShadow).rgb());      // lowered: dark left
  EXPECT_EQ(image.pixel(39, 10), ColorToQColor(clBtnHighlight).rgb());  // light right
}

class UpDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upDown.setMin(0);
    upDown.setMax(100);
    upDown.setPosition(5);
    // Attached last, so that the edit receives the finished position 5.
    upDown.setAssociate(&edit);
  }
  // Members are destroyed in reverse order, so the control goes before the edit it is attached to.
  QLineEdit edit;
  TUpDown upDown;
};

TEST_F(UpDownTest, StepsWriteThePositionAndStopAtTheEnds) {
  EXPECT_EQ(edit.text(), "5");  // attaching writes the position
  upDown.StepUp();
  EXPECT_EQ(edit.text(), "6");
  upDown.setIncrement(10);
  // From 6 in tens the position reaches 96, and the next step stops at 100 instead of 106. The way
  // down takes ten steps to 0, and the other ten must change nothing.
  for (int i = 0; i < 20; ++i) {
    upDown.StepUp();
  }
  EXPECT_EQ(upDown.Position(), 100);
  EXPECT_EQ(edit.text(), "100");
  for (int i = 0; i < 20; ++i) {
    upDown.StepDown();
  }
  EXPECT_EQ(upDown.Position(), 0);
  EXPECT_EQ(edit.text(), "0");
}

// Typing leaves Position() alone; the text is read at the next step. 250 less 1 is 249, which is
// cut to the maximum 100. Later the step from 12 makes the position 13, so with unusable text the
// next step gives 14.
TEST_F(UpDownTest, TypedTextIsNotLimitedAndStepsGoOnFromIt) {
  edit.setText("");
  QTest::keyClicks(&edit, "250");
  EXPECT_EQ(edit.text(), "250");  // typing is free
  EXPECT_EQ(upDown.Position(), 5);
  upDown.StepDown();  // from the typed 250, stopped at Max
  EXPECT_EQ(edit.text(), "100");

  edit.setText("12");
  QTest::keyClick(&edit, Qt::Key_Up);  // the arrow keys in the edit step as well
  EXPECT_EQ(edit.text(), "13");

  edit.setText("letters");
  upDown.StepUp();  // nothing usable typed: go on from the position
  EXPECT_EQ(edit.text(), "14");
}

TEST_F(UpDownTest, ArrowButtonsStep) {
  upDown.resize(15, 20);
  upDown.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&upDown));
  // Clicks the child widget found at a point of the control, with the point translated to that
  // child's coordinates. At height 20, y = 4 hits the upper arrow and y = 16 the lower.
  const auto click = [&](QPoint at) {
    QWidget *arrow = upDown.childAt(at);
    ASSERT_NE(arrow, nullptr);
    QTest::mouseClick(arrow, Qt::LeftButton, {}, arrow->mapFrom(&upDown, at));
  };
  click({7, 4});
  EXPECT_EQ(edit.text(), "6");
  click({7, 16});
  click({7, 16});
  EXPECT_EQ(edit.text(), "4");
}

TEST(UpDownLifetime, TheEditMayGoFirst) {
  // A window destroys its children in creation order, so the edit dies while still associated.
  auto *window = new QWidget;
  auto *edit = new QLineEdit(window);
  auto *upDown = new TUpDown(window);
  upDown->setAssociate(edit);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  edit->setFocus();
  // There is no check to follow: the test passes if the destruction runs through without a crash.
  delete window;

  TUpDown alone;
  {
    QLineEdit shortLived;
    alone.setAssociate(&shortLived);
  }
  // The control must have dropped its pointer when the edit died; stepping then works on the
  // position alone, from 0 to 1.
  EXPECT_EQ(alone.Associate(), nullptr);
  alone.StepUp();
  EXPECT_EQ(alone.Position(), 1);
}

}  // namespace

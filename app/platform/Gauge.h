#pragma once

#include <QWidget>

#include "platform/Colors.h"

// A horizontal gauge: the left part, in proportion to PercentDone(), in ForeColor, the rest in
// BackColor, optionally with the percentage written centred ("37%"), readable over both.
//
// Progress always lies within MinValue..MaxValue: a value outside is replaced by the nearer
// bound, and lowering MaxValue below the progress lowers the progress with it. MaxValue may not
// go below MinValue, nor MinValue above MaxValue (EInvalidOperation "Value must be between %d and
// %d"). Every setter ignores the current value; a progress change repaints only when the
// whole-number percentage changes, every other change repaints.
class TGauge : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int MinValue READ MinValue WRITE setMinValue)
  Q_PROPERTY(int MaxValue READ MaxValue WRITE setMaxValue)
  Q_PROPERTY(int Progress READ Progress WRITE setProgress)
  Q_PROPERTY(uint ForeColor READ ForeColor WRITE setForeColor)
  Q_PROPERTY(uint BackColor READ BackColor WRITE setBackColor)
  Q_PROPERTY(bool ShowText READ ShowText WRITE setShowText)
  Q_PROPERTY(TBorderStyle BorderStyle READ BorderStyle WRITE setBorderStyle)

 public:
  enum TBorderStyle { bsNone, bsSingle };
  Q_ENUM(TBorderStyle)

  explicit TGauge(QWidget *parent = nullptr);

  int MinValue() const { return min_; }
  void setMinValue(int value);
  int MaxValue() const { return max_; }
  void setMaxValue(int value);
  int Progress() const { return progress_; }
  void setProgress(int value);
  TColor ForeColor() const { return fore_; }
  void setForeColor(TColor color);
  TColor BackColor() const { return back_; }
  void setBackColor(TColor color);
  bool ShowText() const { return showText_; }
  void setShowText(bool show);
  TBorderStyle BorderStyle() const { return border_; }
  void setBorderStyle(TBorderStyle style);

  // (Progress - MinValue) * 100 / (MaxValue - MinValue), truncated; 0 when the range is empty.
  int PercentDone() const;

  // Number of paint events handled so far; tests use it to see that a change did not repaint.
  int PaintCount() const { return paintCount_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  template <typename T>
  void AssignAndRepaint(T &field, T value) {
    if (field != value) {
      field = value;
      update();
    }
  }

  int min_ = 0;
  int max_ = 100;
  int progress_ = 0;
  TColor fore_ = clBlack;
  TColor back_ = clWhite;
  bool showText_ = true;
  TBorderStyle border_ = bsSingle;
  int paintCount_ = 0;
};

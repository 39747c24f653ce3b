#include "platform/Gauge.h"

#include <climits>

#include <QPainter>

#include "platform/Exceptions.h"

namespace {

EInvalidOperation OutOfRange(long long low, long long high) {
  return EInvalidOperation(QStringLiteral("Value must be between %1 and %2").arg(low).arg(high));
}

// Black or white, whichever reads better on background.
QColor TextColorOn(const QColor &background) {
  const int luminance =
      (299 * background.red() + 587 * background.green() + 114 * background.blue()) / 1000;
  return luminance >= 128 ? Qt::black : Qt::white;
}

}  // namespace

TGauge::TGauge(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TGauge::setMinValue(int value) {
  if (value == min_) {
    return;
  }
  if (value > max_) {
    throw OutOfRange(INT_MIN, max_);
  }
  min_ = value;
  if (progress_ < min_) {
    progress_ = min_;
  }
  update();
}

void TGauge::setMaxValue(int value) {
  if (value == max_) {
    return;
  }
  if (value < min_) {
    throw OutOfRange(min_, INT_MAX);
  }
  max_ = value;
  if (progress_ > max_) {
    progress_ = max_;
  }
  update();
}

void TGauge::setProgress(int value) {
  const int clamped = value < min_ ? min_ : value > max_ ? max_ : value;
  if (clamped == progress_) {
    return;
  }
  const int before = PercentDone();
  progress_ = clamped;
  if (PercentDone() != before) {
    update();
  }
}

void TGauge::setForeColor(TColor color) { AssignAndRepaint(fore_, color); }

void TGauge::setBackColor(TColor color) { AssignAndRepaint(back_, color); }

void TGauge::setShowText(bool show) { AssignAndRepaint(showText_, show); }

void TGauge::setBorderStyle(TBorderStyle style) { AssignAndRepaint(border_, style); }

int TGauge::PercentDone() const {
  // 64 bits: the range and the product overflow int for wide ranges.
  const long long range = static_cast<long long>(max_) - min_;
  if (range == 0) {
    return 0;
  }
  return static_cast<int>((static_cast<long long>(progress_) - min_) * 100 / range);
}

void TGauge::paintEvent(QPaintEvent *) {
  ++paintCount_;
  QPainter painter(this);
  QRect area = rect();
  if (border_ == bsSingle) {
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    area.adjust(1, 1, -1, -1);
  }
  if (area.isEmpty()) {
    return;
  }
  const int percent = PercentDone();
  const QRect filled(area.left(), area.top(), area.width() * percent / 100, area.height());
  const QRect rest(filled.right() + 1, area.top(), area.width() - filled.width(), area.height());
  const QColor fore = ColorToQColor(fore_);
  const QColor back = ColorToQColor(back_);
  painter.fillRect(filled, fore);
  painter.fillRect(rest, back);

  if (showText_) {
    // Drawn twice, each time clipped to one side of the boundary in the colour that reads there.
    const QString text = QStringLiteral("%1%").arg(percent);
    painter.setFont(font());
    for (const auto &[clip, background] : {std::pair{filled, fore}, std::pair{rest, back}}) {
      if (clip.isEmpty()) {
        continue;
      }
      painter.setClipRect(clip);
      painter.setPen(TextColorOn(background));
      painter.drawText(area, Qt::AlignCenter, text);
    }
  }
}

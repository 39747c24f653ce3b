#include "CURLProgress.h"

#include <algorithm>
#include <cstdint>

#include <QFont>

#include "platform/Gauge.h"

namespace {

QFont SmallFont(const QFont &base) {
  QFont font(base);
  font.setFamily(QStringLiteral("Small Font"));
  font.setPointSize(7);
  return font;
}

}  // namespace

TCURLProgress::TCURLProgress(QWidget *parent)
    : TPanel(parent),
      backColor_(clWhite),
      beginColor_(clFuchsia),
      endColor_(clGreen),
      foreColor_(clBlue),
      threshold_(2),
      showText_(true) {
  resize(500, 13);
  setBevelOuter(bvLowered);
  setFont(SmallFont(font()));
  setColor(backColor_);
}

// The gauges are children and go with the panel.
TCURLProgress::~TCURLProgress() = default;

void TCURLProgress::setProgressBackColor(TColor color) {
  backColor_ = color;
  setColor(color);
}

void TCURLProgress::BuildParts() {
  if (!needsBuild_) {
    return;
  }
  const int count = std::min(partCount_, kMaxGauges);
  if (count > 0) {
    gaugeWidth_ = width() / count;
    gauges_.assign(count, nullptr);
    for (int i = count - 1; i >= 0; --i) {
      auto *gauge = new TGauge(this);
      gauges_[i] = gauge;
      gauge->setProgress(0);
      gauge->setForeColor(foreColor_);
      gauge->setBackColor(backColor_);
      gauge->setBorderStyle(TGauge::bsNone);
      gauge->setFont(SmallFont(gauge->font()));
      gauge->setShowText(showText_);
    }
    LayoutGauges();
    for (TGauge *gauge : gauges_) {
      gauge->show();
    }
  }
  needsBuild_ = false;
}

void TCURLProgress::SetPartProgress(int Index, int Total, int Received) {
  TGauge *gauge = Gauge(Index);
  if (gauge == nullptr || Total < 0) {
    return;
  }
  gauge->setMaxValue(Total);
  gauge->setProgress(Received);  // after the maximum, so that it is not clamped to the old one
  if (Total == 0) {
    return;
  }
  const std::int64_t percent = static_cast<std::int64_t>(Received) * 100 / Total;
  if (threshold_ >= percent) {
    gauge->setForeColor(beginColor_);
  } else if (percent == 100) {
    gauge->setForeColor(endColor_);
  } else {
    gauge->setForeColor(foreColor_);
  }
}

void TCURLProgress::ResetParts() {
  for (TGauge *gauge : gauges_) {
    delete gauge;
  }
  gauges_.clear();
  needsBuild_ = true;
}

TGauge *TCURLProgress::Gauge(int index) const {
  if (index < 0 || index >= static_cast<int>(gauges_.size())) {
    return nullptr;
  }
  return gauges_[index];
}

void TCURLProgress::ClientAreaChanged() {
  LayoutGauges();
}

// Gauges 0 to N-2 keep the width of the build from the left of the client area; the last one
// takes whatever is left, none if the bevels and border leave nothing.
void TCURLProgress::LayoutGauges() {
  if (gauges_.empty()) {
    return;
  }
  const QRect client = contentsRect();
  int left = client.left();
  const int last = static_cast<int>(gauges_.size()) - 1;
  for (int i = 0; i < last; ++i) {
    const int w = std::clamp(client.right() + 1 - left, 0, gaugeWidth_);
    gauges_[i]->setGeometry(left, client.top(), w, client.height());
    left += w;
  }
  gauges_[last]->setGeometry(left, client.top(), std::max(0, client.right() + 1 - left),
                             client.height());
}

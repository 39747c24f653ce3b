#include "platform/Panel.h"

#include <algorithm>

#include <QEvent>
#include <QPainter>

namespace {

// A bevel band of `width` pixels along the inside of rect: lowered is dark at the top and left,
// light at the bottom and right; raised the reverse.
void DrawBevel(QPainter &painter, const QRect &rect, TPanel::TBevelCut cut, int width) {
  if (cut == TPanel::bvNone) {
    return;
  }
  const QColor light = ColorToQColor(clBtnHighlight);
  const QColor dark = ColorToQColor(clBtnShadow);
  const QColor topLeft = cut == TPanel::bvLowered ? dark : light;
  const QColor bottomRight = cut == TPanel::bvLowered ? light : dark;
  QRect r = rect;
  for (int i = 0; i < width && r.width() > 0 && r.height() > 0; ++i) {
    painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), topLeft);
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), topLeft);
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottomRight);
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), bottomRight);
    r.adjust(1, 1, -1, -1);
  }
}

}  // namespace

TPanel::TPanel(QWidget *parent) : QFrame(parent) {
  setFrameStyle(QFrame::NoFrame);
  UpdateMargins();
}

void TPanel::setBevelOuter(TBevelCut cut) {
  if (cut != outer_) {
    outer_ = cut;
    UpdateMargins();
  }
}

void TPanel::setBevelInner(TBevelCut cut) {
  if (cut != inner_) {
    inner_ = cut;
    UpdateMargins();
  }
}

void TPanel::setBevelWidth(int width) {
  width = std::max(width, 1);
  if (width != bevelWidth_) {
    bevelWidth_ = width;
    UpdateMargins();
  }
}

void TPanel::setBorderWidth(int width) {
  width = std::max(width, 0);
  if (width != borderWidth_) {
    borderWidth_ = width;
    UpdateMargins();
  }
}

void TPanel::setColor(TColor color) {
  if (color != color_) {
    color_ = color;
    update();
  }
}

int TPanel::ClientInset() const {
  return (outer_ != bvNone ? bevelWidth_ : 0) + borderWidth_ + (inner_ != bvNone ? bevelWidth_ : 0);
}

void TPanel::UpdateMargins() {
  const int inset = ClientInset();
  setContentsMargins(inset, inset, inset, inset);
  update();
  ClientAreaChanged();
}

void TPanel::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), ColorToQColor(color_));
  DrawBevel(painter, rect(), outer_, bevelWidth_);
  const int innerOffset = (outer_ != bvNone ? bevelWidth_ : 0) + borderWidth_;
  DrawBevel(painter, rect().adjusted(innerOffset, innerOffset, -innerOffset, -innerOffset), inner_,
            bevelWidth_);
}

void TPanel::changeEvent(QEvent *event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    update();
  }
  QFrame::changeEvent(event);
}

void TPanel::resizeEvent(QResizeEvent *event) {
  QFrame::resizeEvent(event);
  ClientAreaChanged();
}

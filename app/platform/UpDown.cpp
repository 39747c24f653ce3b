#include "platform/UpDown.h"

#include <algorithm>

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

TUpDown::TUpDown(QWidget *parent)
    : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  for (QToolButton *button : {up_, down_}) {
    button->setAutoRepeat(true);
    button->setFocusPolicy(Qt::NoFocus);
  }
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  connect(up_, &QToolButton::clicked, this, &TUpDown::StepUp);
  connect(down_, &QToolButton::clicked, this, &TUpDown::StepDown);
  resize(15, 21);
}

void TUpDown::setMin(int value) {
  min_ = value;
  max_ = std::max(max_, min_);
  if (position_ < min_) {
    setPosition(min_);
  }
}

void TUpDown::setMax(int value) {
  max_ = value;
  min_ = std::min(min_, max_);
  if (position_ > max_) {
    setPosition(max_);
  }
}

void TUpDown::setPosition(int value) {
  const int clamped = std::clamp(value, min_, max_);
  const bool changed = clamped != position_;
  position_ = clamped;
  WriteAssociate();
  if (changed) {
    emit PositionChanged(position_);
  }
}

void TUpDown::setIncrement(int value) {
  increment_ = value;
}

QLineEdit *TUpDown::Associate() const {
  return associate_;
}

void TUpDown::setAssociate(QLineEdit *edit) {
  if (associate_) {
    associate_->removeEventFilter(this);
  }
  associate_ = edit;
  associateObject_ = edit;
  if (associate_) {
    associate_->installEventFilter(this);
  }
  WriteAssociate();
}

void TUpDown::StepUp() {
  Step(increment_);
}

void TUpDown::StepDown() {
  Step(-static_cast<long long>(increment_));
}

void TUpDown::Step(long long delta) {
  long long from = position_;
  if (associate_) {
    bool ok = false;
    const int typed = associate_->text().trimmed().toInt(&ok);
    if (ok) {
      from = typed;
    }
  }
  // 64 bits, so that a step near the int limits stops at Min or Max instead of wrapping.
  setPosition(static_cast<int>(std::clamp<long long>(from + delta, min_, max_)));
}

void TUpDown::WriteAssociate() {
  if (associate_) {
    const QString text = QString::number(position_);
    if (associate_->text() != text) {
      associate_->setText(text);
    }
  }
}

bool TUpDown::eventFilter(QObject *watched, QEvent *event) {
  // The type is tested first: the edit sends events to this filter while it is being destroyed,
  // when it is no longer a QLineEdit and associate_ may not be read as one.
  if (event->type() == QEvent::KeyPress && watched == associateObject_ && isEnabled()) {
    const int key = static_cast<QKeyEvent *>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      key == Qt::Key_Up ? StepUp() : StepDown();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TUpDown::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  const int upHeight = height() / 2;
  up_->setGeometry(0, 0, width(), upHeight);
  down_->setGeometry(0, upHeight, width(), height() - upHeight);
}

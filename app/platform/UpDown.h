#pragma once

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QToolButton;

// Up and down arrows attached to a QLineEdit. Stepping moves Position by Increment within
// Min..Max (it stops at the ends) and writes Position into the edit as decimal text. Before a
// step, a whole number typed into the edit is taken as the current position, so the arrows go on
// from what the user sees. Typed text is not limited. The Up and Down keys in the edit step too.
class TUpDown : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int Min READ Min WRITE setMin)
  Q_PROPERTY(int Max READ Max WRITE setMax)
  Q_PROPERTY(int Position READ Position WRITE setPosition NOTIFY PositionChanged)
  Q_PROPERTY(int Increment READ Increment WRITE setIncrement)

 public:
  // Defaults: Min 0, Max 100, Position 0, Increment 1.
  explicit TUpDown(QWidget *parent = nullptr);

  int Min() const { return min_; }
  void setMin(int value);  // Max and Position are raised to it when below
  int Max() const { return max_; }
  void setMax(int value);  // Min and Position are lowered to it when above
  int Position() const { return position_; }
  // Clamped to Min..Max; writes the position into the associated edit.
  void setPosition(int value);
  int Increment() const { return increment_; }
  void setIncrement(int value);

  // Attaches the edit (null detaches) and writes the position into it.
  void setAssociate(QLineEdit *edit);
  QLineEdit *Associate() const;

  // One step up (+Increment) or down, as a click on an arrow does.
  void StepUp();
  void StepDown();

 signals:
  void PositionChanged(int position);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  void Step(long long delta);
  void WriteAssociate();

  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
  int increment_ = 1;
  QPointer<QLineEdit> associate_;
  const QObject *associateObject_ = nullptr;  // only compared, never dereferenced
  QToolButton *up_;
  QToolButton *down_;
};

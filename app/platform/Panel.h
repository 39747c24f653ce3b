#pragma once

#include <QFrame>

#include "platform/Colors.h"

// A panel as desktop forms have it: an outer bevel, a border of BorderWidth pixels in the
// panel's Color, an inner bevel, and a client area inside them. contentsRect() is the client
// area: each side is inset by (outer bevel ? BevelWidth : 0) + BorderWidth + (inner bevel ?
// BevelWidth : 0). Children placed by geometry are positioned relative to the whole panel, as
// in any QWidget; subclasses lay out aligned children within contentsRect().
class TPanel : public QFrame {
  Q_OBJECT
  Q_PROPERTY(TBevelCut BevelOuter READ BevelOuter WRITE setBevelOuter)
  Q_PROPERTY(TBevelCut BevelInner READ BevelInner WRITE setBevelInner)
  Q_PROPERTY(int BevelWidth READ BevelWidth WRITE setBevelWidth)
  Q_PROPERTY(int BorderWidth READ BorderWidth WRITE setBorderWidth)
  Q_PROPERTY(uint Color READ Color WRITE setColor)

 public:
  enum TBevelCut { bvNone, bvLowered, bvRaised };
  Q_ENUM(TBevelCut)

  // Defaults: outer bevel raised, no inner bevel, bevel width 1, border width 0, clBtnFace.
  explicit TPanel(QWidget *parent = nullptr);

  TBevelCut BevelOuter() const { return outer_; }
  void setBevelOuter(TBevelCut cut);
  TBevelCut BevelInner() const { return inner_; }
  void setBevelInner(TBevelCut cut);
  int BevelWidth() const { return bevelWidth_; }
  void setBevelWidth(int width);  // at least 1
  int BorderWidth() const { return borderWidth_; }
  void setBorderWidth(int width);  // at least 0
  TColor Color() const { return color_; }
  void setColor(TColor color);

  // The inset of the client area on each side.
  int ClientInset() const;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;
  // Called whenever the client area moved or resized; the default does nothing.
  virtual void ClientAreaChanged() {}
  void resizeEvent(QResizeEvent *event) override;

 private:
  void UpdateMargins();

  TBevelCut outer_ = bvRaised;
  TBevelCut inner_ = bvNone;
  int bevelWidth_ = 1;
  int borderWidth_ = 0;
  TColor color_ = clBtnFace;
};

#include "platform/Colors.h"

#include <QGuiApplication>
#include <QPalette>

namespace {

QPalette::ColorRole SystemRole(TColor color) {
  switch (color) {
    case clWindow:
      return QPalette::Base;
    case clWindowText:
      return QPalette::Text;
    case clHighlight:
      return QPalette::Highlight;
    case clHighlightText:
      return QPalette::HighlightedText;
    case clBtnFace:
      return QPalette::Button;
    case clBtnShadow:
      return QPalette::Mid;
    case clBtnText:
      return QPalette::ButtonText;
    case clBtnHighlight:
      return QPalette::Light;
    case cl3DDkShadow:
      return QPalette::Shadow;
    case cl3DLight:
      return QPalette::Midlight;
    default:
      return QPalette::Window;
  }
}

}  // namespace

QColor ColorToQColor(TColor color) {
  if (color & kSystemColorFlag) {
    return QGuiApplication::palette().color(QPalette::Active, SystemRole(color));
  }
  return QColor(color & 0xFFu, (color >> 8) & 0xFFu, (color >> 16) & 0xFFu);
}

TColor QColorToColor(const QColor &color) {
  const QColor rgb = color.toRgb();
  return static_cast<TColor>(rgb.red()) | static_cast<TColor>(rgb.green()) << 8 |
         static_cast<TColor>(rgb.blue()) << 16;
}

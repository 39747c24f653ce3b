#pragma once

#include <vector>

#include "platform/Colors.h"
#include "platform/Panel.h"

class TGauge;

// A row of gauges, one per part of a segmented download: gauge 0 at the left of the client
// area, each gauge width()/N pixels wide, the last one filling the rest. A gauge's fill colour
// tells where its part stands: the begin colour up to and including the threshold percentage,
// the end colour at exactly 100 percent, the fore colour otherwise.
//
// Unbuilt (no gauges) after construction and ResetParts(); Built after BuildParts(). Up to
// MAX_SEGMENTS of the library's parts get a gauge; larger part counts show that many.
class TCURLProgress : public TPanel {
  Q_OBJECT
  Q_PROPERTY(uint ProgressBackColor READ ProgressBackColor WRITE setProgressBackColor)
  Q_PROPERTY(uint ProgressBeginColor READ ProgressBeginColor WRITE setProgressBeginColor)
  Q_PROPERTY(uint ProgressEndColor READ ProgressEndColor WRITE setProgressEndColor)
  Q_PROPERTY(int ProgressNumberParts READ ProgressNumberParts WRITE setProgressNumberParts)
  Q_PROPERTY(uint ProgressForeColor READ ProgressForeColor WRITE setProgressForeColor)
  Q_PROPERTY(int ProgressMinValueBeginColor READ ProgressMinValueBeginColor WRITE
                 setProgressMinValueBeginColor)
  Q_PROPERTY(bool ProgressShowText READ ProgressShowText WRITE setProgressShowText)

 public:
  // 500 x 13, outer bevel lowered, font "Small Font" 7 pt; colours white (back), fuchsia
  // (begin), green (end), blue (fore); threshold 2; text shown; part count 0.
  explicit TCURLProgress(QWidget *parent = nullptr);
  ~TCURLProgress() override;

  // The library's MAX_SEGMENTS: it never runs more parts, so more gauges would show nothing
  // real. Kept here so that the control needs no library header; the tests check they agree.
  static constexpr int kMaxGauges = 30;

  // Also sets the panel's Color; gauges already built keep their back colour.
  TColor ProgressBackColor() const { return backColor_; }
  void setProgressBackColor(TColor color);
  TColor ProgressBeginColor() const { return beginColor_; }
  void setProgressBeginColor(TColor color) { beginColor_ = color; }
  TColor ProgressEndColor() const { return endColor_; }
  void setProgressEndColor(TColor color) { endColor_ = color; }
  // Takes effect at the next BuildParts() in the Unbuilt state.
  int ProgressNumberParts() const { return partCount_; }
  void setProgressNumberParts(int count) { partCount_ = count; }
  TColor ProgressForeColor() const { return foreColor_; }
  void setProgressForeColor(TColor color) { foreColor_ = color; }
  int ProgressMinValueBeginColor() const { return threshold_; }
  void setProgressMinValueBeginColor(int percent) { threshold_ = percent; }
  // Applies to gauges built afterwards.
  bool ProgressShowText() const { return showText_; }
  void setProgressShowText(bool show) { showText_ = show; }

  // Creates the gauges for the part count when Unbuilt; does nothing when Built.
  void BuildParts();
  // Gauge Index gets maximum Total and progress Received, and its colour by the percentage.
  // Does nothing for an index without a gauge or a negative Total; Total 0 leaves the colour.
  void SetPartProgress(int Index, int Total, int Received);
  // Destroys every gauge; the next BuildParts() builds anew.
  void ResetParts();

  // The gauge of part index, or null.
  TGauge *Gauge(int index) const;
  bool IsBuilt() const { return !needsBuild_; }
  int GaugeCount() const { return static_cast<int>(gauges_.size()); }

 protected:
  void ClientAreaChanged() override;

 private:
  void LayoutGauges();

  TColor backColor_;
  std::vector<TGauge *> gauges_;  // children of this panel; slot i is part i
  TColor beginColor_;
  TColor endColor_;
  int partCount_ = 0;
  TColor foreColor_;
  int threshold_;
  bool showText_;
  bool needsBuild_ = true;
  int gaugeWidth_ = 0;  // w of the current build
};

/*
 * Keeps two levels per channel: a shown level that rises at once but falls by at most a
 * time-scaled step, and a held peak. SetLevels updates both from the decibels of the latest peaks
 * and asks for a repaint; paintEvent draws Channels_ rows from those arrays.
 */
#include "ui/LevelMeter.h"

#include <QPainter>

#include <algorithm>

namespace vexa::app {

namespace {

constexpr float kFallPerSecond = 20.0f;
constexpr qint64 kHoldMs = 1500;

}  // namespace

TLevelMeter::TLevelMeter(QWidget* parent) : QWidget(parent) {
  Shown_.fill(kFloor);
  Hold_.fill(kFloor);
  setMinimumSize(120, 24);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  Clock_.start();
}

QSize TLevelMeter::sizeHint() const { return {200, 30}; }

void TLevelMeter::SetLevels(const TSoundLevels::TPeaks& peaks) {
  const qint64 now = Clock_.elapsed();
  // The allowed fall scales with the time since the last call: 50 ms gives 1 dB, so a bar at -10
  // dB followed by silence drops to -11 dB.
  const float fall = kFallPerSecond * static_cast<float>(now - Last_) / 1000.0f;
  Last_ = now;
  // A call with no channels keeps the previous row count and feeds the floor, so the bars decay.
  if (peaks.Channels > 0) Channels_ = peaks.Channels;
  for (size_t c = 0; c < Shown_.size(); ++c) {
    const float level = peaks.Channels > 0 ? TSoundLevels::Decibels(peaks.Peak[c], kFloor) : kFloor;
    Shown_[c] = std::max(level, std::max(kFloor, Shown_[c] - fall));
    // The hold moves up whenever the level reaches it; after 1.5 s it jumps to the current level,
    // even a lower one.
    if (level >= Hold_[c] || now - HoldSince_[c] > kHoldMs) {
      Hold_[c] = level;
      HoldSince_[c] = now;
    }
  }
  update();
}

void TLevelMeter::Reset() {
  Shown_.fill(kFloor);
  Hold_.fill(kFloor);
  update();
}

void TLevelMeter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = rect().adjusted(0, 0, -1, -1);
  painter.fillRect(area, QColor(24, 28, 36));
  const int gap = 2;
  // For a 30 px high widget the area is 29 px; with 2 channels each bar is (29 - 6) / 2 = 11 px.
  const int barHeight = std::max(1, (area.height() - gap * (Channels_ + 1)) / Channels_);
  const auto xOf = [&](float db) {
    // Maps -60 dB to left + 1 and 0 dB to the right edge, linearly and truncated: in a 199 px
    // area, -30 dB gives 1 + 0.5 * 197 = 98.5, truncated to 99.
    return area.left() + 1 + static_cast<int>((db - kFloor) / -kFloor * (area.width() - 2));
  };
  for (int c = 0; c < Channels_; ++c) {
    const int top = area.top() + gap + c * (barHeight + gap);
    const float level = Shown_[static_cast<size_t>(c)];
    const struct {
      float From, To;
      QColor Colour;
    } zones[] = {{kFloor, -18.0f, QColor(60, 190, 80)},
                 {-18.0f, -6.0f, QColor(230, 200, 50)},
                 {-6.0f, 0.0f, QColor(225, 60, 50)}};
    for (const auto& zone : zones) {
      // Zones are drawn in order, each up to min(level, its end), stopping at the first zone the
      // level does not pass; -10 dB fills green, then yellow up to -10 dB, and no red.
      if (level <= zone.From) break;
      const int x0 = xOf(zone.From);
      const int x1 = xOf(std::min(level, zone.To));
      painter.fillRect(QRect(x0, top, std::max(0, x1 - x0), barHeight), zone.Colour);
    }
    const float hold = Hold_[static_cast<size_t>(c)];
    if (hold > kFloor) painter.fillRect(QRect(xOf(hold) - 1, top, 2, barHeight), QColor(240, 240, 240));
  }
  // Marks at every 10 dB.
  painter.setPen(QColor(90, 96, 110));
  for (int db = -50; db < 0; db += 10) painter.drawLine(xOf(static_cast<float>(db)), area.bottom() - 2, xOf(static_cast<float>(db)), area.bottom());
  painter.drawRect(area);
}

}  // namespace vexa::app

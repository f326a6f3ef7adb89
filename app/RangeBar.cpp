/*
 * Implements the range bar's drawing, geometry and dragging. Each setter clamps in the same order:
 * maximum first, then begin, then end, then position. After any call, 0 <= begin <= position <=
 * end <= maximum holds. XOfStep and StepOfX map steps to pixels over the width less a margin on
 * each side, and painting, hit-testing and dragging all use them. A press chooses a thumb into
 * FDragging, each move and the release carry it through DragTo, and the release ends the drag.
 */
#include "app/RangeBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kThumbWidth = 11;
// Half a thumb plus one pixel, so a thumb at step 0 or at the maximum stays inside the widget: 11
// / 2 + 1 = 6, and at step 0 the thumb's left edge is at 6 - 5 = 1.
constexpr int kMargin = kThumbWidth / 2 + 1;
constexpr int kGroove = 6;

}  // namespace

TRangeBar::TRangeBar(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(44);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TRangeBar::SetMaximum(int maximum) {
  // At least 1, because XOfStep and StepOfX divide by it; the range is then set again so begin,
  // end and position are clamped to the new maximum.
  FMaximum = std::max(maximum, 1);
  SetRange(FBegin, FEnd);
}

void TRangeBar::SetRange(int begin, int end) {
  FBegin = std::clamp(begin, 0, FMaximum);
  // The end is clamped from the begin, not from 0, so an end below the begin becomes equal to it:
  // SetRange(300, 200) gives 300..300.
  FEnd = std::clamp(end, FBegin, FMaximum);
  FPosition = std::clamp(FPosition, FBegin, FEnd);
  update();
}

void TRangeBar::SetPosition(int position) {
  FPosition = std::clamp(position, FBegin, FEnd);
  update();
}

void TRangeBar::SetPositionVisible(bool visible) {
  FPositionVisible = visible;
  update();
}

int TRangeBar::XOfStep(int step) const {
  // With width 412 the span is 412 - 12 = 400; at maximum 500, step 250 maps to 6 + round(400 *
  // 250 / 500) = 206.
  const int span = std::max(width() - 2 * kMargin, 1);
  return kMargin + static_cast<int>(std::lround(double(span) * step / FMaximum));
}

int TRangeBar::StepOfX(int x) const {
  const int span = std::max(width() - 2 * kMargin, 1);
  // The inverse of XOfStep: x 206 gives round(200 * 500 / 400) = 250. Clicks in the margins clamp
  // to 0 or to the maximum.
  return std::clamp(static_cast<int>(std::lround(double(x - kMargin) * FMaximum / span)), 0, FMaximum);
}

QRect TRangeBar::ThumbRect(int step) const {
  return QRect(XOfStep(step) - kThumbWidth / 2, 2, kThumbWidth, height() - 4);
}

void TRangeBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const int mid = height() / 2;
  const QRect groove(kMargin, mid - kGroove / 2, width() - 2 * kMargin, kGroove);
  p.setPen(pal.color(QPalette::Mid));
  p.setBrush(pal.color(QPalette::Base));
  p.drawRoundedRect(groove, 3, 3);
  // Ticks every tenth of the scale.
  p.setPen(pal.color(QPalette::Mid));
  for (int i = 0; i <= 10; ++i) {
    // The tick step uses integer division: at maximum 7, tick 5 falls on step 35 / 10 = 3.
    const int x = XOfStep(FMaximum * i / 10);
    p.drawLine(x, groove.bottom() + 4, x, height() - 2);
  }
  // A disabled bar stops here, after the groove and ticks.
  if (!isEnabled()) return;

  const QRect range(XOfStep(FBegin), groove.top(), XOfStep(FEnd) - XOfStep(FBegin), kGroove);
  p.setPen(Qt::NoPen);
  p.setBrush(pal.color(QPalette::Highlight));
  p.drawRect(range);
  if (FPositionVisible) {
    p.setPen(QPen(QColor(200, 40, 40), 2));
    const int x = XOfStep(FPosition);
    p.drawLine(x, 3, x, height() - 3);
  }
  for (int step : {FBegin, FEnd}) {
    p.setPen(pal.color(QPalette::Dark));
    p.setBrush(pal.color(QPalette::Button));
    // The thumb is trimmed by 4 pixels at top and bottom, leaving height() - 12 from y 6.
    p.drawRoundedRect(ThumbRect(step).adjusted(0, 4, 0, -4), 2, 2);
  }
}

void TRangeBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int x = event->position().toPoint().x();
  // The nearer thumb; when they lie on one another, the side of the click decides, so that
  // a range shrunk to nothing can be opened again either way.
  const int db = std::abs(x - XOfStep(FBegin)), de = std::abs(x - XOfStep(FEnd));
  if (db < de || (db == de && x < XOfStep(FBegin)))
    FDragging = thBegin;
  else
    FDragging = thEnd;
  // The press moves the chosen thumb at once, so a click away from a thumb makes it jump there.
  DragTo(x);
}

void TRangeBar::mouseMoveEvent(QMouseEvent* event) {
  if (FDragging != thNone) DragTo(event->position().toPoint().x());
}

void TRangeBar::mouseReleaseEvent(QMouseEvent* event) {
  // The release position is applied before the drag ends, so the last move is not lost.
  if (FDragging != thNone) DragTo(event->position().toPoint().x());
  FDragging = thNone;
}

void TRangeBar::DragTo(int x) {
  const int step = StepOfX(x);
  if (FDragging == thBegin) {
    const int begin = std::min(step, FEnd);
    // A move that stays on the same step emits nothing.
    if (begin == FBegin) return;
    SetRange(begin, FEnd);
    emit beginDragged(FBegin);
  } else if (FDragging == thEnd) {
    const int end = std::max(step, FBegin);
    if (end == FEnd) return;
    SetRange(FBegin, end);
    emit endDragged(FEnd);
  }
}

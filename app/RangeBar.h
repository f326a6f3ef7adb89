// The Cutter's range bar: a scale of 0..Maximum steps with a begin thumb and an end thumb,
// the marked range between them, and the playing position drawn across the range. The begin
// thumb never passes the end thumb, nor the end thumb the begin thumb; the position is held
// inside the range. Dragging a thumb emits beginDragged / endDragged with the new step;
// the setters emit nothing, so that the owner can show its state without echoes. Disabled,
// it ignores the mouse and draws no range (a source of unknown length has no steps).
#pragma once

#include <QWidget>

class TRangeBar : public QWidget {
  Q_OBJECT

 public:
  explicit TRangeBar(QWidget* parent = nullptr);

  int Maximum() const { return FMaximum; }
  void SetMaximum(int maximum);
  int Begin() const { return FBegin; }
  int End() const { return FEnd; }
  int Position() const { return FPosition; }
  // Both thumbs at once (the end is held at or after the begin).
  void SetRange(int begin, int end);
  void SetPosition(int position);
  void SetPositionVisible(bool visible);
  bool PositionVisible() const { return FPositionVisible; }

  // The horizontal pixel of a step's centre, and the step nearest to a pixel.
  int XOfStep(int step) const;
  int StepOfX(int x) const;

  QSize sizeHint() const override { return QSize(400, 44); }

 signals:
  void beginDragged(int step);
  void endDragged(int step);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  enum TThumb { thNone, thBegin, thEnd };
  void DragTo(int x);
  QRect ThumbRect(int step) const;

  int FMaximum = 500;
  int FBegin = 0;
  int FEnd = 500;
  int FPosition = 0;
  bool FPositionVisible = false;
  TThumb FDragging = thNone;
};

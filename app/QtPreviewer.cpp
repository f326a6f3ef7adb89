// The preview window and its registration with the engine.
#include "app/QtPreviewer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <functional>

#include "Src/runtime/FFUtils.h"
#include "platform/MainThread.h"

// A tool window without minimize or maximize buttons, sized exactly to the picture; closing it
// runs the callback, which marks the previewer closed.
class TPreviewerForm : public QWidget {
 public:
  explicit TPreviewerForm(std::function<void()> onClose)
      : QWidget(nullptr, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint),
        onClose_(std::move(onClose)),
        image_(new QLabel(this)) {
    setObjectName("PreviewerForm");
    image_->setObjectName("Image");
    image_->move(0, 0);
  }

  void Show(const QImage& picture, const QString& caption) {
    // True only before any picture was set and while hidden: the window is then centred on the
    // primary screen and shown once; later frames just replace the picture, so a window the user
    // moved stays put.
    const bool first = !isVisible() && image_->pixmap().isNull();
    image_->setPixmap(QPixmap::fromImage(picture));
    image_->resize(picture.size());
    // Fixed only when the size changes, so frames of equal size leave the geometry alone.
    if (size() != picture.size()) setFixedSize(picture.size());
    setWindowTitle(caption);
    if (first) {
      if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
      show();
    }
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    onClose_();
    event->accept();
  }
  // The picture fills the window, so the whole window moves it as its caption would.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QWidget::mousePressEvent(event);
  }

 private:
  std::function<void()> onClose_;
  QLabel* image_;
};

TQtPreviewer::TQtPreviewer() = default;

TQtPreviewer::~TQtPreviewer() {
  if (!FForm) return;
  TPreviewerForm* form = FForm;
  FForm = nullptr;
  // The form lives on the main thread, so its deletion goes there; the pointer is cleared first.
  platform::Synchronize([form] { delete form; });
}

bool TQtPreviewer::PaintFrame(const platform::TBitmap& ABitmap, int AFrameNumber,
                              int64_t APTS) {
  // After the user closed the window no more frames are copied; false ends the preview.
  if (FClosed) return false;
  FBitmap = ABitmap;
  FFrameNumber = AFrameNumber;
  FPTS = APTS;
  platform::Synchronize([this] { Paint(); });
  // Read again because the user may have closed the window during this paint.
  return !FClosed;
}

QWidget* TQtPreviewer::Window() const { return FForm; }

void TQtPreviewer::Paint() {
  if (FClosed || FBitmap.IsEmpty()) return;
  // Created on the first paint, on the main thread; its callback sets this previewer's closed
  // flag.
  if (!FForm) FForm = new TPreviewerForm([this] { FClosed = true; });
  // The bytes are BGRA, which is what a 32-bit QImage holds on this byte order; the copy
  // lets the bitmap change after the paint.
  const QImage view(FBitmap.Bits(), FBitmap.Width(), FBitmap.Height(), FBitmap.Stride(),
                    QImage::Format_RGB32);
  FForm->Show(view.copy(), QString::fromStdString(GetDurationText(FPTS)));
}

void RegisterQtPreviewer() {
  RegisterPreviewerFactory([] { return std::make_unique<TQtPreviewer>(); });
}

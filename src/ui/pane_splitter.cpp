#include "ui/pane_splitter.h"

#include <QList>
#include <QResizeEvent>
#include <QSizePolicy>
#include <algorithm>

namespace ui {

PaneSplitter::PaneSplitter(QWidget* top, QWidget* bottom, int bottom_height, int handle_height,
                           QWidget* parent)
    : QSplitter(Qt::Vertical, parent), bottom_height_(bottom_height) {
  setHandleWidth(handle_height);
  setChildrenCollapsible(false);
  for (QWidget* pane : {top, bottom}) {
    // Without this the splitter keeps each pane at its minimum size hint (a few
    // lines of text) and takes the shortfall from the other one.
    QSizePolicy policy = pane->sizePolicy();
    policy.setVerticalPolicy(QSizePolicy::Ignored);
    pane->setSizePolicy(policy);
    pane->setMinimumHeight(0);
    addWidget(pane);
  }
  setStretchFactor(0, 1);
  setStretchFactor(1, 0);
  connect(this, &QSplitter::splitterMoved, this,
          [this](int, int) { bottom_height_ = sizes().value(1); });
}

void PaneSplitter::resizeEvent(QResizeEvent* event) {
  QSplitter::resizeEvent(event);
  Apply();
}

void PaneSplitter::Apply() {
  const int room = std::max(0, height() - handleWidth());
  const int bottom = std::min(bottom_height_, room);
  setSizes({room - bottom, bottom});
}

}  // namespace ui

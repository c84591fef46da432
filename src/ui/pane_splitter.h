// Two panes, one above the other, with a handle between them that the user can
// drag. The bottom pane keeps its height when the splitter is resized and the top
// pane takes what is left, down to nothing; the bottom pane gives way only when
// there is no room left for it. Dragging the handle sets the height the bottom
// pane keeps.
//
// Thread rules: main thread only.
#ifndef UI_PANE_SPLITTER_H_
#define UI_PANE_SPLITTER_H_

#include <QSplitter>

class QResizeEvent;

namespace ui {

class PaneSplitter : public QSplitter {
 public:
  // Takes `top` and `bottom` as its children. Either pane may shrink to nothing:
  // their own minimum heights no longer count.
  PaneSplitter(QWidget* top, QWidget* bottom, int bottom_height, int handle_height,
               QWidget* parent = nullptr);

  // The height the bottom pane keeps while there is room for it.
  int BottomHeight() const { return bottom_height_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Apply();

  int bottom_height_;
};

}  // namespace ui

#endif  // UI_PANE_SPLITTER_H_

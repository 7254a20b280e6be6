#pragma once

#include <gtk/gtk.h>

namespace keldane::platform::gtk {

// Moves the window by the page's drag strip. The page reports a press on the strip after
// the fact (through the bridge), so the view's own press is remembered here and the move
// starts only once the pointer, still held, leaves the drag threshold: a plain click or a
// double click never turns into a move.
class DragRegion {
 public:
  explicit DragRegion(GtkWidget* view);
  ~DragRegion();
  DragRegion(const DragRegion&) = delete;
  DragRegion& operator=(const DragRegion&) = delete;

  // The page says the current press landed on its drag strip.
  void arm();
  // A double click on the strip.
  void toggle_maximize();

 private:
  static gboolean on_press(GtkWidget* view, GdkEventButton* event, gpointer self);
  static gboolean on_release(GtkWidget* view, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer self);
  GtkWindow* window() const;

  GtkWidget* view_;
  bool held_ = false;
  bool armed_ = false;
  guint button_ = 0;
  double x_ = 0, y_ = 0, x_root_ = 0, y_root_ = 0;
};

}  // namespace keldane::platform::gtk

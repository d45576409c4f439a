/*
 * Supplies the default rounded rectangle for hosts that do not override it: the corners and radius
 * become outline points, drawn as a single smoothed polygon.
 */
#include "workspace/workspace_app.h"

#include "ui/tk.h"
#include "widgets/rounded_panel.h"

namespace kestrune {

std::string WorkspaceApp::canvas_round_rect(const std::string& canvas, double x1, double y1, double x2, double y2,
                                            double radius, const std::string& fill, const std::string& outline) {
  return widgets::create_smooth_polygon(tk(), canvas, widgets::RoundedPanel::rounded_points(x1, y1, x2, y2, radius),
                                        {"-fill", fill, "-outline", outline});
}

}  // namespace kestrune

#pragma once
// The outline of an action button: a rounded rectangle given by 13 control points and smoothed
// as a chain of quadratic Bézier curves, each drawn as a fixed number of straight pieces.
// Pure functions; any thread.

#include <QPointF>
#include <QVector>

namespace vorn {

inline constexpr int SPLINE_STEPS = 36;

// The 13 control points, the last repeating the first. Each corner has one extra point half a
// radius before it on the edge that leads into it.
QVector<QPointF> rounded_rectangle_points(double x1, double y1, double x2, double y2,
                                          double radius);

// Smooths a closed control polygon (last point equal to the first): one curve per control
// point, from the midpoint of the segment before it to the midpoint of the segment after it,
// with the point as control point, each drawn in `steps` pieces. The result starts at the first
// curve's start and ends back on it.
QVector<QPointF> smooth_closed_polygon(const QVector<QPointF>& points, int steps = SPLINE_STEPS);

}  // namespace vorn

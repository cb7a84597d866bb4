#pragma once
// The outline of an action button: a rounded rectangle given by 17 control points and smoothed
// as a chain of quadratic Bézier curves, each drawn as a fixed number of straight pieces.
// Pure functions; any thread.

#include <QPointF>
#include <QVector>

namespace vorn {

inline constexpr int SPLINE_STEPS = 36;

// The 17 control points, the last repeating the first. Each corner has an extra point half a
// radius before it on both edges that meet there, so the curves stay in the corners and every
// edge is straight between them (with a point on one side only, the curve that leaves a corner
// would sag along half the next edge).
QVector<QPointF> rounded_rectangle_points(double x1, double y1, double x2, double y2,
                                          double radius);

// Smooths a closed control polygon (last point equal to the first): one curve per control
// point, from the midpoint of the segment before it to the midpoint of the segment after it,
// with the point as control point, each drawn in `steps` pieces. The result starts at the first
// curve's start and ends back on it.
QVector<QPointF> smooth_closed_polygon(const QVector<QPointF>& points, int steps = SPLINE_STEPS);

}  // namespace vorn

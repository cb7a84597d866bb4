/*
 * Computes button outlines in two steps: the rectangle's control points, then a closed polyline
 * through quadratic curves between segment midpoints.
 */
#include "rounded_shape.h"

namespace vorn {

QVector<QPointF> rounded_rectangle_points(double x1, double y1, double x2, double y2,
                                          double radius) {
    const double r = radius;
    const double h = radius / 2;
    return {
        {x1 + r, y1}, {x2 - r, y1}, {x2 - h, y1}, {x2, y1 + h}, {x2, y1 + r}, {x2, y2 - r},
        {x2, y2 - h}, {x2 - h, y2}, {x2 - r, y2}, {x1 + r, y2}, {x1 + h, y2}, {x1, y2 - h},
        {x1, y2 - r}, {x1, y1 + r}, {x1, y1 + h}, {x1 + h, y1}, {x1 + r, y1},
    };
}

QVector<QPointF> smooth_closed_polygon(const QVector<QPointF>& points, int steps) {
    QVector<QPointF> controls = points;
    // The repeated closing point would add a zero-length segment, and with it an extra curve at
    // the seam.
    if (controls.size() > 1 && controls.front() == controls.back()) controls.pop_back();
    const qsizetype n = controls.size();
    if (n < 3 || steps < 1) return points;

    const auto mid = [](QPointF a, QPointF b) { return (a + b) / 2; };
    QVector<QPointF> out;
    // The 17 rectangle points leave 16 controls, so 36 steps give 16 * 36 + 1 = 577 points.
    out.reserve(n * steps + 1);
    for (qsizetype i = 0; i < n; ++i) {
        const QPointF control = controls[i];
        const QPointF start = mid(controls[(i + n - 1) % n], control);
        const QPointF end = mid(control, controls[(i + 1) % n]);
        // Later curves start where the previous one ended, so only the first adds its start.
        if (i == 0) out.push_back(start);
        for (int k = 1; k <= steps; ++k) {
            const double t = static_cast<double>(k) / steps;
            const double u = 1 - t;
            out.push_back(u * u * start + 2 * u * t * control + t * t * end);
        }
    }
    return out;
}

}  // namespace vorn

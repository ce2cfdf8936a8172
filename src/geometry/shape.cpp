#include "shape.hpp"

#include <algorithm>
#include <cmath>

#include "../constants.hpp"
#include "../format.hpp"

namespace umbra::geometry {

namespace {

Result<Shape> invalid(std::string detail) { return fail(err::InvalidGeometry{std::move(detail)}); }

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

double norm(const Vec3& v) { return std::hypot(v[0], v[1], v[2]); }

// The two coordinates other than `axis`, in cyclic order.
int next(int axis, int k) { return (axis + k) % 3; }

}  // namespace

const char* kind_name(ShapeKind kind) {
  switch (kind) {
    case ShapeKind::Point:
      return "point";
    case ShapeKind::Line:
      return "line";
    case ShapeKind::Disc:
      return "disc";
    case ShapeKind::Rectangle:
      return "rectangle";
    case ShapeKind::Cylinder:
      return "cylinder";
    case ShapeKind::Box:
      return "box";
    case ShapeKind::Sphere:
      return "sphere";
  }
  return "?";
}

Result<Shape> make_shape(Shape s) {
  const std::string name = kind_name(s.kind);
  if (!finite(s.a) || !finite(s.b)) return invalid("the " + name + "'s coordinates must be finite");
  if (s.axis < 0 || s.axis > 2) return invalid("axis must be \"x\", \"y\" or \"z\"");
  const bool volume =
      s.kind == ShapeKind::Cylinder || s.kind == ShapeKind::Box || s.kind == ShapeKind::Sphere;
  if (s.material && !volume) return invalid("only a volume source has a material");
  if (s.kind == ShapeKind::Disc || s.kind == ShapeKind::Cylinder || s.kind == ShapeKind::Sphere)
    if (!(s.radius > 0) || std::isinf(s.radius))
      return invalid("invalid radius: " + display(s.radius) + " cm (must be > 0 and finite)");
  if (s.kind == ShapeKind::Cylinder && (!(s.height > 0) || std::isinf(s.height)))
    return invalid("invalid height: " + display(s.height) + " cm (must be > 0 and finite)");
  if (s.kind == ShapeKind::Line && s.a == s.b) return invalid("a line source needs two different ends");
  if (s.kind == ShapeKind::Rectangle || s.kind == ShapeKind::Box) {
    int flat = 0;
    for (int k = 0; k < 3; ++k) {
      if (s.a[k] > s.b[k]) std::swap(s.a[k], s.b[k]);
      if (s.a[k] == s.b[k]) {
        flat += 1;
        s.axis = k;
      }
    }
    if (s.kind == ShapeKind::Rectangle && flat != 1)
      return invalid("a rectangle's corners must differ in exactly two coordinates (they differ in " +
                     std::to_string(3 - flat) + ")");
    if (s.kind == ShapeKind::Box && flat != 0)
      return invalid("a box's corners must differ in every coordinate");
    if (s.kind == ShapeKind::Box) s.axis = 2;
  }
  return s;
}

int dimension(const Shape& s) {
  switch (s.kind) {
    case ShapeKind::Point:
      return 0;
    case ShapeKind::Line:
      return 1;
    case ShapeKind::Disc:
    case ShapeKind::Rectangle:
      return 2;
    default:
      return 3;
  }
}

double measure(const Shape& s) {
  const Vec3 d{s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
  switch (s.kind) {
    case ShapeKind::Point:
      return 1.0;
    case ShapeKind::Line:
      return norm(d);
    case ShapeKind::Disc:
      return PI * s.radius * s.radius;
    case ShapeKind::Rectangle:
      return d[next(s.axis, 1)] * d[next(s.axis, 2)];
    case ShapeKind::Cylinder:
      return PI * s.radius * s.radius * s.height;
    case ShapeKind::Box:
      return d[0] * d[1] * d[2];
    case ShapeKind::Sphere:
      return 4.0 / 3.0 * PI * s.radius * s.radius * s.radius;
  }
  return 0.0;
}

std::array<double, 2> z_range(const Shape& s) {
  switch (s.kind) {
    case ShapeKind::Point:
      return {s.a[2], s.a[2]};
    case ShapeKind::Line:
    case ShapeKind::Rectangle:
    case ShapeKind::Box:
      return {std::fmin(s.a[2], s.b[2]), std::fmax(s.a[2], s.b[2])};
    case ShapeKind::Disc:
      return s.axis == 2 ? std::array{s.a[2], s.a[2]} : std::array{s.a[2] - s.radius, s.a[2] + s.radius};
    case ShapeKind::Cylinder:
      return s.axis == 2 ? std::array{s.a[2], s.a[2] + s.height}
                         : std::array{s.a[2] - s.radius, s.a[2] + s.radius};
    case ShapeKind::Sphere:
      return {s.a[2] - s.radius, s.a[2] + s.radius};
  }
  return {0.0, 0.0};
}

Shape shifted(Shape s, double dz) {
  s.a[2] += dz;
  s.b[2] += dz;
  return s;
}

std::optional<std::string> dose_point_problem(const Shape& s, const Vec3& p) {
  const Vec3 r{p[0] - s.a[0], p[1] - s.a[1], p[2] - s.a[2]};
  const std::string on = "the dose point lies on the " + std::string(kind_name(s.kind)) +
                         " source, where the result is infinite: move it off the source";
  const std::string inside =
      "the dose point lies inside the " + std::string(kind_name(s.kind)) + " source: move it outside";
  switch (s.kind) {
    case ShapeKind::Point:
      if (r == Vec3{0, 0, 0}) return on;
      return std::nullopt;
    case ShapeKind::Line: {
      const Vec3 d{s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
      const double l2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const double t = std::clamp((r[0] * d[0] + r[1] * d[1] + r[2] * d[2]) / l2, 0.0, 1.0);
      const Vec3 q{r[0] - t * d[0], r[1] - t * d[1], r[2] - t * d[2]};
      if (norm(q) <= 1e-12 * std::sqrt(l2)) return on;
      return std::nullopt;
    }
    case ShapeKind::Disc: {
      const double u = r[next(s.axis, 1)], v = r[next(s.axis, 2)];
      if (r[s.axis] == 0 && std::hypot(u, v) <= s.radius) return on;
      return std::nullopt;
    }
    case ShapeKind::Rectangle: {
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      if (p[s.axis] == s.a[s.axis] && p[i] >= s.a[i] && p[i] <= s.b[i] && p[j] >= s.a[j] && p[j] <= s.b[j])
        return on;
      return std::nullopt;
    }
    case ShapeKind::Cylinder: {
      const double h = r[s.axis];
      if (h > 0 && h < s.height && std::hypot(r[next(s.axis, 1)], r[next(s.axis, 2)]) < s.radius)
        return inside;
      return std::nullopt;
    }
    case ShapeKind::Box:
      for (int k = 0; k < 3; ++k)
        if (!(p[k] > s.a[k] && p[k] < s.b[k])) return std::nullopt;
      return inside;
    case ShapeKind::Sphere:
      if (norm(r) < s.radius) return inside;
      return std::nullopt;
  }
  return std::nullopt;
}

Parameters parameters(const Shape& s) {
  Parameters p;
  switch (s.kind) {
    case ShapeKind::Point:
      break;
    case ShapeKind::Line:
      p.hi[0] = 1.0;
      break;
    case ShapeKind::Disc:  // (azimuth, radius)
      p.hi = {2.0 * PI, s.radius, 0.0};
      break;
    case ShapeKind::Rectangle: {
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      p.lo = {s.a[i], s.a[j], 0.0};
      p.hi = {s.b[i], s.b[j], 0.0};
      break;
    }
    case ShapeKind::Cylinder:  // (height, azimuth, radius)
      p.hi = {s.height, 2.0 * PI, s.radius};
      break;
    case ShapeKind::Box:
      p.lo = s.a, p.hi = s.b;
      break;
    case ShapeKind::Sphere:  // (azimuth about the direction to the dose point, cosine from it, radius)
      p.lo = {0.0, -1.0, 0.0};
      p.hi = {2.0 * PI, 1.0, s.radius};
      break;
  }
  return p;
}

SourcePoint source_point(const Shape& s, const Vec3& towards, const double* u) {
  switch (s.kind) {
    case ShapeKind::Point:
      return {s.a, 1.0};
    case ShapeKind::Line: {
      const Vec3 d{s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
      return {{s.a[0] + u[0] * d[0], s.a[1] + u[0] * d[1], s.a[2] + u[0] * d[2]}, norm(d)};
    }
    case ShapeKind::Disc: {
      Vec3 q = s.a;
      q[next(s.axis, 1)] += u[1] * std::cos(u[0]);
      q[next(s.axis, 2)] += u[1] * std::sin(u[0]);
      return {q, u[1]};
    }
    case ShapeKind::Rectangle: {
      Vec3 q = s.a;
      q[next(s.axis, 1)] = u[0];
      q[next(s.axis, 2)] = u[1];
      return {q, 1.0};
    }
    case ShapeKind::Cylinder: {
      Vec3 q = s.a;
      q[s.axis] += u[0];
      q[next(s.axis, 1)] += u[2] * std::cos(u[1]);
      q[next(s.axis, 2)] += u[2] * std::sin(u[1]);
      return {q, u[2]};
    }
    case ShapeKind::Box:
      return {{u[0], u[1], u[2]}, 1.0};
    case ShapeKind::Sphere: {
      // Polar axis towards the dose point: the integrand does not depend on the azimuth.
      Vec3 n{towards[0] - s.a[0], towards[1] - s.a[1], towards[2] - s.a[2]};
      const double l = norm(n);
      for (double& c : n) c /= l;
      Vec3 e1, e2;
      complete(n, e1, e2);
      const double sin_t = std::sqrt(std::fmax(0.0, (1.0 - u[1]) * (1.0 + u[1])));
      const double c = u[2] * sin_t * std::cos(u[0]), d = u[2] * sin_t * std::sin(u[0]), h = u[2] * u[1];
      return {{s.a[0] + c * e1[0] + d * e2[0] + h * n[0], s.a[1] + c * e1[1] + d * e2[1] + h * n[1],
               s.a[2] + c * e1[2] + d * e2[2] + h * n[2]},
              u[2] * u[2]};
    }
  }
  return {s.a, 0.0};
}

void complete(const Vec3& n, Vec3& e1, Vec3& e2) {
  // Cross n with the coordinate axis it is least aligned with.
  Vec3 t = std::fabs(n[0]) <= std::fabs(n[1]) && std::fabs(n[0]) <= std::fabs(n[2]) ? Vec3{1, 0, 0}
           : std::fabs(n[1]) <= std::fabs(n[2])                                     ? Vec3{0, 1, 0}
                                                                                    : Vec3{0, 0, 1};
  e1 = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};
  const double l = norm(e1);
  for (double& c : e1) c /= l;
  e2 = {n[1] * e1[2] - n[2] * e1[1], n[2] * e1[0] - n[0] * e1[2], n[0] * e1[1] - n[1] * e1[0]};
}

bool is_volume(const Shape& s) {
  return s.kind == ShapeKind::Cylinder || s.kind == ShapeKind::Box || s.kind == ShapeKind::Sphere;
}

namespace {
// Narrows [lo, hi] to where o + t d lies between the planes x_k = a and x_k = b (a <= b).
void clip(double o, double d, double a, double b, double& lo, double& hi) {
  if (d == 0.0) {
    if (o < a || o > b) hi = -HUGE_VAL;
    return;
  }
  double t0 = (a - o) / d, t1 = (b - o) / d;
  if (t0 > t1) std::swap(t0, t1);
  lo = std::fmax(lo, t0);
  hi = std::fmin(hi, t1);
}

// Narrows [lo, hi] to where |o + t d − c|² ≤ r², over the coordinates in `axes`.
void clip_round(const Vec3& o, const Vec3& d, const Vec3& c, double r, std::initializer_list<int> axes,
                double& lo, double& hi) {
  double a = 0.0, b = 0.0, q = 0.0;
  for (int k : axes) {
    const double x = o[k] - c[k];
    a += d[k] * d[k];
    b += x * d[k];
    q += x * x;
  }
  q -= r * r;
  if (a == 0.0) {
    if (q > 0) hi = -HUGE_VAL;
    return;
  }
  const double disc = b * b - a * q;
  if (disc <= 0) {
    hi = -HUGE_VAL;
    return;
  }
  // The roots without cancellation.
  const double root = std::sqrt(disc), m = b >= 0 ? -(b + root) : -(b - root);
  double t0 = m / a, t1 = q / m;
  if (m == 0.0) t0 = t1 = 0.0;
  if (t0 > t1) std::swap(t0, t1);
  lo = std::fmax(lo, t0);
  hi = std::fmin(hi, t1);
}
}  // namespace

std::optional<Chord> chord(const Shape& s, const Vec3& o, const Vec3& d) {
  double lo = 0.0, hi = HUGE_VAL;
  switch (s.kind) {
    case ShapeKind::Box:
      for (int k = 0; k < 3; ++k) clip(o[k], d[k], s.a[k], s.b[k], lo, hi);
      break;
    case ShapeKind::Cylinder:
      clip(o[s.axis], d[s.axis], s.a[s.axis], s.a[s.axis] + s.height, lo, hi);
      clip_round(o, d, s.a, s.radius, {next(s.axis, 1), next(s.axis, 2)}, lo, hi);
      break;
    case ShapeKind::Sphere:
      clip_round(o, d, s.a, s.radius, {0, 1, 2}, lo, hi);
      break;
    default:
      return std::nullopt;
  }
  if (!(hi > lo)) return std::nullopt;
  return Chord{lo, hi};
}

}  // namespace umbra::geometry

/*
 * Checks and normalises source shapes, measures them, and maps them onto unit parameters so that a
 * point kernel can be integrated over them. make_shape comes first: it sorts corners, sets a
 * rectangle's axis and clears unused fields, and the later functions rely on that without checking
 * again. dose_point_problem then rules out dose points at which the kernel or the map breaks down.
 * SourceMap next finds the source's point nearest to the dose point, cuts the source there, and
 * turns a piece and its parameters into a position and a Jacobian. From such a position, chord
 * gives a ray's stretch inside a volume.
 */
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

// The fraction along a line source (0 at a, 1 at b) of its point nearest to p.
double line_fraction(const Shape& s, const Vec3& p) {
  // Needs two different ends, since the projection is divided by the squared length. With a =
  // (0,0,0), b = (10,0,0) and p = (12,3,0) the raw fraction is 120/100 = 1.2, which the clamp
  // turns into 1, the end b.
  const Vec3 d{s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
  const double l2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return std::clamp(((p[0] - s.a[0]) * d[0] + (p[1] - s.a[1]) * d[1] + (p[2] - s.a[2]) * d[2]) / l2, 0.0,
                    1.0);
}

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
  // Both points are checked for every kind, so a NaN in a b that the kind does not use is refused
  // too.
  if (!finite(s.a) || !finite(s.b)) return invalid("the " + name + "'s coordinates must be finite");
  if (s.axis < 0 || s.axis > 2) return invalid("axis must be \"x\", \"y\" or \"z\"");
  const bool volume =
      s.kind == ShapeKind::Cylinder || s.kind == ShapeKind::Box || s.kind == ShapeKind::Sphere;
  if (s.material && !volume) return invalid("only a volume source has a material");
  // Writing !(radius > 0) rather than radius <= 0 also refuses NaN, which compares false with
  // everything.
  if (s.kind == ShapeKind::Disc || s.kind == ShapeKind::Cylinder || s.kind == ShapeKind::Sphere)
    if (!(s.radius > 0) || std::isinf(s.radius))
      return invalid("invalid radius: " + display(s.radius) + " cm (must be > 0 and finite)");
  if (s.kind == ShapeKind::Cylinder && (!(s.height > 0) || std::isinf(s.height)))
    return invalid("invalid height: " + display(s.height) + " cm (must be > 0 and finite)");
  if (s.kind == ShapeKind::Line && s.a == s.b) return invalid("a line source needs two different ends");
  if (s.kind == ShapeKind::Rectangle || s.kind == ShapeKind::Box) {
    int flat = 0;
    // Sorts the corners coordinate by coordinate and notes where they coincide. Corners (4,0,2)
    // and (0,3,2) become (0,0,2) and (4,3,2), with flat = 1 and axis = 2, so a rectangle's normal
    // comes from its corners and replaces the axis passed in.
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
  // The fields a kind does not use are cleared, so that equal shapes compare equal.
  if (s.kind != ShapeKind::Line && s.kind != ShapeKind::Rectangle && s.kind != ShapeKind::Box) s.b = {};
  if (s.kind != ShapeKind::Disc && s.kind != ShapeKind::Cylinder && s.kind != ShapeKind::Sphere)
    s.radius = 0.0;
  if (s.kind != ShapeKind::Cylinder) s.height = 0.0;
  if (s.kind != ShapeKind::Disc && s.kind != ShapeKind::Cylinder && s.kind != ShapeKind::Rectangle)
    s.axis = 2;
  return s;
}

// Also the number of unit parameters SourceMap::point reads for the kind, from which
// calculate_slab picks its integration rule.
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

// The differences are used without an absolute value, so a rectangle or box must have the sorted
// corners make_shape leaves. A point counts as 1, which makes strength times measure the plain
// strength.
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
      // A line keeps its ends in the order given, so the lower z may be at either one.
      return {std::fmin(s.a[2], s.b[2]), std::fmax(s.a[2], s.b[2])};
    case ShapeKind::Disc:
      // With its normal along x or y a disc stands upright and reaches a radius up and down:
      // centre z = 5 and radius 2 give 3 to 7.
      return s.axis == 2 ? std::array{s.a[2], s.a[2]} : std::array{s.a[2] - s.radius, s.a[2] + s.radius};
    case ShapeKind::Cylinder:
      return s.axis == 2 ? std::array{s.a[2], s.a[2] + s.height}
                         : std::array{s.a[2] - s.radius, s.a[2] + s.radius};
    case ShapeKind::Sphere:
      return {s.a[2] - s.radius, s.a[2] + s.radius};
  }
  return {0.0, 0.0};
}

// Adding the same dz to both points keeps a rectangle that is flat in z exactly flat.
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
      // A point has no size to scale a tolerance by, so only exact coincidence counts.
      if (r == Vec3{0, 0, 0}) return on;
      return std::nullopt;
    case ShapeKind::Line: {
      const Vec3 d{s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
      const double t = line_fraction(s, p);
      // The vector from the line's nearest point to p. Its length is compared with the line's own,
      // so a 100 cm line has a tolerance of 1e-10 cm.
      const Vec3 q{r[0] - t * d[0], r[1] - t * d[1], r[2] - t * d[2]};
      if (norm(q) <= 1e-12 * norm(d)) return on;
      return std::nullopt;
    }
    case ShapeKind::Disc: {
      // Closer than 1e-12 of the source's size counts as on it, as for a line.
      const double u = r[next(s.axis, 1)], v = r[next(s.axis, 2)];
      // The tolerance applies across the plane only; within the plane the rim itself counts as on
      // the source.
      if (std::fabs(r[s.axis]) <= 1e-12 * s.radius && std::hypot(u, v) <= s.radius) return on;
      return std::nullopt;
    }
    case ShapeKind::Rectangle: {
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      const double size = std::fmax(s.b[i] - s.a[i], s.b[j] - s.a[j]);
      if (std::fabs(p[s.axis] - s.a[s.axis]) <= 1e-12 * size && p[i] >= s.a[i] && p[i] <= s.b[i] &&
          p[j] >= s.a[j] && p[j] <= s.b[j])
        return on;
      return std::nullopt;
    }
    case ShapeKind::Cylinder: {
      const double h = r[s.axis];
      // Strict comparisons leave the caps and the curved side allowed, as the map can handle a
      // dose point there.
      if (h > 0 && h < s.height && std::hypot(r[next(s.axis, 1)], r[next(s.axis, 2)]) < s.radius)
        return inside;
      return std::nullopt;
    }
    case ShapeKind::Box:
      // One coordinate on or beyond a face is enough to put the point outside or on the surface.
      for (int k = 0; k < 3; ++k)
        if (!(p[k] > s.a[k] && p[k] < s.b[k])) return std::nullopt;
      return inside;
    case ShapeKind::Sphere:
      if (norm(r) < s.radius) return inside;
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// x = d sinh(s a), a = asinh(X / d): s in [0, 1] to x in [0, X], and dx/ds.
struct Graded {
  double x, dx;
};
Graded graded(double s, double extent, double d) {
  // At zero distance the asinh grading would divide by zero, so the map falls back to a linear
  // one.
  if (!(d > 0)) return {s * extent, extent};
  // Crowds the parameters near x = 0. With extent 10 and d = 0.1, a is about 5.3 and s = 0.5 gives
  // x of about 0.70, so half the parameter range covers the first 7% of the length. A zero extent
  // gives x = 0 and dx = 0, so an empty piece adds nothing.
  const double a = std::asinh(extent / d);
  return {d * std::sinh(s * a), d * a * std::cosh(s * a)};
}
}  // namespace

// Expects a shape from make_shape and a dose point that dose_point_problem accepts. What q_, e1_
// and extent_ hold differs by kind, and point() must read them the same way.
SourceMap::SourceMap(const Shape& s, const Vec3& dose_point) : s_(s) {
  const Vec3& p = dose_point;
  switch (s.kind) {
    case ShapeKind::Line: {
      const Vec3 dir{s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
      const double l = norm(dir);
      const double t = line_fraction(s, p);
      for (int k = 0; k < 3; ++k) {
        q_[k] = s.a[k] + t * dir[k];
        e1_[k] = dir[k] / l;
      }
      extent_ = {t * l, (1.0 - t) * l, 0.0, 0.0};  // towards a, towards b
      pieces_ = 2;
      break;
    }
    case ShapeKind::Disc: {
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      double u = p[i] - s.a[i], v = p[j] - s.a[j];
      const double rho = std::hypot(u, v);
      // A projection outside the disc is pulled back to the rim along its radius: with radius 2,
      // (3,4) has rho = 5 and becomes (1.2,1.6).
      if (rho > s.radius) u *= s.radius / rho, v *= s.radius / rho;
      q_ = s.a;
      q_[i] += u;
      q_[j] += v;
      break;
    }
    case ShapeKind::Rectangle: {
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      q_ = s.a;
      q_[i] = std::clamp(p[i], s.a[i], s.b[i]);
      q_[j] = std::clamp(p[j], s.a[j], s.b[j]);
      // Ordered low i, high i, low j, high j; point() picks from the first pair with k % 2 and
      // from the second with k / 2.
      extent_ = {q_[i] - s.a[i], s.b[i] - q_[i], q_[j] - s.a[j], s.b[j] - q_[j]};
      pieces_ = 4;
      break;
    }
    case ShapeKind::Box:  // eight boxes meeting at q
      for (int k = 0; k < 3; ++k) q_[k] = std::clamp(p[k], s.a[k], s.b[k]);
      pieces_ = 8;
      break;
    case ShapeKind::Cylinder: {  // (height, radius) split at q's, azimuth starting at q's
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      const double x = p[i] - s.a[i], y = p[j] - s.a[j];
      // Here q_ holds height, radius and azimuth relative to the base centre, not x, y and z. On
      // the axis atan2(0, 0) gives 0, so the azimuth stays defined.
      q_ = {std::clamp(p[s.axis] - s.a[s.axis], 0.0, s.height), std::fmin(std::hypot(x, y), s.radius),
            std::atan2(y, x)};
      pieces_ = 4;
      break;
    }
    case ShapeKind::Sphere: {
      Vec3 n{p[0] - s.a[0], p[1] - s.a[1], p[2] - s.a[2]};
      const double l = norm(n);
      // Here q_ becomes the unit direction from the centre to the dose point. The division needs a
      // dose point away from the centre, which holds because points inside the sphere are refused.
      for (double& c : n) c /= l;
      q_ = n;
      complete(n, e1_, e2_);
      break;
    }
    default:
      q_ = s.a;
      break;
  }
  // Only these kinds use the graded map. For a cylinder or sphere q_ is not a position, so a
  // distance taken from it would mean nothing.
  if (s.kind == ShapeKind::Line || s.kind == ShapeKind::Disc || s.kind == ShapeKind::Rectangle)
    d_ = std::hypot(p[0] - q_[0], p[1] - q_[1], p[2] - q_[2]);
}

SourcePoint SourceMap::point(size_t k, const double* u) const {
  const Shape& s = s_;
  switch (s.kind) {
    case ShapeKind::Point:
      return {s.a, 1.0};
    case ShapeKind::Line: {
      // Piece 0 runs from q towards a and piece 1 towards b. As e1_ has unit length, g.dx alone is
      // the Jacobian.
      const Graded g = graded(u[0], extent_[k], d_);
      const double sign = k == 0 ? -1.0 : 1.0;
      return {{q_[0] + sign * g.x * e1_[0], q_[1] + sign * g.x * e1_[1], q_[2] + sign * g.x * e1_[2]}, g.dx};
    }
    case ShapeKind::Disc: {
      // Polar about q: the edge along azimuth φ lies at the larger root of |q − c + ρ e| = R.
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      const double phi = 2.0 * PI * u[0], ci = std::cos(phi), cj = std::sin(phi);
      const double x = q_[i] - s.a[i], y = q_[j] - s.a[j];
      // Half the linear coefficient and the constant of ρ² + 2bρ + c = 0. With R = 2 and q one
      // unit from the centre, c = -3; the edge is 1 away going outwards (b = 1) and 3 away going
      // back across the centre (b = -1).
      const double b = x * ci + y * cj, c = x * x + y * y - s.radius * s.radius;
      // Both fmax calls absorb rounding when q sits on the rim, where the root or the distance
      // could come out slightly negative.
      const double edge = std::fmax(0.0, -b + std::sqrt(std::fmax(0.0, b * b - c)));
      const Graded g = graded(u[1], edge, d_);
      Vec3 q = q_;
      q[i] += g.x * ci;
      q[j] += g.x * cj;
      // The factor g.x is the polar area element. It vanishes at q and so tames the kernel's peak
      // there.
      return {q, 2.0 * PI * g.x * g.dx};
    }
    case ShapeKind::Rectangle: {
      const int i = next(s.axis, 1), j = next(s.axis, 2);
      // Piece 2, for example, has k % 2 = 0 and k / 2 = 1: it takes the low side in i and the high
      // side in j.
      const Graded gi = graded(u[0], extent_[k % 2], d_), gj = graded(u[1], extent_[2 + k / 2], d_);
      Vec3 q = q_;
      q[i] += (k % 2 ? 1.0 : -1.0) * gi.x;
      q[j] += (k / 2 ? 1.0 : -1.0) * gj.x;
      return {q, gi.dx * gj.dx};
    }
    case ShapeKind::Cylinder: {
      // Piece k: bit 0 the height above (else below) q's, bit 1 the radius beyond (else inside) q's.
      const double hq = q_[0], rq = q_[1];
      const double dh = k & 1 ? s.height - hq : hq, dr = k & 2 ? s.radius - rq : rq;
      // Parameters are height, azimuth and radius, with height and radius starting from q's
      // values. For height 10 and hq = 4, piece 1 runs from 4 up to 10 and piece 0 from 4 down to
      // 0.
      const double h = k & 1 ? hq + u[0] * dh : hq - u[0] * dh;
      const double rho = k & 2 ? rq + u[2] * dr : rq - u[2] * dr;
      const double phi = q_[2] + 2.0 * PI * u[1];
      Vec3 q = s.a;
      q[s.axis] += h;
      q[next(s.axis, 1)] += rho * std::cos(phi);
      q[next(s.axis, 2)] += rho * std::sin(phi);
      return {q, rho * dh * 2.0 * PI * dr};
    }
    case ShapeKind::Box: {
      // Piece k: bit i the side of q along axis i.
      Vec3 q;
      double jacobian = 1.0;
      for (int i = 0; i < 3; ++i) {
        // Shifts bind tighter than &, so this tests bit i of k. Piece 5 has bits 0 and 2 set: the
        // upper side in x and z, the lower in y. A side of zero length makes the Jacobian 0.
        const double extent = k >> i & 1 ? s.b[i] - q_[i] : q_[i] - s.a[i];
        q[i] = k >> i & 1 ? q_[i] + u[i] * extent : q_[i] - u[i] * extent;
        jacobian *= extent;
      }
      return {q, jacobian};
    }
    case ShapeKind::Sphere: {
      const Vec3& n = q_;
      const double phi = 2.0 * PI * u[0], mu = 2.0 * u[1] - 1.0, r = u[2] * s.radius;
      // The product form keeps its precision near the poles, where 1 - mu² would lose digits.
      const double sin_t = std::sqrt(std::fmax(0.0, (1.0 - mu) * (1.0 + mu)));
      const double c = r * sin_t * std::cos(phi), d = r * sin_t * std::sin(phi), h = r * mu;
      // The Jacobian multiplies r² by 2π for the azimuth, 2 for the cosine and the radius for r,
      // hence 4π times the radius.
      return {{s.a[0] + c * e1_[0] + d * e2_[0] + h * n[0], s.a[1] + c * e1_[1] + d * e2_[1] + h * n[1],
               s.a[2] + c * e1_[2] + d * e2_[2] + h * n[2]},
              r * r * 4.0 * PI * s.radius};
    }
  }
  return {s.a, 0.0};
}

// Needs a unit n. Choosing the least aligned axis keeps the cross product's length at 0.81 or
// more, so dividing by it is well conditioned. For n = (0,0,1) the axis is x, giving e1 = (0,1,0)
// and e2 = (-1,0,0). e2 needs no scaling, as n and e1 are perpendicular unit vectors.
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
  // A ray parallel to the planes is either between them all along or nowhere. Setting hi to minus
  // infinity empties the interval for good, since later clips only lower hi or raise lo.
  if (d == 0.0) {
    if (o < a || o > b) hi = -HUGE_VAL;
    return;
  }
  // For o = -2, d = 1 and planes at 0 and 3 this gives 2 and 5; a negative d yields them in
  // reverse, hence the swap.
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
  // No movement in these coordinates, as for a ray along a cylinder's axis: the start alone
  // decides, and a start on the surface counts as within.
  if (a == 0.0) {
    if (q > 0) hi = -HUGE_VAL;
    return;
  }
  const double disc = b * b - a * q;
  // A ray that only touches the surface counts as a miss.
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
  // Starting at 0 drops whatever lies behind the origin, which also gives an entry of 0 for a
  // start inside.
  double lo = 0.0, hi = HUGE_VAL;
  switch (s.kind) {
    case ShapeKind::Box:
      for (int k = 0; k < 3; ++k) clip(o[k], d[k], s.a[k], s.b[k], lo, hi);
      break;
    case ShapeKind::Cylinder:
      // The caps bound the ray along the axis and the round side across it; both only narrow the
      // interval, so their order does not matter.
      clip(o[s.axis], d[s.axis], s.a[s.axis], s.a[s.axis] + s.height, lo, hi);
      clip_round(o, d, s.a, s.radius, {next(s.axis, 1), next(s.axis, 2)}, lo, hi);
      break;
    case ShapeKind::Sphere:
      clip_round(o, d, s.a, s.radius, {0, 1, 2}, lo, hi);
      break;
    default:
      return std::nullopt;
  }
  // Covers a miss, a volume behind the origin and a mere touch. SourceKernel then takes the path
  // in the source's material as 0.
  if (!(hi > lo)) return std::nullopt;
  return Chord{lo, hi};
}

}  // namespace umbra::geometry

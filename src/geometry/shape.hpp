#pragma once
//! Source shapes for shields of parallel slabs: a point, a finite line, a disc, a rectangle, and
//! cylinder, box and sphere volumes (the volumes optionally of a material of their own, which
//! attenuates the particles on their way out). Coordinates in cm; the slabs are normal to z.

#include <array>
#include <optional>
#include <string>

#include "../error.hpp"
#include "../material.hpp"

namespace umbra::geometry {

using Vec3 = std::array<double, 3>;

enum class ShapeKind { Point, Line, Disc, Rectangle, Cylinder, Box, Sphere };

//! The name of a kind as the bindings spell it ("point", "line", ...).
const char* kind_name(ShapeKind kind);

//! A source shape. Which fields mean something depends on the kind:
//!   Point      a
//!   Line       a → b
//!   Disc       centre a, radius, normal along `axis`
//!   Rectangle  corners a and b, equal in exactly one coordinate (the rectangle's normal)
//!   Cylinder   centre of its base a, radius, height along +`axis`
//!   Box        corners a and b
//!   Sphere     centre a, radius
struct Shape {
  ShapeKind kind = ShapeKind::Point;
  Vec3 a{}, b{};
  double radius = 0.0, height = 0.0;
  int axis = 2;  //!< 0 x, 1 y, 2 z
  std::optional<Material> material;
};

//! A shape checked: finite coordinates, radius and height > 0 and finite, a line of non-zero
//! length, a rectangle flat in exactly one coordinate and a box in none (corners in either order
//! are sorted), axis 0–2, a material only on a volume. InvalidGeometry otherwise.
Result<Shape> make_shape(Shape shape);

//! 0 for a point, 1 a line, 2 a disc or rectangle, 3 a volume.
int dimension(const Shape& s);
//! Length (cm), area (cm²) or volume (cm³); 1 for a point.
double measure(const Shape& s);
//! The lowest and highest z the shape reaches.
std::array<double, 2> z_range(const Shape& s);
//! The shape moved by dz along z.
Shape shifted(Shape s, double dz);
//! Why a dose point cannot be evaluated for this source, or nothing: a dose point on a point, line,
//! disc or rectangle source, or inside a volume source (its surface is allowed).
std::optional<std::string> dose_point_problem(const Shape& s, const Vec3& p);

//! A source point and the Jacobian of the map to it (length, area or volume per unit parameter).
struct SourcePoint {
  Vec3 position;
  double jacobian;
};

//! The source as pieces, each mapped from the unit box [0, 1]^dimension() for the quadrature.
//! A line, disc or rectangle is mapped about its point q nearest to the dose point, at distance
//! d: the line and the rectangle split at q, the disc in polar coordinates about q, and each
//! distance x from q graded as x = d·sinh(s·asinh(X/d)) (X the extent), so that the kernel's
//! peak of width d about q (1/(d² + x²)) becomes smooth in s however close the dose point is.
//! A volume's singular point (a dose point on its surface) is put at a corner of every piece,
//! where no node of the cubature falls: a box splits into eight boxes meeting at q; a cylinder's
//! (height, azimuth, radius) split at q's height and radius, the azimuth starting at q's; a
//! sphere's (azimuth, cosine and radius about the direction to the dose point, q at the pole:
//! without slabs its integrand does not depend on the azimuth) is one piece. The map holds a reference to the
//! shape, which must outlive it.
class SourceMap {
 public:
  SourceMap(const Shape& s, const Vec3& dose_point);
  size_t pieces() const { return pieces_; }
  //! The point of piece k at the unit parameters u.
  SourcePoint point(size_t k, const double* u) const;

 private:
  const Shape& s_;
  size_t pieces_ = 1;
  Vec3 q_{};      // the source's point nearest to the dose point (the polar axis of a sphere)
  double d_ = 0;  // its distance to the dose point
  Vec3 e1_{}, e2_{};
  std::array<double, 4> extent_{};  // per piece (line: the two sides; rectangle: the four sides)
};

//! Whether the shape is a cylinder, box or sphere.
bool is_volume(const Shape& s);
//! Where the ray from `origin` along the unit direction `d` crosses a volume: distances
//! 0 <= t_in < t_out, or nothing when it misses (from a point inside, t_in is 0 and t_out the
//! distance to the surface).
struct Chord {
  double t_in, t_out;
};
std::optional<Chord> chord(const Shape& s, const Vec3& origin, const Vec3& d);
//! An orthonormal pair completing the unit vector n.
void complete(const Vec3& n, Vec3& e1, Vec3& e2);

}  // namespace umbra::geometry

//! Comparison by value of the immutable value classes (Material, Layer, Source, BuildupModel,
//! CalcResult): == and hash over a canonical byte form of the value.
//!
//! The rule for floats: values compare as numbers, except that NaN equals NaN (of any payload)
//! and -0.0 equals 0.0, so that a value equals its own pickle round trip and hash agrees with ==.
//! A Material's composition compares as a dict (key order does not matter).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "bindings.hpp"

namespace umbra::py {

namespace {

// The canonical bytes of a value: tags, texts (length-prefixed) and doubles (NaN and -0.0 folded).
class Canonical {
 public:
  Canonical& tag(char c) {
    bytes_ += c;
    return *this;
  }
  Canonical& text(std::string_view s) {
    number(static_cast<double>(s.size()));
    bytes_.append(s);
    return *this;
  }
  Canonical& number(double v) {
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    if (v == 0.0) v = 0.0;  // -0.0 folded into 0.0
    char raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    bytes_.append(raw, sizeof v);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

void put(Canonical& c, const Material& m) {
  auto pairs = m.composition();
  std::sort(pairs.begin(), pairs.end());
  c.tag('M').text(m.fraction()).number(m.density()).number(static_cast<double>(pairs.size()));
  for (const auto& [key, fraction] : pairs) c.text(key).number(fraction);
}

void put(Canonical& c, const types::Layer& l) {
  c.tag('L').number(l.thickness);
  if (l.material)
    put(c, *l.material);
  else
    c.tag('V');
}

void put(Canonical& c, const Source& s) {
  c.tag('S').text(particle_name(s.particle));
  if (const auto* m = std::get_if<Mono>(&s.energy)) {
    c.tag('1').number(m->energy);
    return;
  }
  const auto& lines = std::get<Spectrum>(s.energy).lines;
  c.tag('n').number(static_cast<double>(lines.size()));
  for (const auto& [e, w] : lines) c.number(e).number(w);
}

void put(Canonical& c, const BuildupModel& b) {
  c.tag('B').number(static_cast<double>(b.model.index()));
  std::visit(
      [&c](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, buildup::Linear>) {
          c.number(m.a);
        } else if constexpr (std::is_same_v<M, buildup::Polynomial>) {
          c.number(static_cast<double>(m.coeffs.size()));
          for (double v : m.coeffs) c.number(v);
        } else if constexpr (std::is_same_v<M, buildup::Taylor>) {
          c.number(m.a).number(m.alpha1).number(m.alpha2);
        } else if constexpr (std::is_same_v<M, buildup::Constant>) {
          c.number(m.value);
        } else if constexpr (std::is_same_v<M, buildup::Transport>) {
          c.number(m.directions).number(m.cell_depth).tag(m.fluorescence ? 'f' : '-');
        } else if constexpr (std::is_same_v<M, buildup::GeometricProgression>) {
          c.tag(m.per_layer ? 'p' : 's').text(gp::response_name(m.response));
          c.number(static_cast<double>(m.sets.size()));
          for (const auto& set : m.sets) {
            if (set)
              c.text(set->medium);
            else
              c.tag('-');
          }
        }
      },
      b.model);
}

void put(Canonical& c, const CalcResult& r) {
  c.tag('R');
  if (r.dose)
    c.tag('d').number(*r.dose);
  else
    c.tag('-');
  c.number(r.flux).number(r.optical_thickness).number(r.transmission_fraction).number(r.buildup_factor);
  c.number(r.total_distance_cm).number(r.source_strength);
}

void put(Canonical& c, const geometry::Shape& s) {
  c.tag('G').number(static_cast<double>(s.kind)).number(static_cast<double>(s.axis));
  for (double v : s.a) c.number(v);
  for (double v : s.b) c.number(v);
  c.number(s.radius).number(s.height);
  if (s.material)
    put(c, *s.material);
  else
    c.tag('V');
}

template <class T>
std::string canonical(PyObject* o) {
  Canonical c;
  put(c, unbox<T>(o));
  return c.bytes();
}

}  // namespace

template <class T>
PyObject* value_richcompare(PyObject* a, PyObject* b, int op) {
  return guarded([&]() -> PyObject* {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = canonical<T>(a) == canonical<T>(b);
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
  });
}

template <class T>
Py_hash_t value_hash(PyObject* o) {
  try {
    auto h = static_cast<Py_hash_t>(std::hash<std::string>{}(canonical<T>(o)));
    return h == -1 ? -2 : h;  // -1 is the error return
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
}

template PyObject* value_richcompare<Material>(PyObject*, PyObject*, int);
template PyObject* value_richcompare<types::Layer>(PyObject*, PyObject*, int);
template PyObject* value_richcompare<Source>(PyObject*, PyObject*, int);
template PyObject* value_richcompare<BuildupModel>(PyObject*, PyObject*, int);
template PyObject* value_richcompare<CalcResult>(PyObject*, PyObject*, int);
template PyObject* value_richcompare<geometry::Shape>(PyObject*, PyObject*, int);
template Py_hash_t value_hash<geometry::Shape>(PyObject*);
template Py_hash_t value_hash<Material>(PyObject*);
template Py_hash_t value_hash<types::Layer>(PyObject*);
template Py_hash_t value_hash<Source>(PyObject*);
template Py_hash_t value_hash<BuildupModel>(PyObject*);
template Py_hash_t value_hash<CalcResult>(PyObject*);

}  // namespace umbra::py

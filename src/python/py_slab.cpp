//! Slab shields: the Python class SourceShape, the result class SlabResult and the function
//! calculate_slab_dose.

#include <cmath>

#include "../format.hpp"
#include "bindings.hpp"

namespace umbra::py {

using geometry::Shape;
using geometry::ShapeKind;
using geometry::Vec3;

bool vec3_argument(PyObject* o, const char* argname, Vec3& out) {
  std::vector<double> v;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence of 3 floats (x, y, z), not '%.200s'",
                 argname, type_name(o));
    return false;
  }
  if (!float_vector(o, argname, v)) return false;
  if (v.size() != 3) {
    PyErr_Format(PyExc_ValueError, "argument '%s' must have 3 coordinates (x, y, z), not %zu", argname,
                 v.size());
    return false;
  }
  out = {v[0], v[1], v[2]};
  return true;
}

namespace {

PyTypeObject* shape_slot = nullptr;
PyTypeObject* slab_result_slot = nullptr;

PyObject* wrap_shape(Result<Shape>&& s) {
  if (!s) return raise(s.error());
  return box_new(shape_type(), std::move(*s));
}

bool axis_argument(PyObject* o, int& out) {
  std::string_view text;
  if (!to_utf8(o, "axis", text)) return false;
  if (text == "x" || text == "y" || text == "z") {
    out = text[0] - 'x';
    return true;
  }
  set_error(PyExc_ValueError, "invalid axis " + quoted(text) + ": must be \"x\", \"y\" or \"z\"");
  return false;
}

// One factory per kind: its parameters, required first, parsed into a Shape.
PyObject* shape_point(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    static const Params params("point", {"position"}, 1);
    Shape s{ShapeKind::Point};
    if (!params(args, nargs, kwnames, argv) || !vec3_argument(argv[0], "position", s.a)) return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

PyObject* shape_line(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("line", {"start", "end"}, 2);
    Shape s{ShapeKind::Line};
    if (!params(args, nargs, kwnames, argv) || !vec3_argument(argv[0], "start", s.a) ||
        !vec3_argument(argv[1], "end", s.b))
      return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

PyObject* shape_disc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {nullptr, nullptr, nullptr};
    static const Params params("disc", {"centre", "radius", "axis"}, 2);
    Shape s{ShapeKind::Disc};
    if (!params(args, nargs, kwnames, argv) || !vec3_argument(argv[0], "centre", s.a) ||
        !to_double(argv[1], "radius", s.radius) || (argv[2] && !axis_argument(argv[2], s.axis)))
      return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

PyObject* shape_rectangle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("rectangle", {"lower", "upper"}, 2);
    Shape s{ShapeKind::Rectangle};
    if (!params(args, nargs, kwnames, argv) || !vec3_argument(argv[0], "lower", s.a) ||
        !vec3_argument(argv[1], "upper", s.b))
      return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

PyObject* shape_cylinder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[5] = {nullptr, nullptr, nullptr, nullptr, Py_None};
    static const Params params("cylinder", {"base", "radius", "height", "axis", "material"}, 3);
    Shape s{ShapeKind::Cylinder};
    if (!params(args, nargs, kwnames, argv) || !vec3_argument(argv[0], "base", s.a) ||
        !to_double(argv[1], "radius", s.radius) || !to_double(argv[2], "height", s.height) ||
        (argv[3] && !axis_argument(argv[3], s.axis)) || !optional_material(argv[4], s.material))
      return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

PyObject* shape_box(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {nullptr, nullptr, Py_None};
    static const Params params("box", {"lower", "upper", "material"}, 2);
    Shape s{ShapeKind::Box};
    if (!params(args, nargs, kwnames, argv) || !vec3_argument(argv[0], "lower", s.a) ||
        !vec3_argument(argv[1], "upper", s.b) || !optional_material(argv[2], s.material))
      return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

PyObject* shape_sphere(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {nullptr, nullptr, Py_None};
    static const Params params("sphere", {"centre", "radius", "material"}, 2);
    Shape s{ShapeKind::Sphere};
    if (!params(args, nargs, kwnames, argv) || !vec3_argument(argv[0], "centre", s.a) ||
        !to_double(argv[1], "radius", s.radius) || !optional_material(argv[2], s.material))
      return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

std::string vec_text(const Vec3& v) {
  return "(" + display(v[0]) + ", " + display(v[1]) + ", " + display(v[2]) + ")";
}

PyObject* shape_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Shape& s = unbox<Shape>(self);
    const std::string axis = std::string(", axis=\"") + static_cast<char>('x' + s.axis) + "\"";
    std::string text = std::string("SourceShape.") + geometry::kind_name(s.kind) + "(" + vec_text(s.a);
    switch (s.kind) {
      case ShapeKind::Point:
        break;
      case ShapeKind::Line:
      case ShapeKind::Rectangle:
      case ShapeKind::Box:
        text += ", " + vec_text(s.b);
        break;
      case ShapeKind::Disc:
        text += ", " + display(s.radius) + axis;
        break;
      case ShapeKind::Cylinder:
        text += ", " + display(s.radius) + ", " + display(s.height) + axis;
        break;
      case ShapeKind::Sphere:
        text += ", " + display(s.radius);
        break;
    }
    if (s.material) text += ", material=...";
    return new_str(text + ")");
  });
}

PyObject* shape_kind(PyObject* self, void*) {
  return PyUnicode_FromString(geometry::kind_name(unbox<Shape>(self).kind));
}
PyObject* shape_measure(PyObject* self, void*) {
  return PyFloat_FromDouble(geometry::measure(unbox<Shape>(self)));
}
PyObject* shape_material(PyObject* self, void*) {
  const Shape& s = unbox<Shape>(self);
  if (!s.material) Py_RETURN_NONE;
  return guarded([&] { return wrap_material(*s.material); });
}

PyObject* shape_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Shape& s = unbox<Shape>(self);
    Ref material = s.material ? Ref::steal(wrap_material(*s.material)) : Ref::borrow(Py_None);
    if (!material) return nullptr;
    return reduce_state(
        self, Py_BuildValue("(s(ddd)(ddd)ddiO)", geometry::kind_name(s.kind), s.a[0], s.a[1], s.a[2], s.b[0],
                            s.b[1], s.b[2], s.radius, s.height, s.axis, material.get()));
  });
}

PyObject* shape_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = shape_type();
    PyObject* f[7] = {};
    if (!type || !state_fields(type, args, 7, f)) return nullptr;
    std::string_view kind;
    Shape s;
    if (!to_utf8(f[0], "kind", kind)) return nullptr;
    bool known = false;
    for (ShapeKind k : {ShapeKind::Point, ShapeKind::Line, ShapeKind::Disc, ShapeKind::Rectangle,
                        ShapeKind::Cylinder, ShapeKind::Box, ShapeKind::Sphere})
      if (kind == geometry::kind_name(k)) {
        s.kind = k;
        known = true;
      }
    if (!known) return malformed_state(type, "unknown kind");
    long axis = PyLong_Check(f[5]) ? PyLong_AsLong(f[5]) : -1;
    if (axis < 0 || axis > 2) {
      PyErr_Clear();
      return malformed_state(type, "axis");
    }
    s.axis = static_cast<int>(axis);
    if (!vec3_argument(f[1], "a", s.a) || !vec3_argument(f[2], "b", s.b) ||
        !to_double(f[3], "radius", s.radius) || !to_double(f[4], "height", s.height) ||
        !optional_material(f[6], s.material))
      return nullptr;
    return wrap_shape(geometry::make_shape(std::move(s)));
  });
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef shape_methods[] = {
    {"point", cfunc(shape_point), kStatic,
     "point(position)\n--\n\nAn isotropic point source at `position` (x, y, z) cm; strength in particles."},
    {"line", cfunc(shape_line), kStatic,
     "line(start, end)\n--\n\nA finite line source from `start` to `end` (x, y, z) cm; strength per cm."},
    {"disc", cfunc(shape_disc), kStatic,
     "disc(centre, radius, axis='z')\n--\n\nA disc source of `radius` cm about `centre`, normal to `axis` "
     "(\"x\", \"y\" or \"z\"); strength per cm\u00b2."},
    {"rectangle", cfunc(shape_rectangle), kStatic,
     "rectangle(lower, upper)\n--\n\nAn axis-aligned rectangle source between two corners that are equal in "
     "exactly one coordinate (its normal); strength per cm\u00b2."},
    {"cylinder", cfunc(shape_cylinder), kStatic,
     "cylinder(base, radius, height, axis='z', material=None)\n--\n\nA cylinder volume source: `base` the "
     "centre "
     "of its lower end, `height` along +`axis`; strength per cm\u00b3. With a material, the source's own "
     "material attenuates (and builds up) every ray on its way out."},
    {"box", cfunc(shape_box), kStatic,
     "box(lower, upper, material=None)\n--\n\nAn axis-aligned box volume source between two corners; "
     "strength "
     "per cm\u00b3; the material as for cylinder."},
    {"sphere", cfunc(shape_sphere), kStatic,
     "sphere(centre, radius, material=None)\n--\n\nA sphere volume source; strength per cm\u00b3; the "
     "material "
     "as for cylinder."},
    UMBRA_PICKLE_METHODS(shape_reduce, shape_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef shape_getset[] = {
    {"kind", shape_kind, nullptr,
     "\"point\", \"line\", \"disc\", \"rectangle\", \"cylinder\", \"box\" or \"sphere\".", nullptr},
    {"measure", shape_measure, nullptr,
     "The length (cm), area (cm\u00b2) or volume (cm\u00b3) the strength is per; 1.0 for a point.", nullptr},
    {"material", shape_material, nullptr, "The source's own material (None: no self-absorption).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot shape_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The shape and place of a source in front of (or behind) parallel slabs.\n\n"
                       "Made by the static methods point, line, disc, rectangle, cylinder, box and sphere. "
                       "Coordinates are in cm in the frame of the slabs: the first slab's front face is the "
                       "plane z = 0 and the slabs follow one another towards +z. A volume source emits "
                       "uniformly through its volume.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Shape>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<Shape>)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash<Shape>)},
    {Py_tp_repr, reinterpret_cast<void*>(shape_repr)},
    {Py_tp_getset, shape_getset},
    {Py_tp_methods, shape_methods},
    {0, nullptr},
};

PyType_Spec shape_spec = {"umbra_core.SourceShape", static_cast<int>(sizeof(Box<Shape>)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, shape_slots};

// ---- SlabResult

template <double SlabResult::* Field>
PyObject* slab_field(PyObject* self, void*) {
  return PyFloat_FromDouble(unbox<SlabResult>(self).*Field);
}
template <std::optional<double> SlabResult::* Field>
PyObject* slab_optional(PyObject* self, void*) {
  const auto& v = unbox<SlabResult>(self).*Field;
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}
PyObject* slab_relative_error(PyObject* self, void*) {
  return PyFloat_FromDouble(unbox<SlabResult>(self).relative_error());
}
PyObject* slab_evaluations(PyObject* self, void*) {
  return PyLong_FromSize_t(unbox<SlabResult>(self).evaluations);
}
PyObject* slab_converged(PyObject* self, void*) { return PyBool_FromLong(unbox<SlabResult>(self).converged); }

PyObject* slab_dose_rate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dose_rate_method(args, kwargs, unbox<SlabResult>(self).dose);
}

PyObject* optional_float(const std::optional<double>& v) {
  return v ? PyFloat_FromDouble(*v) : Py_NewRef(Py_None);
}

PyObject* slab_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& r = unbox<SlabResult>(self);
    Ref dose = Ref::steal(optional_float(r.dose)), udose = Ref::steal(optional_float(r.uncollided_dose));
    if (!dose || !udose) return nullptr;
    return reduce_state(
        self,
        Py_BuildValue("(dOdOddnOddd)", r.flux, dose.get(), r.uncollided_flux, udose.get(), r.buildup_factor,
                      r.error, static_cast<Py_ssize_t>(r.evaluations), r.converged ? Py_True : Py_False,
                      r.strength, r.emission, r.buildup_extrapolated_mfp));
  });
}

bool optional_field(PyObject* o, const char* name, std::optional<double>& out) {
  if (o == Py_None) return true;
  double v = 0;
  if (!to_double(o, name, v)) return false;
  out = v;
  return true;
}

PyObject* slab_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = slab_result_type();
    PyObject* f[11] = {};
    if (!type || !state_fields(type, args, 11, f)) return nullptr;
    SlabResult r;
    Py_ssize_t evaluations = PyLong_Check(f[6]) ? PyLong_AsSsize_t(f[6]) : -1;
    if (evaluations < 0 || !PyBool_Check(f[7])) {
      PyErr_Clear();
      return malformed_state(type, "evaluations, converged");
    }
    r.evaluations = static_cast<size_t>(evaluations);
    r.converged = f[7] == Py_True;
    if (!to_double(f[0], "flux", r.flux) || !optional_field(f[1], "dose", r.dose) ||
        !to_double(f[2], "uncollided_flux", r.uncollided_flux) ||
        !optional_field(f[3], "uncollided_dose", r.uncollided_dose) ||
        !to_double(f[4], "buildup_factor", r.buildup_factor) || !to_double(f[5], "error", r.error) ||
        !to_double(f[8], "strength", r.strength) || !to_double(f[9], "emission", r.emission) ||
        !to_double(f[10], "buildup_extrapolated_mfp", r.buildup_extrapolated_mfp))
      return nullptr;
    return box_new(type, std::move(r));
  });
}

PyObject* slab_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& r = unbox<SlabResult>(self);
    std::string s = "SlabResult(flux=" + short_sci(r.flux);
    if (r.dose) s += ", dose=" + short_sci(*r.dose);
    s += ", buildup_factor=" + short_sci(r.buildup_factor) +
         ", relative_error=" + short_sci(r.relative_error()) + ")";
    return new_str(s);
  });
}

PyGetSetDef slab_getset[] = {
    {"flux", slab_field<&SlabResult::flux>, nullptr,
     "Flux at the dose point with build-up, cm\u207b\u00b2 per unit strength \u00d7 strength.", nullptr},
    {"dose", slab_optional<&SlabResult::dose>, nullptr,
     "Dose with build-up, Sv (None for a flux calculation).", nullptr},
    {"uncollided_flux", slab_field<&SlabResult::uncollided_flux>, nullptr, "Flux without build-up.", nullptr},
    {"uncollided_dose", slab_optional<&SlabResult::uncollided_dose>, nullptr, "Dose without build-up.",
     nullptr},
    {"buildup_factor", slab_field<&SlabResult::buildup_factor>, nullptr,
     "The dose (else flux) with build-up divided by the same without.", nullptr},
    {"error", slab_field<&SlabResult::error>, nullptr,
     "The quadrature's estimate of the absolute error of the dose (else flux).", nullptr},
    {"relative_error", slab_relative_error, nullptr, "error / dose (else / flux); 0.0 for a zero result.",
     nullptr},
    {"evaluations", slab_evaluations, nullptr, "Kernel evaluations the quadrature spent.", nullptr},
    {"converged", slab_converged, nullptr, "Whether the error estimate met the tolerance.", nullptr},
    {"strength", slab_field<&SlabResult::strength>, nullptr,
     "Source strength per cm, cm\u00b2 or cm\u00b3 of the shape (per particle for a point).", nullptr},
    {"emission", slab_field<&SlabResult::emission>, nullptr,
     "The whole source's emission: strength \u00d7 the shape's measure.", nullptr},
    {"buildup_extrapolated_mfp", slab_field<&SlabResult::buildup_extrapolated_mfp>, nullptr,
     "The deepest optical path at which a G-P build-up was read beyond its 40 mfp (0.0: none).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef slab_methods[] = {
    {"dose_rate", cfunc(slab_dose_rate), METH_VARARGS | METH_KEYWORDS,
     "dose_rate($self, unit='Sv/s')\n--\n\n"
     "The dose as a rate in `unit` (as CalcResult.dose_rate): `dose` is read as Sv/s, which it is for a "
     "strength in particles per second."},
    UMBRA_PICKLE_METHODS(slab_reduce, slab_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slab_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of a slab-shield calculation (calculate_slab_dose).")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SlabResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(slab_repr)},
    {Py_tp_getset, slab_getset},
    {Py_tp_methods, slab_methods},
    {0, nullptr},
};

PyType_Spec slab_spec = {"umbra_core.SlabResult", static_cast<int>(sizeof(Box<SlabResult>)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slab_slots};

// ---- The function

std::string slab_warning(const SlabResult& r, const SlabGeometry& g) {
  std::string out;
  if (!r.converged)
    out = "the quadrature stopped short of its tolerance " + display(g.tolerance) + " after " +
          std::to_string(r.evaluations) + " evaluations (max_evaluations " +
          std::to_string(g.max_evaluations) + "): estimated relative error " + short_sci(r.relative_error());
  constexpr double kWarnShare = 1e-3;
  std::string gp;
  if (r.buildup_extrapolated_mfp > 0 && (r.lines == 1 || r.extrapolated_share >= kWarnShare))
    gp = "optical paths up to " + display(r.buildup_extrapolated_mfp) +
         " mfp are beyond the 40 mfp of the G-P build-up fits, carrying " +
         fixed(100.0 * r.extrapolated_share, 1) + " % of the result";
  if (r.outside_share >= kWarnShare) {
    if (!gp.empty()) gp += "; ";
    gp += "lines carrying " + fixed(100.0 * r.outside_share, 1) +
          " % of the result lie outside the energies of the G-P build-up data (the factor of the nearest end "
          "is used)";
  }
  if (!gp.empty()) {
    if (!out.empty()) out += ". ";
    out += "Extrapolating: " + gp + ". Build-up factor may be inaccurate.";
  }
  if (!r.transport_converged) {
    if (!out.empty()) out += ". ";
    out += "Transport did not converge: estimated relative error " + short_sci(r.transport_residual) +
           ". Build-up factor may be inaccurate.";
  }
  return out;
}

}  // namespace

PyTypeObject* shape_type() { return lazy_type(shape_slot, &shape_spec); }
PyTypeObject* slab_result_type() { return lazy_type(slab_result_slot, &slab_spec); }

bool slab_geometry_arguments(PyObject* shape, PyObject* dose_point, PyObject* tolerance,
                             PyObject* max_evaluations, SlabGeometry& out) {
  PyTypeObject* type = shape_type();
  if (!type) return false;
  if (!PyObject_TypeCheck(shape, type)) {
    PyErr_Format(PyExc_TypeError, "argument 'shape' must be SourceShape, not '%.200s'", type_name(shape));
    return false;
  }
  out.shape = unbox<Shape>(shape);
  if (!dose_point) {
    PyErr_SetString(PyExc_TypeError, "a source shape needs a dose_point");
    return false;
  }
  if (!vec3_argument(dose_point, "dose_point", out.dose_point)) return false;
  if (tolerance && !to_double(tolerance, "tolerance", out.tolerance)) return false;
  if (max_evaluations) {
    Py_ssize_t n = 0;
    if (!index_argument(max_evaluations, "max_evaluations", n)) return false;
    if (n < 1) {
      PyErr_SetString(PyExc_ValueError, "max_evaluations must be at least 1");
      return false;
    }
    out.max_evaluations = static_cast<size_t>(n);
  }
  return true;
}

bool warn_sphere_buildup(PyObject* buildup) {
  if (!buildup || buildup == Py_None || buildup_model_of(buildup)) return true;
  return PyErr_WarnEx(
             PyExc_UserWarning,
             "a build-up record or fit made on spheres is applied along every ray of the slab shield: "
             "an approximation",
             1) == 0;
}

namespace {

PyObject* calculate_slab_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[9] = {nullptr, nullptr, nullptr, nullptr, nullptr, Py_None, nullptr, nullptr, nullptr};
    static const Params params("calculate_slab_dose",
                               {"slabs", "shape", "source", "dose_point", "geometry", "buildup", "strength",
                                "tolerance", "max_evaluations"},
                               5);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    std::vector<types::Layer> slabs;
    if (!convert_layers(argv[0], "slabs", slabs)) return nullptr;
    SlabGeometry geo;
    if (!slab_geometry_arguments(argv[1], argv[3], argv[7], argv[8], geo)) return nullptr;
    const Source* source = source_argument(argv[2]);
    if (!source) return nullptr;
    std::optional<std::string_view> response;
    if (argv[4] != Py_None) {
      std::string_view g;
      if (!geometry_text(argv[4], g) || !validate_dose_geometry(g)) return nullptr;
      response = g;
    }
    double strength = 1.0;
    if (argv[6] && !to_double(argv[6], "strength", strength)) return nullptr;
    QuantityKey key{response ? QuantityKind::Dose : QuantityKind::Flux, response.value_or(""),
                    particle_name(source->particle)};
    BuildupModel model;
    if (!resolve_buildup_py(argv[5], key, model) || (response && !check_response_buildup(model, *response)) ||
        !warn_sphere_buildup(argv[5]))
      return nullptr;
    std::string geometry_name(response.value_or(""));  // the str may go while the lock is released
    auto r = without_gil_interruptible([&](const StopCheck& stop) {
      return calculate_slab(slabs, geo, *source,
                            response ? std::optional<std::string_view>(geometry_name) : std::nullopt, model,
                            strength, stop);
    });
    if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
    if (!r) return raise(r.error());
    if (std::string msg = slab_warning(*r, geo); !msg.empty())
      if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) return nullptr;
    return box_new(slab_result_type(), std::move(*r));
  });
}

}  // namespace

PyMethodDef f_slab = {
    "calculate_slab_dose", cfunc(calculate_slab_py), METH_FASTCALL | METH_KEYWORDS,
    "calculate_slab_dose(slabs, shape, source, dose_point, geometry, buildup=None, strength=1.0, "
    "tolerance=0.001, max_evaluations=1000000)\n--\n\n"
    "Flux and dose at a point behind (or beside) parallel slabs, from a source of any shape.\n\n"
    "The slabs are stacked along +z from z = 0 in the order given; the source (a SourceShape) and the dose "
    "point are anywhere in that frame, the source outside every slab that has a material. Each ray from a "
    "source point to the dose point crosses the slabs obliquely (and, from a volume with a material, the "
    "rest "
    "of the volume first); along it the point kernel is that of calculate_dose for a point source in "
    "spherical layers of the ray's path lengths: the same attenuation, dose coefficients and build-up (a G-P "
    "model with one medium per layer reads them along the ray by the multilayer rule: the source's material "
    "first when it has one, then one per slab, None for a void slab). Build-up records and fits, made on "
    "spheres, apply along rays only as an approximation, and warn. The kernel is integrated over the source "
    "by adaptive Gauss-Kronrod quadrature to the relative `tolerance`, with an error estimate; a run that "
    "reaches max_evaluations first warns.\n\n"
    "Args:\n    slabs: list of Layer, nearest z = 0 first (a void Layer is a gap)\n"
    "    shape: a SourceShape\n    source: a Source (its energies and particle)\n"
    "    dose_point: (x, y, z) in cm; not on a point, line, disc or rectangle source, nor inside a volume\n"
    "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", \"ISO\", \"air_kerma\", \"H*(10)\", or None "
    "for the flux only\n"
    "    buildup: None, or a BuildupModel, BuildupResult, or InterpolationResult; "
    "BuildupModel.transport() gives each ray the factor of the sphere made of what it crosses\n"
    "    strength: particles per cm, cm\u00b2 or cm\u00b3 of the shape (per particle for a point); the "
    "results "
    "are proportional to it\n"
    "    tolerance: relative tolerance of the quadrature (1e-10 to 0.5)\n"
    "    max_evaluations: the cap on kernel evaluations\n\n"
    "Returns:\n    SlabResult"};

}  // namespace umbra::py

//! The Python class BuildupModel.

#include <cmath>

#include "../buildup_gp.hpp"
#include "../format.hpp"
#include "bindings.hpp"

namespace umbra::py {

namespace {

PyTypeObject* buildup_model_slot = nullptr;

PyObject* new_model(BuildupModel&& m) {
  PyTypeObject* type = buildup_model_type();
  return type ? box_new(type, std::move(m)) : nullptr;
}

PyObject* model_none(PyObject*, PyObject*) {
  return guarded([] { return new_model(BuildupModel{buildup::None{}}); });
}

PyObject* model_linear(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    double a = 0;
    static const Params params("linear", {"a"}, 1);
    if (!params(args, kwargs, argv) || !to_double(argv[0], "a", a)) return nullptr;
    return new_model(BuildupModel{buildup::Linear{a}});
  });
}

PyObject* model_polynomial(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    static const Params params("polynomial", {"coeffs"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    if (PyUnicode_Check(argv[0]) || !PySequence_Check(argv[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'coeffs' must be a sequence of float, not '%.200s'",
                   type_name(argv[0]));
      return nullptr;
    }
    Ref items = snapshot(argv[0]);
    if (!items) return nullptr;
    std::vector<double> coeffs(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
    for (size_t i = 0; i < coeffs.size(); ++i)
      if (!to_double(PyTuple_GET_ITEM(items.get(), i), "coeffs", coeffs[i])) return nullptr;
    return new_model(BuildupModel{buildup::Polynomial{std::move(coeffs)}});
  });
}

PyObject* model_taylor(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {};
    double a = 0, a1 = 0, a2 = 0;
    static const Params params("taylor", {"a", "alpha1", "alpha2"}, 3);
    if (!params(args, kwargs, argv) || !to_double(argv[0], "a", a) || !to_double(argv[1], "alpha1", a1) ||
        !to_double(argv[2], "alpha2", a2))
      return nullptr;
    return new_model(BuildupModel{buildup::Taylor{a, a1, a2}});
  });
}

PyObject* model_constant(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    double v = 0;
    static const Params params("constant", {"value"}, 1);
    if (!params(args, kwargs, argv) || !to_double(argv[0], "value", v)) return nullptr;
    return new_model(BuildupModel{buildup::Constant{v}});
  });
}

// A G-P medium name: one of the compiled-in media (ValueError otherwise).
bool gp_medium(PyObject* o, gp::Response response, std::optional<gp::Set>& out) {
  std::string_view name;
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument 'medium' must be str or a sequence of str or None, not '%.200s'",
                 type_name(o));
    return false;
  }
  if (!to_utf8(o, "medium", name)) return false;
  out = gp::find_set(name, response);
  if (out) return true;
  std::string msg = "invalid medium " + quoted(name) + ": must be one of " + bracketed_list(gp::media());
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return false;
}

PyObject* model_gp(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {nullptr, nullptr};
    static const Params params("gp", {"medium", "response"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    gp::Model m;
    if (argv[1]) {
      std::string_view name;
      if (!to_utf8(argv[1], "response", name)) return nullptr;
      auto r = gp::parse_response(name);
      if (!r) {
        std::string msg =
            "invalid response " + quoted(name) + ": must be one of " + bracketed_list(gp::responses());
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return nullptr;
      }
      m.response = *r;
    }
    if (PyUnicode_Check(argv[0]) || !PySequence_Check(argv[0])) {
      m.sets.emplace_back();
      if (!gp_medium(argv[0], m.response, m.sets.back())) return nullptr;
      return new_model(BuildupModel{std::move(m)});
    }
    Ref items =
        Ref::steal(PySequence_Fast(argv[0], "argument 'medium' must be str or a sequence of str or None"));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    if (n == 0) {
      PyErr_SetString(PyExc_ValueError,
                      "argument 'medium' must name one medium per layer, not an empty list");
      return nullptr;
    }
    m.per_layer = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      m.sets.emplace_back();
      if (item != Py_None && !gp_medium(item, m.response, m.sets.back())) return nullptr;
    }
    return new_model(BuildupModel{std::move(m)});
  });
}

PyObject* model_transport(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {};
    static const Params params("transport", {"directions", "cell_depth", "fluorescence"}, 0);
    if (!params(args, kwargs, argv)) return nullptr;
    buildup::Transport t;
    if (argv[0]) {
      Py_ssize_t n = 0;
      if (!index_argument(argv[0], "directions", n)) return nullptr;
      if (n < 2 || n > 64 || n % 2) {
        PyErr_SetString(PyExc_ValueError, "directions must be an even number from 2 to 64");
        return nullptr;
      }
      t.directions = static_cast<int>(n);
    }
    if (argv[1]) {
      if (!to_double(argv[1], "cell_depth", t.cell_depth)) return nullptr;
      if (!(t.cell_depth >= 1e-3 && t.cell_depth <= 10.0)) {
        PyErr_SetString(PyExc_ValueError, "cell_depth must be from 0.001 to 10 mean free paths");
        return nullptr;
      }
    }
    if (argv[2]) {
      if (!PyBool_Check(argv[2])) {
        PyErr_Format(PyExc_TypeError, "argument 'fluorescence' must be bool, not '%.200s'",
                     type_name(argv[2]));
        return nullptr;
      }
      t.fluorescence = argv[2] == Py_True;
    }
    return new_model(BuildupModel{t});
  });
}

struct ModelRepr {
  std::string operator()(const buildup::None&) const { return "BuildupModel.none()"; }
  std::string operator()(const buildup::Transport& m) const {
    return "BuildupModel.transport(directions=" + std::to_string(m.directions) +
           ", cell_depth=" + display(m.cell_depth) + ", fluorescence=" + (m.fluorescence ? "True" : "False") +
           ")";
  }
  std::string operator()(const buildup::Linear& m) const {
    return "BuildupModel.linear(a=" + display(m.a) + ")";
  }
  std::string operator()(const buildup::Polynomial& m) const {
    std::string s = "BuildupModel.polynomial(coeffs=[";
    for (size_t i = 0; i < m.coeffs.size(); ++i) {
      if (i) s += ", ";
      s += debug(m.coeffs[i]);
    }
    return s + "])";
  }
  std::string operator()(const buildup::Taylor& m) const {
    return "BuildupModel.taylor(a=" + display(m.a) + ", alpha1=" + display(m.alpha1) +
           ", alpha2=" + display(m.alpha2) + ")";
  }
  std::string operator()(const buildup::Constant& m) const {
    return "BuildupModel.constant(value=" + display(m.value) + ")";
  }
  std::string operator()(const buildup::GeometricProgression& m) const {
    auto name = [](const std::optional<gp::Set>& s) { return s ? quoted(s->medium) : std::string("None"); };
    std::string medium;
    if (m.per_layer) {
      medium = "[";
      for (size_t i = 0; i < m.sets.size(); ++i) medium += (i ? ", " : "") + name(m.sets[i]);
      medium += "]";
    } else {
      medium = name(m.sets.front());
    }
    return "BuildupModel.gp(medium=" + medium + ", response=" + quoted(gp::response_name(m.response)) + ")";
  }
};

// The state of a model: its kind and its parameters.
struct ModelState {
  PyObject* operator()(const buildup::None&) const { return Py_BuildValue("(s())", "none"); }
  PyObject* operator()(const buildup::Transport& m) const {
    return Py_BuildValue("(s(idO))", "transport", m.directions, m.cell_depth,
                         m.fluorescence ? Py_True : Py_False);
  }
  PyObject* operator()(const buildup::Linear& m) const { return Py_BuildValue("(s(d))", "linear", m.a); }
  PyObject* operator()(const buildup::Polynomial& m) const {
    Ref coeffs = Ref::steal(float_list(m.coeffs));
    return coeffs ? Py_BuildValue("(s(O))", "polynomial", coeffs.get()) : nullptr;
  }
  PyObject* operator()(const buildup::Taylor& m) const {
    return Py_BuildValue("(s(ddd))", "taylor", m.a, m.alpha1, m.alpha2);
  }
  PyObject* operator()(const buildup::Constant& m) const {
    return Py_BuildValue("(s(d))", "constant", m.value);
  }
  // The arguments of BuildupModel.gp: the medium (a name, or one name or None per layer) and the
  // response; the coefficients come back from the compiled-in tables.
  PyObject* operator()(const buildup::GeometricProgression& m) const {
    auto name = [](const std::optional<gp::Set>& set) -> PyObject* {
      if (!set) return Ref::borrow(Py_None).release();
      return new_str(set->medium);
    };
    Ref medium = m.per_layer
                     ? Ref::steal(new_list(m.sets, name))
                     : Ref::steal(m.sets.empty() ? Ref::borrow(Py_None).release() : name(m.sets.front()));
    Ref response = Ref::steal(new_str(gp::response_name(m.response)));
    if (!medium || !response) return nullptr;
    return Py_BuildValue("(s(OO))", "gp", medium.get(), response.get());
  }
};

PyObject* model_reduce(PyObject* self, PyObject*) {
  return guarded(
      [&] { return reduce_state(self, std::visit(ModelState{}, unbox<BuildupModel>(self).model)); });
}

PyObject* model_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = buildup_model_type();
    PyObject* fields[2] = {};
    if (!type || !state_fields(type, args, 2, fields)) return nullptr;
    std::string_view kind;
    if (!PyUnicode_Check(fields[0]) || !PyTuple_Check(fields[1]) || !to_utf8(fields[0], "kind", kind))
      return malformed_state(type, "kind and parameters");
    PyObject* params = fields[1];
    Py_ssize_t n = PyTuple_GET_SIZE(params);
    auto number = [&](Py_ssize_t i, double& out) {
      return to_double(PyTuple_GET_ITEM(params, i), "parameter", out);
    };
    if (kind == "none" && n == 0) return new_model(BuildupModel{buildup::None{}});
    if ((kind == "linear" || kind == "constant") && n == 1) {
      double v = 0;
      if (!number(0, v)) return nullptr;
      return new_model(kind == "linear" ? BuildupModel{buildup::Linear{v}}
                                        : BuildupModel{buildup::Constant{v}});
    }
    if (kind == "taylor" && n == 3) {
      double a = 0, a1 = 0, a2 = 0;
      if (!number(0, a) || !number(1, a1) || !number(2, a2)) return nullptr;
      return new_model(BuildupModel{buildup::Taylor{a, a1, a2}});
    }
    if ((kind == "gp" && n == 2) || (kind == "transport" && n == 3)) {
      Ref factory = Ref::steal(
          PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), kind == "gp" ? "gp" : "transport"));
      return factory ? PyObject_Call(factory.get(), params, nullptr) : nullptr;
    }
    if (kind == "polynomial" && n == 1) {
      std::vector<double> coeffs;
      if (!float_vector(PyTuple_GET_ITEM(params, 0), "coeffs", coeffs)) return nullptr;
      return new_model(BuildupModel{buildup::Polynomial{std::move(coeffs)}});
    }
    return malformed_state(type, "unknown model kind");
  });
}

PyObject* model_repr(PyObject* self) {
  return guarded([&] { return new_str(std::visit(ModelRepr{}, unbox<BuildupModel>(self).model)); });
}

constexpr const char* kGpDoc =
    "gp(medium, response=\"exposure\")\n--\n\n"
    "Standard photon build-up: the G-P fits of ANSI/ANS-6.4.3-1991, per photon energy.\n\n"
    "B is the point-isotropic build-up factor of an infinite medium, evaluated at each photon\n"
    "energy (each line of a spectrum at its own) and at the shield's optical thickness in mean\n"
    "free paths at that energy, with the geometric-progression formula\n"
    "    K(x) = c*x^a + d*(tanh(x/Xk - 2) - tanh(-2)) / (1 - tanh(-2))\n"
    "    B(x) = 1 + (b - 1)*(K^x - 1)/(K - 1)    (1 + (b - 1)*x when K = 1)\n"
    "Coefficients are interpolated between the standard's energies (b, c, Xk log-log, a and d\n"
    "linearly in ln E), never across the lead K edge (88.011 keV).\n\n"
    "Args:\n"
    "    medium: \"air\", \"water\", \"concrete\" (ordinary), \"iron\" or \"lead\": B of that\n"
    "        medium at the total optical thickness. Or a list with one medium per layer,\n"
    "        innermost first (None for a void layer): Broder's sum\n"
    "        B = 1 + sum_n [B_n(T_n) - B_n(T_(n-1))], T_n the optical thickness up to the outer\n"
    "        face of layer n. Broder's sum is close when the media do not increase in atomic\n"
    "        number outwards (e.g. lead, then water); with a low-Z layer before a thick high-Z\n"
    "        one it overestimates B, and the outer medium alone (the last-layer rule) is the\n"
    "        better choice.\n"
    "    response: \"exposure\" (air kerma) or \"energy_absorption\" (energy absorbed in the\n"
    "        medium).\n\n"
    "Limits: 0.015-15 MeV (lead 0.03-15 MeV; outside: ValueError), photons only (ValueError\n"
    "for a neutron source). The fits cover 0-40 mfp; beyond, the formula is continued and a\n"
    "UserWarning says the value is extrapolated.\n\n"
    "Mean free paths: the standard's depths exclude coherent scattering; the module's photon\n"
    "cross sections keep half of it, so its optical thickness is the larger by half the coherent\n"
    "share: 2-4 % in lead at 0.5-1 MeV (B is read that much deeper, a 1-2 % higher B), below\n"
    "0.5 % in water and concrete above 0.5 MeV.";

constexpr const char* kTransportDoc =
    "transport(directions=16, cell_depth=0.1, fluorescence=True)\n--\n\n"
    "Photon or neutron build-up computed by discrete-ordinates transport in the shells, for any\n"
    "material, layering and response.\n\n"
    "calculate_flux and calculate_dose solve the one-dimensional spherical transport equation for\n"
    "the whole source (every line at once): the uncollided photons by the exact point kernel with\n"
    "the full cross sections, their first collisions as the source of a multigroup S_N solve on a\n"
    "fixed group structure (1 keV to 30 MeV, 20 groups per decade plus the K edge of every\n"
    "element). Incoherent scattering is Klein-Nishina with the incoherent scattering function,\n"
    "coherent scattering Thomson with the form factor (both explicit, not as removal), the\n"
    "photoelectric effect is followed by the fluorescence of the whole atomic relaxation, pair\n"
    "production by two 511 keV photons at the collision; electrons deposit their energy where\n"
    "they are made (no bremsstrahlung). buildup_factor is the transport total over the point\n"
    "kernel's uncollided result (whose attenuation keeps half of coherent scattering), so that\n"
    "uncollided x B is the transport result; result.transport holds the solution.\n\n"
    "Neutron sources take the compiled-in multigroup library (109 groups from 20 MeV to 10 micro-eV,\n"
    "P5 scattering, free-gas thermal groups with upscatter, Bondarenko self-shielding): the\n"
    "uncollided neutrons by the point kernel with the pointwise total cross section, the rest by\n"
    "the same S_N solve; buildup_factor is then the transport total over the removal kernel's\n"
    "result.\n\n"
    "Args:\n"
    "    directions: Gauss-Legendre order (even, 2-64).\n"
    "    cell_depth: thickness of the radial cells in mean free paths at the highest source\n"
    "        line (0.001 to 10); layer boundaries are cell edges too.\n"
    "    fluorescence: False absorbs the photoelectric vacancy's photons (to compare with codes\n"
    "        without atomic relaxation).\n\n"
    "Limits: photon sources of 1 keV to 30 MeV, neutron sources of 10 micro-eV to 20 MeV; the\n"
    "secondary-photon dose does not take it (ValueError). The mesh holds at most 64,000\n"
    "cell-directions (ValueError beyond: about 4,000 cells at the default 16 directions, 400 mean\n"
    "free paths at the default cell depth).";

PyMethodDef model_methods[] = {
    {"none", model_none, METH_NOARGS | METH_STATIC, "none()\n--\n\nNo build-up correction (B = 1)."},
    {"linear", cfunc(model_linear), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "linear(a)\n--\n\nLinear build-up: B = 1 + a * mu_t."},
    {"polynomial", cfunc(model_polynomial), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "polynomial(coeffs)\n--\n\nPolynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ..."},
    {"taylor", cfunc(model_taylor), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "taylor(a, alpha1, alpha2)\n--\n\nTaylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t)."},
    {"constant", cfunc(model_constant), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "constant(value)\n--\n\nConstant build-up: B = value (fixed scalar, e.g. from MC-computed buildup)."},
    {"gp", cfunc(model_gp), METH_VARARGS | METH_KEYWORDS | METH_STATIC, kGpDoc},
    {"transport", cfunc(model_transport), METH_VARARGS | METH_KEYWORDS | METH_STATIC, kTransportDoc},
    UMBRA_PICKLE_METHODS(model_reduce, model_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_doc, const_cast<char*>("Build-up factor model.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BuildupModel>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<BuildupModel>)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash<BuildupModel>)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, model_methods},
    {0, nullptr},
};

PyType_Spec model_spec = {"umbra_core.BuildupModel", static_cast<int>(sizeof(Box<BuildupModel>)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, model_slots};

}  // namespace

PyTypeObject* buildup_model_type() { return lazy_type(buildup_model_slot, &model_spec); }

const BuildupModel* buildup_model_of(PyObject* o) {
  PyTypeObject* type = buildup_model_type();
  return type && PyObject_TypeCheck(o, type) ? &unbox<BuildupModel>(o) : nullptr;
}

}  // namespace umbra::py

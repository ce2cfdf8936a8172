//! Radionuclide sources: the static methods Source.radionuclide and Source.radionuclide_info.

#include <cmath>

#include "../decay.hpp"
#include "../format.hpp"
#include "bindings.hpp"

namespace umbra::py {

// Reads four slots in the fixed order daughters, xrays, min_energy_ev, min_intensity, and writes
// through pointer tables so one loop serves two options. A null slot means the argument was not
// given and leaves the value already in options, so the defaults of DecayOptions hold. On false a
// Python exception is set and options may be partly written; both callers then give up.
bool decay_options(PyObject* const values[4], DecayOptions& options) {
  const char* flags[] = {"daughters", "xrays"};
  bool* targets[] = {&options.daughters, &options.xrays};
  for (int k = 0; k < 2; ++k) {
    if (!values[k]) continue;
    // The test is for a real bool, not for truthiness: 1, 0 and None raise TypeError instead of
    // being converted.
    if (!PyBool_Check(values[k])) {
      PyErr_Format(PyExc_TypeError, "argument '%s' must be bool, not '%.200s'", flags[k],
                   type_name(values[k]));
      return false;
    }
    *targets[k] = values[k] == Py_True;
  }
  const char* cuts[] = {"min_energy_ev", "min_intensity"};
  double* limits[] = {&options.min_energy_ev, &options.min_intensity};
  for (int k = 0; k < 2; ++k) {
    if (!values[2 + k]) continue;
    double v = 0;
    if (!to_double(values[2 + k], cuts[k], v)) return false;
    // Written as a negated >= so that NaN, which compares false with everything, is rejected as
    // well; v < 0 would let it through. Infinity passes that comparison and needs its own test. A
    // cut of exactly 0 is accepted.
    if (!(v >= 0) || std::isinf(v)) {
      std::string msg = std::string("invalid ") + cuts[k] + ": " + display(v) + " (must be >= 0 and finite)";
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return false;
    }
    *limits[k] = v;
  }
  return true;
}

namespace {

// The arguments of radionuclide_info: (name, daughters=True, xrays=True, min_energy_ev=10000.0,
// min_intensity=0.0).
bool decay_arguments(PyObject* args, PyObject* kwargs, std::string_view& name, DecayOptions& options) {
  // Built once, on the first call. The order of the names fixes the slots of argv: name lands in
  // argv[0] and the four options in argv[1] to argv[4], which is the order decay_options expects.
  static const Params params("radionuclide_info",
                             {"name", "daughters", "xrays", "min_energy_ev", "min_intensity"}, 1);
  PyObject* argv[5] = {};
  // The steps run left to right and stop at the first failure, so the exception of that step is
  // the one the caller sees. argv + 1 skips the name, making daughters slot 0 for decay_options.
  return params(args, kwargs, argv) && to_utf8(argv[0], "name", name) && decay_options(argv + 1, options);
}

// Converts the arguments, asks the decay library for neutron or photon lines, and moves those
// lines into the spectrum of a new Source. Errors returned by the library become Python exceptions
// through raise.
PyObject* source_radionuclide(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::string_view name;
    DecayOptions options;
    PyObject* argv[6] = {};
    static const Params params(
        "radionuclide", {"name", "daughters", "xrays", "min_energy_ev", "min_intensity", "particle"}, 1);
    if (!params(args, kwargs, argv) || !to_utf8(argv[0], "name", name) || !decay_options(argv + 1, options))
      return nullptr;
    // Photon stands when particle is omitted. It sits in argv[5], behind the four slots that
    // decay_options reads, and so has to be converted separately.
    Particle particle = Particle::Photon;
    if (argv[5] && !particle_argument(argv[5], "particle", particle)) return nullptr;
    PyTypeObject* type = source_type();
    if (!type) return nullptr;
    if (particle == Particle::Neutron) {
      auto neutrons = decay_neutrons(name, options);
      if (!neutrons) return raise(neutrons.error());
      // The lines are moved out of the result, so neutrons must not be read after this; the photon
      // branch below does the same. The particle stored in the Source has to match the function
      // that supplied the lines.
      return box_new(type, Source{Spectrum{std::move(neutrons->lines)}, Particle::Neutron});
    }
    auto photons = decay_photons(name, options);
    if (!photons) return raise(photons.error());
    return box_new(type, Source{Spectrum{std::move(photons->lines)}, Particle::Photon});
  });
}

// Resolves the name first, then gathers yields, decay modes and chain, and puts them into one
// dict. The later queries use nuclide->name, the resolved key, rather than the spelling the caller
// passed.
PyObject* source_radionuclide_info(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::string_view name;
    DecayOptions options;
    if (!decay_arguments(args, kwargs, name, options)) return nullptr;
    auto nuclide = lookup_decay_nuclide(name);
    if (!nuclide) return raise(nuclide.error());
    double photons_per_decay = 0.0;
    // Asking for the lines of a stable nuclide is an error in Source.radionuclide, but here it is
    // a valid question with the answer 0.0, so the query is skipped.
    if (!nuclide->stable) {
      auto photons = decay_photons(nuclide->name, options);
      // Having no photon lines is not a failure for this method: NoDecayPhotons leaves the 0.0 in
      // place, while any other error is raised.
      if (photons)
        photons_per_decay = photons->photons_per_decay;
      else if (!std::holds_alternative<err::NoDecayPhotons>(photons.error()))
        return raise(photons.error());
    }
    // Builds one (label, daughter, branching) tuple per mode. An empty daughter name becomes None,
    // as for spontaneous fission, so Python code can tell a missing daughter from a name.
    Ref modes = Ref::steal(new_list(decay_modes(*nuclide), [](const DecayMode& m) -> PyObject* {
      Ref label = Ref::steal(new_str(m.label));
      Ref daughter = m.daughter.empty() ? Ref::borrow(Py_None) : Ref::steal(new_str(m.daughter));
      if (!label || !daughter) return nullptr;
      // The O format takes its own references, so label and daughter can release theirs when the
      // lambda returns.
      return Py_BuildValue("(OOd)", label.get(), daughter.get(), m.branching);
    }));
    Ref chain =
        Ref::steal(new_list(decay_chain(*nuclide, options.daughters), [](const ChainMember& c) -> PyObject* {
          Ref member = Ref::steal(new_str(c.nuclide));
          if (!member) return nullptr;
          return Py_BuildValue("(Od)", member.get(), c.decays_per_decay);
        }));
    double neutrons_per_decay = 0.0;
    // Same scheme as for the photons: a stable nuclide is not queried, and NoDecayNeutrons counts
    // as a yield of 0.0 instead of an exception.
    if (!nuclide->stable) {
      auto neutrons = decay_neutrons(nuclide->name, options);
      if (neutrons)
        neutrons_per_decay = neutrons->neutrons_per_decay;
      else if (!std::holds_alternative<err::NoDecayNeutrons>(neutrons.error()))
        return raise(neutrons.error());
    }
    Ref key = Ref::steal(new_str(nuclide->name));
    // Null from any of the three builders ends the call here, before the O formats below would be
    // handed a null pointer.
    if (!modes || !chain || !key) return nullptr;
    // 0 in the evaluation: stable, or only a lower limit is known (Te123 > 9.2e16 y)
    double half_life = nuclide->half_life > 0 ? nuclide->half_life : HUGE_VAL;
    return Py_BuildValue("{sOsdsOsOsdsOsd}", "nuclide", key.get(), "half_life_s", half_life, "decay_modes",
                         modes.get(), "chain", chain.get(), "photons_per_decay", photons_per_decay,
                         "photon_continuum", nuclide->photon_continuum ? Py_True : Py_False,
                         "neutrons_per_decay", neutrons_per_decay);
  });
}

}  // namespace

// METH_STATIC makes Python pass null as the first C argument, which is why both functions leave it
// unnamed. The text before the -- line in a docstring is what Python shows as the signature, so it
// must be kept in step with the Params lists and the defaults. The all-null entry ends the table.
PyMethodDef source_methods[] = {
    {"radionuclide", cfunc(source_radionuclide), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "radionuclide(name, daughters=True, xrays=True, min_energy_ev=10000.0, min_intensity=0.0, "
     "particle='photon')\n--\n\n"
     "A photon source of the discrete decay lines of a radionuclide (ENDF/B-VIII.1 decay data).\n\n"
     "With particle='neutron', the neutron source of its spontaneous fission instead: the decay\n"
     "data's tabulated spectrum as one line per interval (at the interval's mean energy), weighted by\n"
     "neutrons per decay (nu-bar x the spontaneous-fission branching ratio). Only Cf252 has such a\n"
     "spectrum in the decay data; any other nuclide raises ValueError for neutrons.\n\n"
     "The spectrum's weights are photons per decay of the named nuclide, so their sum is the\n"
     "photons per decay (also radionuclide_info(...)[\"photons_per_decay\"]), and\n"
     "calculate_dose(layers, src, geometry).scale(activity_bq * photons_per_decay).dose is the\n"
     "dose rate in Sv/s. Lines are in ascending energy.\n\n"
     "Args:\n"
     "    name: \"Cs137\", \"Ba137_m1\"; also \"Cs-137\", \"cs137\", \"Tc99m\", \"Ba-137m\"\n"
     "    daughters: add the short-lived descendants in secular equilibrium, weighted by their\n"
     "        branching ratios (Cs137 -> Ba137_m1; Ra226 -> Rn222 -> ... -> Bi214 -> Po214). A\n"
     "        descendant counts when its half-life is at most 1 % of the named nuclide's and at\n"
     "        most 30 days; the chain stops at the first one that is not (Ra226 at Pb210)\n"
     "    xrays: add X-rays and annihilation photons\n"
     "    min_energy_ev: drop lines below this energy (default 10 keV, where the photon dose\n"
     "        coefficients begin)\n"
     "    min_intensity: drop lines below this many photons per decay\n\n"
     "Bremsstrahlung and continuous photon spectra are not included (Sr90/Y90 emit almost no\n"
     "line). Raises ValueError for an unknown or stable nuclide, for one without discrete\n"
     "photon lines (continuous spectrum only, or no photon data) and when the cuts leave no line."},
    {"radionuclide_info", cfunc(source_radionuclide_info), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "radionuclide_info(name, daughters=True, xrays=True, min_energy_ev=10000.0, min_intensity=0.0)\n--\n\n"
     "Decay data of a nuclide as a dict, with the options of Source.radionuclide.\n\n"
     "Keys: \"nuclide\" (the table key, \"Ba137_m1\"), \"half_life_s\" (inf for a stable nuclide\n"
     "and where the evaluation gives only a lower limit, as for Te123 and double-beta emitters),\n"
     "\"decay_modes\" (list of (mode, daughter, branching ratio); mode \"B-\", \"EC\" (also beta+),\n"
     "\"IT\", \"A\", \"B-N\", \"SF\" (daughter None), ...), \"chain\" (list of (nuclide, decays per decay\n"
     "of the named nuclide) counted by Source.radionuclide), \"photons_per_decay\" (sum of its\n"
     "line weights; 0.0 when it has none), \"photon_continuum\" (True when the evaluation also\n"
     "gives photons as a continuous spectrum, which is not modelled) and \"neutrons_per_decay\"\n"
     "(of Source.radionuclide(..., particle='neutron'); 0.0 without). Raises ValueError for a\n"
     "name without decay data."},
    UMBRA_PICKLE_METHODS(source_pickle_reduce, source_pickle_restore),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace umbra::py

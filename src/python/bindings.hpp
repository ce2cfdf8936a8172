#pragma once
//! What the binding units publish to each other and to the module definition.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../buildup_record.hpp"
#include "../geometry/slab_shield.hpp"
#include "../physics.hpp"
#include "../quantity_key.hpp"
#include "../secondary_gamma.hpp"
#include "../thickness.hpp"
#include "../types.hpp"
#include "pyref.hpp"

namespace umbra::py {

// Classes, each created on first use.
PyTypeObject* material_type();
PyTypeObject* layer_type();
PyTypeObject* calc_result_type();
PyTypeObject* buildup_model_type();
PyTypeObject* secondary_gamma_result_type();
PyTypeObject* source_type();
PyTypeObject* buildup_result_type();
PyTypeObject* interpolation_result_type();
PyTypeObject* buildup_fit_type();
PyTypeObject* quantity_type();
PyTypeObject* weight_window_plan_type();
PyTypeObject* grid_diagnostics_type();
//! The weight-window planning functions in registration order.
extern PyMethodDef* const kMeshFunctions[5];

//! == and != by value for the immutable value classes (py_values.cpp), and the hash that agrees
//! with them: floats compare as numbers except that NaN equals NaN and -0.0 equals 0.0.
template <class T>
PyObject* value_richcompare(PyObject* a, PyObject* b, int op);
template <class T>
Py_hash_t value_hash(PyObject* o);

//! A particle argument: the str "neutron" or "photon" (TypeError for a non-str, ValueError naming
//! `argname` otherwise).
bool particle_argument(PyObject* o, const char* argname, Particle& out);

//! The options of a radionuclide spectrum from the values given for daughters, xrays,
//! min_energy_ev and min_intensity (null: the default), checked as Source.radionuclide checks them.
bool decay_options(PyObject* const values[4], DecayOptions& options);

//! The dict of a BuildupResult by field: 0 mc, 1 mc_std_dev, 2 pk, 3 buildup (borrowed), or null:
//! without an error for any other object, with ReferenceError for a record the garbage collector
//! has cleared.
PyObject* buildup_result_dict(PyObject* o, int which);

//! The tables of a build-up record as Python dicts, held strongly (a null table holds nothing), for
//! the core's record rules: a value converts when a rule reads it, and a failure (a value that is
//! not a number, a key that cannot be compared) leaves the Python error set.
class DictRecord final : public RecordAccess {
 public:
  explicit DictRecord(std::array<Ref, kRecordTables> tables) : tables_(std::move(tables)) {}
  bool keys(RecordTable table, std::vector<std::string>& out) override;
  bool contains(RecordTable table, const std::string& key, bool& out) override;
  bool get(RecordTable table, const std::string& key, std::optional<double>& out) override;
  bool set(RecordTable table, const std::string& key, double value) override;

 private:
  PyObject* table(RecordTable t) const { return tables_[static_cast<size_t>(t)].get(); }
  std::array<Ref, kRecordTables> tables_;
};

//! A new InterpolationResult holding `axes` (a dict, reference added).
PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated, PyObject* axes);

//! The core material of a Material instance, or null (no error set) for any other object.
const Material* material_of(PyObject* o);
//! A new Material object holding a copy of `m`.
PyObject* wrap_material(const Material& m);

//! The source of a Source instance, or null (no error set).
const Source* source_of(PyObject* o);
//! The same for an argument: null with TypeError naming 'source' for any other object.
const Source* source_argument(PyObject* o);
//! The static methods of Source that build radionuclide sources (py_decay).
extern PyMethodDef source_methods[];
//! __reduce__ and _from_state of Source, listed with those methods.
PyObject* source_pickle_reduce(PyObject* self, PyObject* unused);
PyObject* source_pickle_restore(PyObject* unused, PyObject* args);
//! The model of a BuildupModel instance, or null (no error set).
const BuildupModel* buildup_model_of(PyObject* o);
//! A `material` argument: None, or a Material copied into `out` (TypeError otherwise).
bool optional_material(PyObject* o, std::optional<Material>& out);
//! The dose_rate(unit='Sv/s') method of a result with this dose: the dose in `unit`, ValueError for
//! a result without a dose or an unknown unit.
PyObject* dose_rate_method(PyObject* args, PyObject* kwargs, const std::optional<double>& dose);
//! A new CalcResult object.
PyObject* wrap_calc_result(CalcResult&& r);
//! A new SecondaryGammaResult object.
PyObject* wrap_secondary_gamma_result(SecondaryGammaResult&& r);

//! The layers of one call: up to kInline of them held in place (no allocation, and only the
//! layers given are constructed), more on the heap.
class LayerList {
 public:
  static constexpr size_t kInline = 8;
  LayerList() {}
  LayerList(const LayerList&) = delete;
  LayerList& operator=(const LayerList&) = delete;
  ~LayerList() { clear_inline(); }
  //! Empties the list and makes room for n layers.
  void reset(size_t n) {
    clear_inline();
    heap_.clear();
    if (n > kInline) heap_.reserve(n);
  }
  void push_back(const types::Layer& layer) {
    if (heap_.capacity() == 0 && size_ < kInline)
      new (&inline_[size_]) types::Layer(layer);
    else
      heap_.push_back(layer);
    ++size_;
  }
  std::span<const types::Layer> span() const {
    return heap_.capacity() == 0 ? std::span<const types::Layer>(inline_, size_)
                                 : std::span<const types::Layer>(heap_);
  }
  operator std::span<const types::Layer>() const { return span(); }
  size_t size() const { return size_; }
  auto begin() const { return span().begin(); }
  auto end() const { return span().end(); }

 private:
  void clear_inline() {
    if (heap_.capacity() == 0)
      for (size_t i = 0; i < size_; ++i) inline_[i].~Layer();
    size_ = 0;
  }
  // Storage for the inline layers, constructed one by one as they are pushed.
  union {
    types::Layer inline_[kInline];
  };
  std::vector<types::Layer> heap_;
  size_t size_ = 0;
};

//! Copies a sequence (not a str) of Layer objects; TypeError naming `argname` otherwise.
bool convert_layers(PyObject* seq, const char* argname, std::vector<types::Layer>& out);
bool convert_layers(PyObject* seq, const char* argname, LayerList& out);

//! A rough cost of point-kernel work in nuclide lookups: the nuclides of every layer, times the
//! energies evaluated, times `repeats`.
double kernel_work(std::span<const types::Layer> layers, size_t energies, double repeats = 1.0);
//! Work from which a call gives up the interpreter lock while it computes (about 20 us).
inline constexpr double kReleaseWork = 200.0;

//! A float, or a sequence of (energy_eV, weight) tuples; TypeError(message) otherwise.
bool extract_energy(PyObject* value, const char* message, EnergySpec& out);

//! The buildup= argument of the Source-based functions as a model: None, a BuildupModel, an
//! InterpolationResult (its value) or a BuildupResult (its buildup[key], the key's text formed
//! only then).
bool resolve_buildup_py(PyObject* buildup, const QuantityKey& key, BuildupModel& out);
//! False with ValueError when the model is the transport build-up, which only calculate_flux and
//! calculate_dose take for now (fname names the refusing function).
bool refuse_transport(const BuildupModel& model, const char* fname);

//! The geometry argument: a str (TypeError otherwise).
bool geometry_text(PyObject* o, std::string_view& out);
//! True for a dose geometry or response name; ValueError listing the geometries otherwise.
bool validate_dose_geometry(std::string_view g);
//! Warns when a G-P build-up of the energy-absorption response is asked with air kerma (false when
//! the warning was turned into an error).
bool check_response_buildup(const BuildupModel& model, std::string_view geometry);
//! An index argument: an int (not a bool; TypeError naming `argname` otherwise), one beyond the
//! Py_ssize_t range read as PY_SSIZE_T_MAX (outside any shield).
bool index_argument(PyObject* o, const char* argname, Py_ssize_t& out);
//! The sweep function (py_sweep.cpp) and its result class.
extern PyMethodDef f_sweep;
PyTypeObject* sweep_result_type();

//! Slab shields (py_slab.cpp): the classes SourceShape and SlabResult and calculate_slab_dose.
PyTypeObject* shape_type();
PyTypeObject* slab_result_type();
extern PyMethodDef f_slab;
//! A sequence of three floats (x, y, z): TypeError naming `argname` for another object, ValueError
//! for another length.
bool vec3_argument(PyObject* o, const char* argname, geometry::Vec3& out);
//! The slab geometry of a call: a SourceShape, a dose point and, when given (non-null), the
//! quadrature's tolerance and evaluation cap.
bool slab_geometry_arguments(PyObject* shape, PyObject* dose_point, PyObject* tolerance,
                             PyObject* max_evaluations, SlabGeometry& out);
//! The shape, dose_point and tolerance arguments of solve_thickness and calculate_sweep: nothing when
//! shape is None (then so must the others be), else the slab geometry.
bool slab_argument(PyObject* shape, PyObject* dose_point, PyObject* tolerance,
                   std::optional<SlabGeometry>& out);
//! Warns that a build-up record or fit (anything but None or a BuildupModel) made on spheres is
//! applied along slab rays (false when the warning was turned into an error).
bool warn_sphere_buildup(PyObject* buildup);

//! The module-level functions in registration order.
std::span<PyMethodDef* const> module_functions();

//! The strength argument of the scale methods as a float (the core's scaling checks it is > 0).
bool scale_strength(PyObject* args, PyObject* kwargs, double& strength);

//! Error for deleting a read/write property.
int refuse_delete();

// Pickling and copying. Every class reduces to (Class._from_state, (version, *fields)): the static
// method checks the state format first, so a pickle written by a later format fails clearly.

//! The state format this module writes and reads.
inline constexpr long kStateVersion = 1;
//! A __reduce__ result for `self` from a new tuple of its fields (taken over; null passes through).
PyObject* reduce_state(PyObject* self, PyObject* fields);
//! The fields of a _from_state call: ValueError for another state format, TypeError unless exactly
//! `n` fields follow the version; `out` receives borrowed references.
bool state_fields(PyTypeObject* type, PyObject* args, Py_ssize_t n, PyObject** out);
//! TypeError "cannot restore {type}: malformed state ({detail})"; returns null.
PyObject* malformed_state(PyTypeObject* type, const char* detail);
//! The method entries of __reduce__ and _from_state for a class.
#define UMBRA_PICKLE_METHODS(reduce, from_state)                                                 \
  {"__reduce__", reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nState for pickle and copy."}, \
      {"_from_state", cfunc(from_state), METH_VARARGS | METH_STATIC,                             \
       "_from_state(version, *fields)\n--\n\nRebuild an object from its pickled state."}
//! _from_state of a class with a constructor: the fields are its positional arguments.
template <PyTypeObject* (*Type)(), Py_ssize_t N>
PyObject* restore_by_constructor(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = Type();
    PyObject* fields[N] = {};
    if (!type || !state_fields(type, args, N, fields)) return nullptr;
    Ref call_args = Ref::steal(PyTuple_GetSlice(args, 1, N + 1));
    if (!call_args) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(type), call_args.get(), nullptr);
  });
}
//! A sequence of floats as a vector (read from a snapshot); false with the error set.
bool float_vector(PyObject* seq, const char* argname, std::vector<double>& out);
//! A new list of floats.
PyObject* float_list(const std::vector<double>& v);

}  // namespace umbra::py

#pragma once
//! Multigroup photon constants built at run time from the compiled-in photoatomic tables:
//! incoherent scattering (Klein–Nishina with the incoherent scattering function), coherent
//! scattering (Thomson with the form factor), photoelectric absorption followed by fluorescence
//! of the whole relaxation cascade, and pair production followed by two annihilation photons.
//! Scattering is redistributed among the angular cells exactly over the azimuth; a material's
//! constants are cached.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "data.hpp"
#include "error.hpp"
#include "material.hpp"
#include "transport/angular.hpp"
#include "transport/photon_groups.hpp"
#include "transport/sn_solver.hpp"

namespace umbra::transport {

//! The photoatomic tables of one element.
struct ElementTables {
  std::string_view symbol;
  EnergyTable coherent, incoherent, photoelectric, pair;  //!< barns per atom, 1 keV – 100 MeV
  EnergyTable scattering_function, form_factor;           //!< S(x) and F(x), x in Å⁻¹, lin-lin
  //! A subshell of at least 1 keV binding: its photoelectric cross section and the fluorescence
  //! photons per vacancy (none when no line is kept).
  struct Shell {
    EnergyTable cross_section;
    std::span<const double> line_energies, line_yields;
  };
  std::vector<Shell> shells;
};

//! The tables of an element (built once for all elements, on first use); null when it has none.
const ElementTables* element_tables(std::string_view symbol);

//! A material as transport sees it: atoms per barn·cm of each element, in element-name order.
struct Composition {
  std::vector<std::pair<const ElementTables*, double>> elements;
};

//! The elements of a material with their atom densities.
Result<Composition> photon_composition(const Material& material);

//! Macroscopic cross sections (1/cm) of a composition at one energy.
struct PointCrossSections {
  double coherent = 0.0, incoherent = 0.0, photoelectric = 0.0, pair = 0.0;
  double total() const { return coherent + incoherent + photoelectric + pair; }
};
PointCrossSections cross_sections(const Composition& composition, double energy);

//! Numerical settings of the constants; the defaults are the module's.
struct ConstantSettings {
  int energy_points = 4;     //!< Gauss–Legendre points in lethargy per source group
  int angle_points = 8;      //!< Gauss–Legendre points per panel of scattering cosine
  bool fluorescence = true;  //!< fluorescence photons after photoelectric absorption (off: absorbed)
};

//! The group constants of a composition for the solver.
struct PhotonMedium {
  GroupMedium groups;
  //! The constants whose blocks a refined medium shares (kept alive with it), or none.
  std::shared_ptr<const PhotonMedium> base;
  //! Bytes of the kernels and bands it holds itself.
  size_t bytes() const;
};

//! The constants of a composition on a group structure and direction set, cached per composition
//! (at most 32 kept and 512 MiB; thread-safe).
std::shared_ptr<const PhotonMedium> photon_medium(const Composition& composition,
                                                  const GroupStructure& groups, const Quadrature& quadrature,
                                                  const ConstantSettings& settings = {});

//! The constants on a refinement `fine` of the structure `base` (every base bound is a fine bound):
//! groups that are split are computed anew, the others taken from the base constants, their
//! scattering into a split group shared among its parts in proportion to lethargy (the
//! annihilation photons whole to the part holding 511 keV, other isotropic productions shared
//! alike). The blocks of the groups not split are the base's, shared. Cached apart from the base
//! constants (at most 64 kept and 256 MiB counting the bases they share; thread-safe).
std::shared_ptr<const PhotonMedium> refined_medium(const Composition& composition, const GroupStructure& base,
                                                   const GroupStructure& fine, const Quadrature& quadrature,
                                                   const ConstantSettings& settings = {});

//! Where the collisions of a beam of photons of one energy send them: into[g * n + k] is the
//! macroscopic cross section (1/cm) for a photon of the beam to collide and leave (or make a
//! secondary photon) in group g with a direction cosine, relative to the beam, in angular cell k.
struct BeamCollisions {
  double total = 0.0;  //!< total cross section at the beam's energy (1/cm)
  std::vector<double> into;
};
BeamCollisions beam_collisions(const Composition& composition, const GroupStructure& groups,
                               const Quadrature& quadrature, double energy,
                               const ConstantSettings& settings = {});

//! A response function averaged over each group with a weight even in lethargy, by Gauss–Legendre
//! rules on eight equal lethargy pieces of each group, cut also at `points` (the response table's
//! energies, where its interpolation has kinks).
std::vector<double> group_response(const std::function<double(double)>& response,
                                   const GroupStructure& groups, std::span<const double> points = {});

}  // namespace umbra::transport

#pragma once
//! The photon energy groups of transport: one fixed structure for every material, a lattice even
//! in lethargy with the K absorption edge of every element added as a group boundary.

#include <vector>

namespace umbra::transport {

//! Energy groups by falling energy: group g spans [bounds[g + 1], bounds[g]) (eV); the top bound
//! belongs to group 0.
struct GroupStructure {
  std::vector<double> bounds;  //!< descending, size() + 1 of them

  int size() const { return static_cast<int>(bounds.size()) - 1; }
  //! The group holding an energy, or −1 outside [bounds.back(), bounds.front()].
  int group_of(double energy) const;
};

//! Highest photon energy transport takes (eV).
inline constexpr double kPhotonTop = 3e7;
//! Photons below this energy (eV) are absorbed where they appear.
inline constexpr double kPhotonFloor = 1e3;
//! Lattice points per decade of the fixed structure.
inline constexpr int kPhotonGroupsPerDecade = 20;

//! The K edge of an element (eV) as its photoelectric table has it: the upper point of the
//! highest rise of the cross section; 0 for an element without a table.
double k_edge(int z);

//! The lattice 10^(j / per_decade) eV between kPhotonFloor and kPhotonTop (both bounds too), with
//! the K edges of every element in between added; a lattice point within a quarter step of an edge
//! or of an end gives way to it.
GroupStructure make_photon_groups(int per_decade);

//! The structure of kPhotonGroupsPerDecade, built once.
const GroupStructure& photon_groups();

}  // namespace umbra::transport

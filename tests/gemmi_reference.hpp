// The reference for the mmCIF reader, on gemmi's CIF parser
// (tests/gemmi_reference.cpp).  C++17 as well as C++20.
#pragma once

#include <string_view>

#include "build.hpp"

namespace gemmi_reference {

// The _atom_site rows of the first data block of the mmCIF `text` (whole
// in memory, a byte-order mark allowed), those that `only` keeps if given.
void read_mmcif(std::string_view text, vontral::ReadResult& result,
                const vontral::detail::KeepOnly* only = nullptr);

}  // namespace gemmi_reference

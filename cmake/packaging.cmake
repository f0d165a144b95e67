# Installation layout and the Debian packages (`cpack -G DEB`): `vontral`, the
# program, and `python3-vontral`, the Python module, when python/ built it.
# Both are built the way lintian expects: stripped binaries, man pages and
# changelog compressed with gzip -9n, and a machine-readable (DEP-5)
# copyright file made from LICENSE.  Included after python/, whose target and
# interpreter the second package is made from.
include(GNUInstallDirs)
find_program(VONTRAL_GZIP gzip REQUIRED)

# vontral_debian_deps(VAR SECTION): the packages of one section of
# packaging/debian-deps.txt, the project's one list of Debian packages, as
# a control field's comma-separated list.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/debian-deps.txt)
function(vontral_debian_deps var wanted)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian-deps.txt lines)
  set(section "")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[(.*)\\]$")
      set(section ${CMAKE_MATCH_1})
    elseif(section STREQUAL wanted AND line MATCHES "^([a-z0-9][a-z0-9+.-]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "packaging/debian-deps.txt has no packages in [${wanted}]")
  endif()
  list(JOIN names ", " field)
  set(${var} "${field}" PARENT_SCOPE)
endfunction()

# The one setting a packager must change: the packages' Maintainer, also
# signed under their changelog.
set(CPACK_PACKAGE_CONTACT "vontral packager <packager@example.org>" CACHE STRING
    "Maintainer of the Debian packages, as: Name <address>")

# The compressed man pages and changelog, and the copyright file.
set(packaging_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${packaging_dir}/changelog @ONLY)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
set(VONTRAL_COPYRIGHT ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" license "${license}")
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(VONTRAL_LICENSE_TEXT " ${license}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${packaging_dir}/copyright @ONLY)

set(compressed ${packaging_dir}/changelog.gz ${packaging_dir}/README.md.gz)
add_custom_command(OUTPUT ${packaging_dir}/changelog.gz
                   COMMAND ${VONTRAL_GZIP} -9nkf changelog
                   DEPENDS ${packaging_dir}/changelog
                   WORKING_DIRECTORY ${packaging_dir} VERBATIM)
# The README is the manual beyond the man page; Debian keeps documentation
# of more than 4 kB compressed.
add_custom_command(OUTPUT ${packaging_dir}/README.md.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md README.md
                   COMMAND ${VONTRAL_GZIP} -9nf README.md
                   DEPENDS ${PROJECT_SOURCE_DIR}/README.md
                   WORKING_DIRECTORY ${packaging_dir} VERBATIM)
file(MAKE_DIRECTORY ${packaging_dir}/examples)
foreach(entry IN ITEMS 1ubi.cif ubiquitin_pair.pdb)
  add_custom_command(OUTPUT ${packaging_dir}/examples/${entry}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/examples/${entry} ${entry}
                     COMMAND ${VONTRAL_GZIP} -9nf ${entry}
                     DEPENDS ${PROJECT_SOURCE_DIR}/examples/${entry}
                     WORKING_DIRECTORY ${packaging_dir}/examples VERBATIM)
  list(APPEND compressed ${packaging_dir}/examples/${entry}.gz)
endforeach()
foreach(page IN ITEMS vontral.1 vontral-map.1)
  add_custom_command(OUTPUT ${packaging_dir}/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${page}
                     COMMAND ${VONTRAL_GZIP} -9nf ${page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
                     WORKING_DIRECTORY ${packaging_dir} VERBATIM)
  list(APPEND compressed ${packaging_dir}/${page}.gz)
  install(FILES ${packaging_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT vontral)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
add_dependencies(vontral compressed_docs)  # so that building vontral alone installs

# The program's files: package `vontral`.
install(TARGETS vontral RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vontral)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/distance_map.py
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vontral-map COMPONENT vontral)
install(FILES ${packaging_dir}/copyright ${packaging_dir}/changelog.gz ${packaging_dir}/README.md.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT vontral)
# The shipped entries, gzipped as Debian keeps examples of more than 4 kB
# (vontral reads them so); examples/1ubi.pdb.gz is the gzip of 1ubi.pdb
# already, so it goes as it is and 1ubi.pdb is left out.
install(FILES ${PROJECT_SOURCE_DIR}/examples/1ubi.pdb.gz ${packaging_dir}/examples/1ubi.cif.gz
              ${packaging_dir}/examples/ubiquitin_pair.pdb.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT vontral)

# The module's files beyond python/'s own (the module and its stub): package
# `python3-vontral`, which Debian wants to carry the same copyright and
# changelog under its own name.
if(TARGET vontral_python)
  add_dependencies(vontral_python compressed_docs)
  install(FILES ${packaging_dir}/copyright ${packaging_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-vontral COMPONENT python)
endif()

# One package for each component that has install rules, even when the
# module is not built and there is one (CPack would otherwise make a single
# package from the settings without a component's name).  A rule without a
# component would ask for a package "Unspecified", which cpack refuses to
# make without a description.
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME vontral)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Each package's summary is the first line of its own description: a
# summary set here would stand before both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# CPack indents the lines after the summary itself.
set(CPACK_DEBIAN_VONTRAL_PACKAGE_NAME vontral)
set(CPACK_DEBIAN_VONTRAL_DESCRIPTION
"minimum distance between every pair of residues of a structure
vontral reads the heavy atoms of the ATOM records of one coordinate file
(PDB or mmCIF, plain or gzipped), groups them into residues and prints, for
every pair of residues, the shortest distance between an atom of the one and
an atom of the other, on every CPU.  The search is exhaustive and the output
exact to the last printed digit.
vontral-map draws the result as a residue distance map.")
set(CPACK_DEBIAN_VONTRAL_PACKAGE_SECTION science)
# vontral-map runs on Debian's python3 and draws with matplotlib.
vontral_debian_deps(CPACK_DEBIAN_VONTRAL_PACKAGE_DEPENDS vontral.Depends)
vontral_debian_deps(CPACK_DEBIAN_VONTRAL_PACKAGE_RECOMMENDS vontral.Recommends)

# The extension is built for one minor version of Python's ABI (its file
# name says which) and links no libpython, so dpkg-shlibdeps cannot see that
# it needs that interpreter: the bounds come from the Python it was built for.
if(TARGET vontral_python)
  math(EXPR next_minor "${VONTRAL_PYTHON_VERSION_MINOR} + 1")
  set(python_version ${VONTRAL_PYTHON_VERSION_MAJOR}.${VONTRAL_PYTHON_VERSION_MINOR})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vontral)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SOURCE vontral)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"Python 3 module for the minimum distance between residues of a structure
The vontral module reads a PDB or mmCIF file by the rules of the vontral
program and
returns the shortest heavy-atom distance between every pair of its residues
as numpy arrays: condensed as scipy's pdist gives them, as a square matrix,
or only the pairs closer than a cutoff.  Each value is the double that the
program prints.  The work is done in C++ on every CPU, without the
interpreter lock.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  vontral_debian_deps(python_depends python3-vontral.Depends)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${python_version}), python3 (<< ${VONTRAL_PYTHON_VERSION_MAJOR}.${next_minor}), ${python_depends}")
endif()

set(CPACK_STRIP_FILES ON)
set(CPACK_VONTRAL_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_notes.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# Installation layout and the Debian packages (`cpack -G DEB`): `vontral`, the
# program and the workflow; `libvontral1`, the shared library; `libvontral-dev`,
# its header, CMake package and pkg-config file; and `python3-vontral`, the
# Python module, when python/ built it.  All are built the way lintian
# expects: stripped binaries, man pages and changelog compressed with
# gzip -9n, and a machine-readable (DEP-5) copyright file made from LICENSE.
# Included after python/, whose target and interpreter the last package is
# made from.
#
# Libraries go to Debian's multiarch directory (lib/x86_64-linux-gnu) under
# any prefix, where pkg-config and find_package look for them and where a
# cross build finds the right architecture's.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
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
# The topic pages that the README links to, gzipped as the README is; their
# images go as they are (PNG is compressed already).
file(MAKE_DIRECTORY ${packaging_dir}/docs)
file(GLOB doc_pages CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/docs ${PROJECT_SOURCE_DIR}/docs/*.md)
file(GLOB doc_images CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.png)
set(doc_pages_gz)
foreach(page IN LISTS doc_pages)
  add_custom_command(OUTPUT ${packaging_dir}/docs/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/${page} ${page}
                     COMMAND ${VONTRAL_GZIP} -9nf ${page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}
                     WORKING_DIRECTORY ${packaging_dir}/docs VERBATIM)
  list(APPEND compressed ${packaging_dir}/docs/${page}.gz)
  list(APPEND doc_pages_gz ${packaging_dir}/docs/${page}.gz)
endforeach()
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
install(FILES ${doc_pages_gz} ${doc_images} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT vontral)
# The shipped entries, gzipped as Debian keeps examples of more than 4 kB
# (vontral reads them so); examples/1ubi.pdb.gz is the gzip of 1ubi.pdb
# already, so it goes as it is and 1ubi.pdb is left out.
install(FILES ${PROJECT_SOURCE_DIR}/examples/1ubi.pdb.gz ${packaging_dir}/examples/1ubi.cif.gz
              ${packaging_dir}/examples/ubiquitin_pair.pdb.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT vontral)

# The workflow, read where it is installed:
#   snakemake -s /usr/share/vontral/workflow/Snakefile --cores 8 --config input=... output=...
install(DIRECTORY ${PROJECT_SOURCE_DIR}/workflow DESTINATION ${CMAKE_INSTALL_DATADIR}/vontral
        COMPONENT vontral)

# The shared library: package `libvontral1`, named after its SONAME as
# Debian's policy wants for a runtime library, so that programs built on it
# keep working while a later major version is installed beside it.  The
# unversioned link, the header, the CMake package and the pkg-config file
# are what a build needs: package `libvontral-dev`.
set(VONTRAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vontral)
install(TARGETS vontral_shared EXPORT vontral-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/vontral/vontral.hpp
              ${PROJECT_SOURCE_DIR}/include/vontral/structure.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vontral COMPONENT dev)
install(EXPORT vontral-targets NAMESPACE vontral:: DESTINATION ${VONTRAL_CMAKE_DIR}
        COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vontral-config.cmake.in
                              ${packaging_dir}/vontral-config.cmake
                              INSTALL_DESTINATION ${VONTRAL_CMAKE_DIR})
# One major version is one ABI, the SONAME's.
write_basic_package_version_file(${packaging_dir}/vontral-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${packaging_dir}/vontral-config.cmake ${packaging_dir}/vontral-config-version.cmake
        DESTINATION ${VONTRAL_CMAKE_DIR} COMPONENT dev)
# vontral.pc names its prefix, which is known only when installing (cmake
# --install --prefix, or /usr for the packages): the file is written then,
# straight to its place (concurrent installs of one build do not share it).
set(VONTRAL_PC_PREFIX "@VONTRAL_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vontral.pc.in ${packaging_dir}/vontral.pc.in @ONLY)
install(CODE "set(VONTRAL_PC_IN ${packaging_dir}/vontral.pc.in)
set(VONTRAL_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})" COMPONENT dev)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_pc.cmake COMPONENT dev)
# The library example, built against the installed package (README).
install(FILES ${PROJECT_SOURCE_DIR}/examples/contacts.cpp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvontral-dev/examples COMPONENT dev)
foreach(component IN ITEMS lib dev)
  if(component STREQUAL lib)
    set(package libvontral${PROJECT_VERSION_MAJOR})
  else()
    set(package libvontral-dev)
  endif()
  install(FILES ${packaging_dir}/copyright ${packaging_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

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
vontral_debian_deps(CPACK_DEBIAN_VONTRAL_PACKAGE_SUGGESTS vontral.Suggests)
# The module, when it is built, is made from the same source.
if(TARGET vontral_python)
  string(APPEND CPACK_DEBIAN_VONTRAL_PACKAGE_RECOMMENDS
         ", python3-vontral (= ${PROJECT_VERSION})")
endif()

# The shared library.  CPack would call ldconfig from maintainer scripts of
# its own, which Debian replaced by a trigger; so its dependencies, shlibs
# and symbols files are made by cmake/library_control.cmake on the staged
# library instead, and the trigger is a file of the package.
set(lib_package libvontral${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${lib_package})
set(CPACK_DEBIAN_LIB_PACKAGE_SOURCE vontral)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_LIB_DESCRIPTION
"minimum distance between the residues of a structure (library)
libvontral reads the heavy atoms of the ATOM records of a coordinate file
(PDB or mmCIF, plain or gzipped), groups them into residues and computes,
for every pair of residues or for the pairs closer than a cutoff, the
shortest distance between their atoms, exact to the last printed digit of
the vontral program, on every CPU.
This package contains the shared library.")
set(lib_control ${packaging_dir}/${lib_package})
file(MAKE_DIRECTORY ${lib_control})
file(WRITE ${lib_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
    ${lib_control}/shlibs ${lib_control}/symbols ${lib_control}/triggers)
set(CPACK_VONTRAL_LIB_CONTROL ${lib_control})
set(CPACK_VONTRAL_LIB_PACKAGE ${lib_package})
set(CPACK_VONTRAL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_VONTRAL_VERSION ${PROJECT_VERSION})
set(CPACK_VONTRAL_SOVERSION ${PROJECT_VERSION_MAJOR})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvontral-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE vontral)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lib_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"minimum distance between the residues of a structure (development files)
libvontral reads the heavy atoms of the ATOM records of a coordinate file
(PDB or mmCIF, plain or gzipped), groups them into residues and computes,
for every pair of residues or for the pairs closer than a cutoff, the
shortest distance between their atoms, exact to the last printed digit of
the vontral program, on every CPU.
This package contains the C++20 header, the CMake package
(find_package(vontral), target vontral::vontral), the pkg-config file
vontral.pc and an example program.")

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
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_notes.cmake
                            ${PROJECT_SOURCE_DIR}/cmake/library_control.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

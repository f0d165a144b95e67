# Installation layout and the Debian package (`cpack -G DEB`), built the way
# lintian expects: a stripped binary, man pages and changelog compressed with
# gzip -9n, and a machine-readable (DEP-5) copyright file made from LICENSE.
include(GNUInstallDirs)
find_program(VONTRAL_GZIP gzip REQUIRED)

# The one setting a packager must change: the package's Maintainer, also
# signed under its changelog.
set(CPACK_PACKAGE_CONTACT "vontral packager <packager@example.org>" CACHE STRING
    "Maintainer of the Debian package, as: Name <address>")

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

set(compressed ${packaging_dir}/changelog.gz)
add_custom_command(OUTPUT ${packaging_dir}/changelog.gz
                   COMMAND ${VONTRAL_GZIP} -9nkf changelog
                   DEPENDS ${packaging_dir}/changelog
                   WORKING_DIRECTORY ${packaging_dir} VERBATIM)
foreach(page IN ITEMS vontral.1 vontral-map.1)
  add_custom_command(OUTPUT ${packaging_dir}/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${page}
                     COMMAND ${VONTRAL_GZIP} -9nf ${page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
                     WORKING_DIRECTORY ${packaging_dir} VERBATIM)
  list(APPEND compressed ${packaging_dir}/${page}.gz)
  install(FILES ${packaging_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
add_dependencies(vontral compressed_docs)  # so that building vontral alone installs

install(TARGETS vontral RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/distance_map.py
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vontral-map)
install(FILES ${packaging_dir}/copyright ${packaging_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vontral)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "minimum distance between every pair of residues of a PDB file")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vontral reads the heavy atoms of the ATOM records of one PDB coordinate
file, groups them into residues and prints, for every pair of residues,
the shortest distance between an atom of the one and an atom of the other.
The search is exhaustive and the output exact to the last printed digit.
vontral-map draws the result as a residue distance map.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vontral-map runs on Debian's python3 and draws with matplotlib.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib, python3-numpy")
set(CPACK_STRIP_FILES ON)
set(CPACK_VONTRAL_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_notes.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# Install step of vontral.pc (cmake/packaging.cmake): the template made at
# configure time, VONTRAL_PC_IN, given the prefix of this install, written
# under VONTRAL_PC_LIBDIR/pkgconfig.
set(pc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VONTRAL_PC_LIBDIR}/pkgconfig/vontral.pc")
message(STATUS "Installing: ${pc}")
set(VONTRAL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${VONTRAL_PC_IN}" "${pc}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")

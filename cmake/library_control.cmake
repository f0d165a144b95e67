# Run by CPack on the staged packages, after strip_notes.cmake: the control
# files of the shared library's package that dpkg-dev's tools make from the
# library itself, as a Debian build makes them.
#   shlibs   libvontral 1 libvontral1 (>= VERSION): what programs built on
#            it depend on;
#   symbols  every exported symbol, from this version on (dpkg-gensymbols);
# and the package's Depends, from the libraries it needs (dpkg-shlibdeps).
set(package ${CPACK_VONTRAL_LIB_PACKAGE})
set(control ${CPACK_VONTRAL_LIB_CONTROL})
set(version ${CPACK_VONTRAL_VERSION})
file(GLOB library
     "${CPACK_TEMPORARY_DIRECTORY}/lib${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VONTRAL_LIBDIR}/libvontral.so.${version}")
if(NOT library)
  message(FATAL_ERROR "no staged libvontral.so.${version} under ${CPACK_TEMPORARY_DIRECTORY}/lib")
endif()

file(WRITE "${control}/shlibs" "libvontral ${CPACK_VONTRAL_SOVERSION} ${package} (>= ${version})\n")

# Both tools read the package's settings from debian/control, which they
# need to exist only.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/library_control")
file(MAKE_DIRECTORY "${work}/debian")
file(TOUCH "${work}/debian/control")
execute_process(COMMAND dpkg-gensymbols -q -p${package} -v${version} -e${library}
                        -O${work}/symbols
                WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
file(READ "${work}/symbols" symbols)
# The first line names the library; the field after it tells dpkg-shlibdeps
# which development package a build used it through.
string(FIND "${symbols}" "\n" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${symbols}" 0 ${end} head)
string(SUBSTRING "${symbols}" ${end} -1 body)
file(WRITE "${control}/symbols" "${head}* Build-Depends-Package: libvontral-dev\n${body}")

execute_process(COMMAND dpkg-shlibdeps -O -e${library}
                WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE depends ERROR_VARIABLE warnings
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT depends MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${library}: ${depends}")
endif()
# CPackDeb, which runs after this script, reads the package's fields.
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
file(REMOVE_RECURSE "${work}")

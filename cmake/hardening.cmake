# Hardening, as Debian builds its packages (dpkg-buildflags, hardening=+all):
# fortified libc calls, the stack protector, relocations made read-only and
# bound at start, a position-independent executable.  None of these touches
# floating-point code, so the report keeps every digit (the tests compare it
# with the plain build and with fixed outputs).  _FORTIFY_SOURCE needs an
# optimised build; sanitizer builds go without all of it, since ASan checks
# the same calls its own way.
option(VONTRAL_HARDEN "Build with Debian's hardening flags" ON)
if(VONTRAL_HARDEN AND NOT VONTRAL_SANITIZE)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro,-z,now)
endif()

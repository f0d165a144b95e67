# Run by CPack on the staged package: CMake strips the binaries, and this
# drops the compiler's identification section as well, as Debian's dh_strip
# does.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*")
foreach(binary IN LISTS binaries)
  file(READ "${binary}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_VONTRAL_OBJCOPY}" --remove-section=.comment "${binary}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

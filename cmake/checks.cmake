# Warnings, warnings as errors, and sanitizer builds (scripts/sanitize.sh is what CI runs).
add_compile_options(-Wall -Wextra -Wshadow)
option(KORVEX_WERROR "Treat compiler warnings as errors" OFF)
if(KORVEX_WERROR)
  add_compile_options(-Werror)
  # GCC 12 warns falsely at -O3 on std::string's operator+ and replace (GCC bug 105329, mended in 13):
  # a warning there, not an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=restrict)
  endif()
endif()

# address = AddressSanitizer with UndefinedBehaviorSanitizer; thread = ThreadSanitizer.
set(KORVEX_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE KORVEX_SANITIZE PROPERTY STRINGS "" address thread)
if(KORVEX_SANITIZE STREQUAL "address")
  set(korvex_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(KORVEX_SANITIZE STREQUAL "thread")
  set(korvex_sanitize_flags -fsanitize=thread)
elseif(NOT KORVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVEX_SANITIZE must be empty, address or thread, not '${KORVEX_SANITIZE}'")
endif()
if(korvex_sanitize_flags)
  # The fuzz targets bring their own sanitizers; mixing thread in would not link.
  if(KORVEX_BUILD_FUZZ)
    message(FATAL_ERROR "KORVEX_SANITIZE and KORVEX_BUILD_FUZZ are separate builds")
  endif()
  add_compile_options(${korvex_sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${korvex_sanitize_flags})
endif()

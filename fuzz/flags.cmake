# Included from the top-level CMakeLists.txt before any library is defined, so that the libraries
# the fuzz targets link are built with the same instrumentation as the targets themselves.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TESSIVO_FUZZ needs clang (libFuzzer); configure with CC=clang-16 CXX=clang++-16")
endif()

# Coverage instrumentation everywhere; only the fuzz executables link libFuzzer's main.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12 hides <expected> unless __cpp_concepts says 202002L, which clang 16 supports in
# substance (conditionally trivial special members) but does not yet announce. Announce it when
# that is the only obstacle; clang 14 and 15 lack the feature and fail here either way.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
set(tessivo_expected_probe "#include <expected>
std::expected<int, int> f() { return std::unexpected(1); }
int main() { return f().has_value(); }")
check_cxx_source_compiles("${tessivo_expected_probe}" TESSIVO_FUZZ_HAS_EXPECTED)
if(NOT TESSIVO_FUZZ_HAS_EXPECTED)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${tessivo_expected_probe}" TESSIVO_FUZZ_EXPECTED_WITH_CONCEPTS)
  if(NOT TESSIVO_FUZZ_EXPECTED_WITH_CONCEPTS)
    message(FATAL_ERROR "TESSIVO_FUZZ: ${CMAKE_CXX_COMPILER} cannot compile std::expected from "
                        "this libstdc++; clang 16 or later is needed")
  endif()
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
unset(CMAKE_REQUIRED_FLAGS)

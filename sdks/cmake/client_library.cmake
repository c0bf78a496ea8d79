# The libraries customers link (tessivo, acceleration, quorvex) come in two flavours from one set
# of objects, compiled once: position-independent, so that the static archive links into a
# customer's shared object or plugin, and with hidden visibility, so that the shared library
# exports only what the public headers mark with the library's export macro.
#
#   NAME_objects  the objects (an OBJECT library): what tests reaching into the library's
#                 internals link, since the shared flavour does not export them
#   NAME_static   libNAME.a
#   NAME_shared   libNAME.so.SOVERSION, installed with the run path $ORIGIN
#   NAME          the flavour the project's own programs and tests link: shared with
#                 BUILD_SHARED_LIBS=ON, else static
#
# Compatibility: the soname carries the major version; while the major is 0 each minor release
# may break the ABI, so it carries 0.MINOR (libquorvex.so.0.1), and the file name carries the
# whole version (libquorvex.so.0.1.0).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TESSIVO_SOVERSION 0.${PROJECT_VERSION_MINOR})
else()
  set(TESSIVO_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# tessivo_client_library(NAME SOURCES src... INCLUDE dir...
#                        [PUBLIC_SIBLINGS lib...] [PUBLIC_LIBS lib...] [PRIVATE_LIBS lib...])
# PUBLIC_SIBLINGS are other client libraries: each flavour links the same flavour of them.
function(tessivo_client_library name)
  cmake_parse_arguments(L "" "" "SOURCES;INCLUDE;PUBLIC_SIBLINGS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  list(TRANSFORM L_INCLUDE PREPEND "$<BUILD_INTERFACE:" OUTPUT_VARIABLE includes)
  list(TRANSFORM includes APPEND ">")
  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${L_SOURCES})
  set(flavour_properties POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set_target_properties(${objects} PROPERTIES ${flavour_properties})
  target_include_directories(${objects} PUBLIC
    ${includes} $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${objects} PUBLIC cxx_std_23)
  target_link_libraries(${objects} PUBLIC ${L_PUBLIC_SIBLINGS} ${L_PUBLIC_LIBS}
    PRIVATE ${L_PRIVATE_LIBS})

  foreach(kind STATIC SHARED)
    string(TOLOWER ${kind} flavour)
    set(lib ${name}_${flavour})
    add_library(${lib} ${kind} $<TARGET_OBJECTS:${objects}>)
    set_target_properties(${lib} PROPERTIES ${flavour_properties} OUTPUT_NAME ${name}
      EXPORT_NAME ${name})
    target_include_directories(${lib} PUBLIC
      ${includes} $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_compile_features(${lib} PUBLIC cxx_std_23)
    list(TRANSFORM L_PUBLIC_SIBLINGS APPEND _${flavour} OUTPUT_VARIABLE siblings)
    target_link_libraries(${lib} PUBLIC ${siblings} ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  endforeach()
  set(exports ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/exports.map)
  # Installed, each shared library finds its siblings in its own directory (libquorvex.so needs
  # libacceleration.so beside it), wherever the prefix is and whether or not the loader searches
  # it: a program's own run path does not reach the libraries it loads.
  set_target_properties(${name}_shared PROPERTIES VERSION ${PROJECT_VERSION}
    SOVERSION ${TESSIVO_SOVERSION} LINK_DEPENDS ${exports} INSTALL_RPATH "$ORIGIN")
  target_link_options(${name}_shared PRIVATE LINKER:--version-script=${exports})

  if(TESSIVO_SHARED_LIBS)
    add_library(${name} ALIAS ${name}_shared)
  else()
    add_library(${name} ALIAS ${name}_static)
  endif()
endfunction()

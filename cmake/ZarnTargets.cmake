# Helpers shared by every zarn target: warnings, sanitizers, and the library pattern.

# Warnings and sanitizer flags for one target (never directory-wide).
function(zarn_target_options target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                                           -Wshadow -Wnon-virtual-dtor -ffp-contract=off)
  if(ZARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ZARN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ZARN_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${ZARN_SANITIZE})
  endif()
endfunction()

# One library per subsystem: zarn_<name> with the alias zarn::<name>. A
# subsystem with no sources yet is an INTERFACE library that carries its
# headers and its place in the layering, so its users link it already.
#   zarn_add_library(graph SOURCES a.cpp b.cpp PUBLIC_DEPS zarn::schedule)
#   zarn_add_library(mlp PUBLIC_DEPS zarn::gemm zarn::lowering)
function(zarn_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(include_dirs $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(NOT ARG_SOURCES)
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "zarn_add_library(${name}): a library without sources has no private dependencies")
    endif()
    add_library(zarn_${name} INTERFACE)
    add_library(zarn::${name} ALIAS zarn_${name})
    set_target_properties(zarn_${name} PROPERTIES EXPORT_NAME ${name})
    target_include_directories(zarn_${name} INTERFACE ${include_dirs})
    target_link_libraries(zarn_${name} INTERFACE ${ARG_PUBLIC_DEPS})
    target_compile_features(zarn_${name} INTERFACE cxx_std_20)
    install(TARGETS zarn_${name} EXPORT zarnTargets)
    return()
  endif()
  add_library(zarn_${name} STATIC ${ARG_SOURCES})
  add_library(zarn::${name} ALIAS zarn_${name})
  set_target_properties(zarn_${name} PROPERTIES EXPORT_NAME ${name} POSITION_INDEPENDENT_CODE ON)
  target_include_directories(zarn_${name} PUBLIC ${include_dirs})
  target_link_libraries(zarn_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zarn_target_options(zarn_${name})
  install(TARGETS zarn_${name} EXPORT zarnTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# An executable built with the project's warnings and sanitizers.
function(zarn_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  zarn_target_options(${name})
endfunction()

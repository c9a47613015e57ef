# The project version for the code (kv_version: a generated header) and for
# the Windows executables (kv_version_resource: a version resource).
configure_file(${PROJECT_SOURCE_DIR}/cmake/Version.h.in ${PROJECT_BINARY_DIR}/generated/Version.h
               @ONLY)
add_library(kv_version INTERFACE)
target_include_directories(kv_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# kv_version_resource(target description): on Windows, the target's
# executable carries the version and description in its version resource.
function(kv_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(KV_NAME ${target})
  set(KV_DESCRIPTION ${description})
  set(rc ${PROJECT_BINARY_DIR}/generated/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Header-only libraries from the host's Debian packages.
#
# A native build finds them as packages. A cross build must not see the
# rest of the host's /usr/include, so it gets a folder that holds only a link
# to the library's own header folder.
function(dadadev_header_only_library target header_folder probe_header package)
  if(TARGET ${target})
    return()
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(${package} CONFIG REQUIRED)
    return()
  endif()
  find_path(_host_include ${probe_header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(_links ${CMAKE_BINARY_DIR}/host-headers/${package})
  file(MAKE_DIRECTORY ${_links})
  file(CREATE_LINK ${_host_include}/${header_folder} ${_links}/${header_folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${_links})
  unset(_host_include CACHE)
endfunction()

# Header-only libraries installed on the build machine (Debian packages under /usr/include),
# used by the native and the cross build alike. Each one's include folder is a folder of its own
# in the build tree holding only a link to the library's headers, so that no build, the cross
# build above all, ever has /usr/include itself on its path (the build machine's C library
# headers would shadow the target's).
set(KIT_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's header-only libraries are")

# kit_host_headers(TARGET FOLDER): an interface library TARGET whose users include
# <FOLDER/...> from ${KIT_HOST_INCLUDE}/FOLDER.
function(kit_host_headers target folder)
  if(NOT IS_DIRECTORY ${KIT_HOST_INCLUDE}/${folder})
    message(FATAL_ERROR "${KIT_HOST_INCLUDE}/${folder} is missing: tools/deps.sh installs it")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/host-headers/${target})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${KIT_HOST_INCLUDE}/${folder} ${dir}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE)
  # System headers: their own warnings are not ours to fix.
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()

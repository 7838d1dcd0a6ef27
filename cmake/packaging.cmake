# Installation and packages.
#
#   cmake --install build/native --prefix ~/.local
#       the programs into bin/, README.md and docs/ into share/doc/patchkit/
#   cpack --config build/NAME/CPackConfig.cmake
#       a .deb of a Linux build, the zip of a Windows one
#
# The Windows zip holds the .exe files, README.md and docs/ side by side at its top level, so the
# Windows install puts both straight into the prefix. tools/package.sh makes both packages.
include(GNUInstallDirs)

if(WIN32)
  set(KIT_INSTALL_BINDIR .)
  set(KIT_INSTALL_DOCDIR .)
else()
  set(KIT_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(KIT_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
endif()

foreach(program IN LISTS KIT_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KIT_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KIT_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${KIT_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "patchkit developers")
set(CPACK_PACKAGE_CONTACT "patchkit developers <patchkit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Patches translated strings, textures and fonts into an application's data files in place")
set(CPACK_PACKAGE_DESCRIPTION
    "Console programs that write translated content into existing binary data files without\
 changing anything else in them: sorvane (strings into UTF-16 slots), texinsert (DDS pixel data\
 into texture records), brimfold (font data into character blocks), and an extractor beside each.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: computed from the programs' shared libraries where dpkg-shlibdeps is at hand.
  find_program(KIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(KIT_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(STATUS "dpkg-shlibdeps not found: the .deb will list no dependencies")
  endif()
endif()

include(CPack)

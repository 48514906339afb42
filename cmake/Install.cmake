# Where `cmake --install` puts things. Linux: the programs in bin/, the desktop entry, the icons in the hicolor
# theme, the manual pages (compressed) and the package's documents in the standard places under the prefix.
# Windows: the programs side by side at the top, as the installer and the portable .zip hold them.
include(GNUInstallDirs)
if(WIN32)
  set(CMAKE_INSTALL_BINDIR .)
endif()
# Folders that the install creates are world-readable, whatever the umask of the machine that packs them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

# qv3_install_man_page(PAGE): installs the manual page PAGE (a file such as qv3.1, in the source or the build tree,
# possibly made by a build step) gzipped into man/manN. @PROJECT_VERSION@ and @QV3_RELEASE_DATE@ in the page (its
# .TH line) become the project's version and release date. Nothing on Windows.
function(qv3_install_man_page page)
  if(WIN32)
    return()
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[1-9]$" section ${name})
  set(filled ${PROJECT_BINARY_DIR}/man/pages/${name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  # A page made by a build step is filled in when it is made; one in the source tree, at configuration.
  add_custom_command(
    OUTPUT ${filled}
    COMMAND ${CMAKE_COMMAND} -DIN=${page} -DOUT=${filled} -DPROJECT_VERSION=${PROJECT_VERSION}
            -DQV3_RELEASE_DATE=${QV3_RELEASE_DATE} -P ${PROJECT_SOURCE_DIR}/cmake/FillManPage.cmake
    DEPENDS ${page} ${PROJECT_SOURCE_DIR}/cmake/FillManPage.cmake VERBATIM)
  # -n: no name or time stamp in the archive, so the same page always gives the same bytes.
  add_custom_command(OUTPUT ${compressed} COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${filled} ${compressed}
                     DEPENDS ${filled} VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# qv3's completion for bash, where bash-completion looks for it when qv3 is first completed. Nothing on Windows.
if(QV3_BUILD_CLI AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/qv3.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME qv3)
endif()

# The package's documents, where the manual pages point (Linux): a README for those who installed the package
# (packaging/linux/README.md; the source tree's speaks of building), and the documents of docs/ below it as in the
# source tree, so that the README's links hold. The Debian package's copyright and changelog go there too.
set(QV3_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/didarevo3ziv353)
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/README.md DESTINATION ${QV3_DOC_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/architecture.md ${PROJECT_SOURCE_DIR}/docs/compressed-save.md
                ${PROJECT_SOURCE_DIR}/docs/departures.md ${PROJECT_SOURCE_DIR}/docs/large-batches.md
                ${PROJECT_SOURCE_DIR}/docs/packet-format.md ${PROJECT_SOURCE_DIR}/docs/crash-safety.md
          DESTINATION ${QV3_DOC_DIR}/docs)
endif()

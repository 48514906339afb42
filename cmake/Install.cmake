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
# possibly made by a build step) gzipped into man/manN. Nothing on Windows.
function(qv3_install_man_page page)
  if(WIN32)
    return()
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[1-9]$" section ${name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  # -n: no name or time stamp in the archive, so the same page always gives the same bytes.
  add_custom_command(OUTPUT ${compressed} COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${page} ${compressed} DEPENDS ${page} VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# qv3's completion for bash, where bash-completion looks for it when qv3 is first completed. Nothing on Windows.
if(QV3_BUILD_CLI AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/qv3.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME qv3)
endif()

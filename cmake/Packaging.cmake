# The packages, made by cpack from the install rules in the build folder:
#   Linux:   cpack -G DEB       didarevo3ziv353_<version>-1_<arch>.deb
#   Windows: cpack -G NSIS      DidareVO3Ziv353-<version>-win64-setup.exe (installer, uninstaller, Start menu)
#            cpack -G ZIP       DidareVO3Ziv353-<version>-win64-portable.zip (the programs, nothing to install)
# Names and versions come from project(); whatever installs into the programs' folder (qv3 included, once it is
# built) is in the packages without a further line here.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The DidareVO3Ziv353 developers")
set(CPACK_PACKAGE_CONTACT "DidareVO3Ziv353 developers <developers@didarevo3ziv353.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upgrade Qelvarion3 data files (*.QV3) to the current version")
# Short lines, as Debian's control files want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "A small desktop tool: press Update, pick data files, and each recognised"
       "file is written, upgraded when its version is old, to a new file beside"
       "it; the source is never changed. One status line reports each file."
       "Files may also be dropped onto the window. The qv3 command runs the same"
       "update on the command line and shows what a data file holds.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${PROJECT_NAME})
set(CPACK_STRIP_FILES ON)
# The values below reach cpack as they are written here, quotes and backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_IGNORE_FILES /build/ /\\.git/)

if(WIN32)
  set(CPACK_GENERATOR NSIS ZIP)
  set(CPACK_SYSTEM_NAME win64)
  # The window gets the Start menu entry; qv3 is for a command prompt.
  set(CPACK_PACKAGE_EXECUTABLES DidareVO3Ziv353 "Update QV3 Files")
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_DISPLAY_NAME ${PROJECT_NAME})
  set(CPACK_NSIS_PACKAGE_NAME ${PROJECT_NAME})
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/app/icons/DidareVO3Ziv353.ico)
  set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/app/icons/DidareVO3Ziv353.ico)
  # The header of the installer's pages, made from the icon's drawing by scripts/make-icons.sh.
  set(CPACK_PACKAGE_ICON ${PROJECT_SOURCE_DIR}/app/icons/installer-header.bmp)
  # ... and the image of its welcome and finish pages, and the uninstaller's.
  set(CPACK_NSIS_MUI_WELCOMEFINISHPAGE_BITMAP ${PROJECT_SOURCE_DIR}/app/icons/installer-side.bmp)
  set(CPACK_NSIS_MUI_UNWELCOMEFINISHPAGE_BITMAP ${PROJECT_SOURCE_DIR}/app/icons/installer-side.bmp)
  # The icon of the entry in the list of installed programs.
  set(CPACK_NSIS_INSTALLED_ICON_NAME DidareVO3Ziv353.exe)
  set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
  set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
  # One entry in the list of installed programs, whatever the version: a newer installer removes the older one
  # first (in a silent install without asking).
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY ${PROJECT_NAME})
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  # The uninstaller removes the program's key and leaves the vendor's key only when something else is in it.
  set(CPACK_NSIS_DELETE_ICONS_EXTRA "DeleteRegKey /ifempty SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\"")
  # A 64-bit installer for the 64-bit programs: it installs into the 64-bit Program Files and registry view. The
  # installer's own version resource, as the programs have one (1033: U.S. English).
  set(quad ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  string(JOIN "\n" CPACK_NSIS_DEFINES
         "Target amd64-unicode"
         "VIProductVersion ${quad}"
         "VIFileVersion ${quad}"
         "VIAddVersionKey /LANG=1033 ProductName \"${PROJECT_NAME}\""
         "VIAddVersionKey /LANG=1033 ProductVersion \"${quad}\""
         "VIAddVersionKey /LANG=1033 FileVersion \"${quad}\""
         "VIAddVersionKey /LANG=1033 FileDescription \"${PROJECT_NAME} Setup\""
         "VIAddVersionKey /LANG=1033 CompanyName \"${CPACK_PACKAGE_VENDOR}\""
         "VIAddVersionKey /LANG=1033 LegalCopyright \"${CPACK_PACKAGE_VENDOR}\""
         "VIAddVersionKey /LANG=1033 OriginalFilename \"${PROJECT_NAME}-${PROJECT_VERSION}-win64-setup.exe\"")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingPerGenerator.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME didarevo3ziv353)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the programs link (Qt, zlib, libdeflate, the C++ run-time) become the package's dependencies.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The documents every Debian package carries; the changelog's version and date are the project's.
  set(docdir ${QV3_DOC_DIR})
  set(QV3_CHANGELOG_DATE ${QV3_RELEASE_DATE_RFC2822})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${PROJECT_BINARY_DIR}/packaging/changelog
            ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${docdir})
endif()

# qv3's manual page, where the command line keeps it (a page made at build time is installed by the code that makes
# it, with qv3_install_man_page).
foreach(page ${PROJECT_SOURCE_DIR}/cli/qv3.1 ${PROJECT_SOURCE_DIR}/docs/qv3.1)
  if(TARGET qv3 AND EXISTS ${page})
    qv3_install_man_page(${page})
    break()
  endif()
endforeach()

include(CPack)

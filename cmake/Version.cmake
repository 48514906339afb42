# One version number for everything: the project() version becomes qv3/Version.h, which the programs, the Windows
# resources and --version read; the packages take it from the same variable.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${PROJECT_BINARY_DIR}/generated/qv3/Version.h @ONLY)
add_library(qv3_version INTERFACE)
add_library(qv3::version ALIAS qv3_version)
target_include_directories(qv3_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# cmake -DPROGRAM=X.exe -DWINDRES=windres -DVERSION=1.2.3 -DDESCRIPTION=... -DNAME=X.exe [-DINSTALLER=ON] -P resources.cmake
# Reads the resources of a Windows program back with windres and checks its version resource and, for a program
# of ours (not the installer), its manifest: the fields a user sees under Properties > Details, and what the
# loader reads.
foreach(var PROGRAM WINDRES VERSION DESCRIPTION NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "resources.cmake: ${var} is not set")
  endif()
endforeach()
execute_process(COMMAND ${WINDRES} -i ${PROGRAM} -O rc OUTPUT_VARIABLE rc ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windres could not read ${PROGRAM}: ${err}")
endif()
# windres lists the manifest as strings, with each quotation mark doubled.
string(REPLACE "\"\"" "\"" rc "${rc}")
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(quad "${major}\\.${minor}\\.${patch}\\.0")
set(expected
    "FILEVERSION ${major}, ?${minor}, ?${patch}, ?0\n"
    "PRODUCTVERSION ${major}, ?${minor}, ?${patch}, ?0\n"
    "VALUE \"FileVersion\", \"${quad}\""
    "VALUE \"ProductVersion\", \"${quad}\""
    "VALUE \"ProductName\", \"DidareVO3Ziv353\""
    "VALUE \"FileDescription\", \"${DESCRIPTION}\""
    "VALUE \"OriginalFilename\", \"${NAME}\"")
if(NOT INSTALLER)
  # The manifest, resource type 24 (RT_MANIFEST), identifier 1, as text in windres's listing.
  list(APPEND expected "\n1 24 " "requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\""
       "<longPathAware [^>]*>true</longPathAware>" "supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\""
       "assemblyIdentity type=\"win32\" name=\"[A-Za-z0-9.]+\" version=\"${quad}\"")
endif()
set(missing)
foreach(pattern IN LISTS expected)
  if(NOT rc MATCHES "${pattern}")
    list(APPEND missing "${pattern}")
  endif()
endforeach()
if(missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "${PROGRAM} lacks in its resources:\n  ${missing}\nwindres says:\n${rc}")
endif()
message(STATUS "${PROGRAM}: version resource ${VERSION}.0, \"${DESCRIPTION}\"")

# One version number for everything: the project() version becomes qv3/Version.h, which the programs, the Windows
# resources and --version read; the packages take it from the same variable.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${PROJECT_BINARY_DIR}/generated/qv3/Version.h @ONLY)
add_library(qv3_version INTERFACE)
add_library(qv3::version ALIAS qv3_version)
target_include_directories(qv3_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# QV3_RELEASE_DATE (set beside the version in the root CMakeLists.txt) in the forms its users want:
#   QV3_RELEASE_DATE_RFC2822   "Tue, 15 Dec 2026 00:00:00 +0000", for the Debian changelog
if(NOT QV3_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "QV3_RELEASE_DATE must be YYYY-MM-DD, not \"${QV3_RELEASE_DATE}\"")
endif()
# Days since 1970-01-01 of the civil date (the proleptic Gregorian calendar), for the day of the week.
math(EXPR qv3_year "${CMAKE_MATCH_1}")
math(EXPR qv3_month "1${CMAKE_MATCH_2} - 100")
math(EXPR qv3_day "1${CMAKE_MATCH_3} - 100")
if(qv3_month LESS_EQUAL 2)
  math(EXPR qv3_y "${qv3_year} - 1")
  math(EXPR qv3_shifted_month "${qv3_month} + 9")
else()
  set(qv3_y ${qv3_year})
  math(EXPR qv3_shifted_month "${qv3_month} - 3")
endif()
math(EXPR qv3_days "${qv3_y} * 365 + ${qv3_y} / 4 - ${qv3_y} / 100 + ${qv3_y} / 400 + (153 * ${qv3_shifted_month} + 2) / 5 + ${qv3_day} - 1 - 719468")
math(EXPR qv3_weekday "(${qv3_days} + 4) % 7") # 1970-01-01 was a Thursday
set(qv3_weekdays Sun Mon Tue Wed Thu Fri Sat)
list(GET qv3_weekdays ${qv3_weekday} qv3_weekday_name)
math(EXPR qv3_month_index "${qv3_month} - 1")
set(qv3_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET qv3_months ${qv3_month_index} qv3_month_name)
set(QV3_RELEASE_DATE_RFC2822 "${qv3_weekday_name}, ${CMAKE_MATCH_3} ${qv3_month_name} ${qv3_year} 00:00:00 +0000")

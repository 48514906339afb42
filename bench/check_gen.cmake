# Checks qv3-gen together with qv3-load; run by ctest as
#   cmake -DGEN=<qv3-gen> -DLOAD=<qv3-load> -DWORK_DIR=<scratch folder> -P check_gen.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run_ok)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexited with ${rc}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Written, reported, and loadable with every record.
run_ok("${GEN}" --records 2500 --seed 7 "${WORK_DIR}/a.QV3")
file(SIZE "${WORK_DIR}/a.QV3" size)
if(NOT out MATCHES "2500 records, ${size} bytes")
  message(FATAL_ERROR "qv3-gen did not report what it wrote (${size} bytes): ${out}")
endif()
run_ok("${LOAD}" "${WORK_DIR}/a.QV3")
if(NOT out MATCHES ": 2500 records\n")
  message(FATAL_ERROR "qv3-load does not find the 2500 records written: ${out}")
endif()

# Deterministic for a seed; another seed gives another file.
run_ok("${GEN}" "--records=2500" "--seed=7" "${WORK_DIR}/b.QV3")
run_ok("${GEN}" --records 2500 --seed 8 "${WORK_DIR}/c.QV3")
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/a.QV3" "${WORK_DIR}/b.QV3" RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "two runs with seed 7 wrote different files")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/a.QV3" "${WORK_DIR}/c.QV3" RESULT_VARIABLE same)
if(same EQUAL 0)
  message(FATAL_ERROR "seeds 7 and 8 wrote the same file")
endif()

# An empty sample is a valid file too.
run_ok("${GEN}" --records 0 "${WORK_DIR}/empty.QV3")
run_ok("${LOAD}" "${WORK_DIR}/empty.QV3")
if(NOT out MATCHES ": 0 records\n")
  message(FATAL_ERROR "qv3-load on an empty sample: ${out}")
endif()

# Wrong arguments: status 2 and nothing written. A file that cannot be written: status 1.
foreach(args IN ITEMS "" "--records" "--records;x;${WORK_DIR}/bad.QV3" "--records;-1;${WORK_DIR}/bad.QV3"
                      "--records;2147483648;${WORK_DIR}/bad.QV3" "--records;5" "--records;5;a;b" "--bogus;x")
  execute_process(COMMAND "${GEN}" ${args} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "^qv3-gen: ")
    message(FATAL_ERROR "qv3-gen ${args}: status ${rc}, expected 2 with a message; stderr: ${err}")
  endif()
endforeach()
if(EXISTS "${WORK_DIR}/bad.QV3")
  message(FATAL_ERROR "qv3-gen wrote a file although its arguments were wrong")
endif()
execute_process(COMMAND "${GEN}" --records 5 "${WORK_DIR}/no/such/folder/x.QV3" RESULT_VARIABLE rc OUTPUT_QUIET
                ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "x\\.QV3")
  message(FATAL_ERROR "qv3-gen into a missing folder: status ${rc}, expected 1 naming the file; stderr: ${err}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")

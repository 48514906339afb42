# qv3 dump's output, byte for byte, against the outputs kept beside this script. Run by ctest as
#   cmake -DQV3=<qv3> -DGOLDEN=<this folder> -DCORPUS=<fuzz/corpus/dump> -DWORK_DIR=<scratch folder> -P check_dump.cmake
# After an intended change of the output, write the files anew with qv3 dump and review the difference.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(sources "${GOLDEN}/mixed.QV3" "${CORPUS}/all_field_types.pkt" "${CORPUS}/change_log.pkt"
            "${CORPUS}/optional_params.pkt" "${CORPUS}/empty_dataset.pkt")
foreach(source IN LISTS sources)
  get_filename_component(name "${source}" NAME_WE)
  foreach(format csv tsv json jsonl)
    set(actual "${WORK_DIR}/${name}.${format}")
    execute_process(COMMAND "${QV3}" dump --format ${format} "${source}" OUTPUT_FILE "${actual}"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "qv3 dump --format ${format} ${source} exited with ${rc}: ${err}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${GOLDEN}/${name}.${format}" "${actual}"
                    RESULT_VARIABLE differs)
    if(differs)
      message(FATAL_ERROR "qv3 dump --format ${format} of ${source} differs from ${GOLDEN}/${name}.${format} "
                          "(this run's output: ${actual})")
    endif()
  endforeach()
endforeach()

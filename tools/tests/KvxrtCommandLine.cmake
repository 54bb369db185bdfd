# Runs kvxrt (KVXRT) the way scripts/run does and checks its exit codes and
# messages: usage on --help, an unknown option refused, a folder and a
# missing file told apart, and the other files still shown after an error.
# Invoked by CTest as `cmake -DKVXRT=... -DWORK=... -P KvxrtCommandLine.cmake`.

function(expect args code pattern)
  execute_process(COMMAND ${KVXRT} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL code)
    message(FATAL_ERROR "kvxrt ${args}: exit ${rc}, expected ${code}\nstdout: ${out}\nstderr: ${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "kvxrt ${args}: output lacks '${pattern}'\nstdout: ${out}\nstderr: ${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/folder.ini)
file(WRITE ${WORK}/good.ini "[Main]\nServer=alpha\n")

expect("--help" 0 "usage: kvxrt")
expect("-q" 2 "unknown option -q")
expect("" 0 "decimal 123.456 cut to 2 places: 123.45")
expect("${WORK}/good.ini" 0 "\\[Main\\]\n +Server=alpha")
expect("${WORK}/none.ini" 0 "missing, reads as empty")
expect("${WORK}/folder.ini;${WORK}/good.ini" 1 "folder.ini: is a folder.*Server=alpha|Server=alpha.*folder.ini: is a folder")
# Each mapped drive is shown, one whose folder is missing here too (a map
# like README's, written for another machine), in the order of the letters.
set(ENV{KVX_DRIVES} "N=/nonexistent-kvx/n:remote=\\\\srv\\share;C=${WORK};E=/nonexistent-kvx/cd:cdrom")
expect("" 0 "drive C:\\\\ -> ${WORK}\ndrive E:\\\\ -> /nonexistent-kvx/cd \\(folder missing\\)\ndrive N:\\\\ -> /nonexistent-kvx/n \\(folder missing\\)\n")
unset(ENV{KVX_DRIVES})
file(REMOVE_RECURSE ${WORK})

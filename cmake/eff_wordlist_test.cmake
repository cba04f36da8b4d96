# cmake -DWORDLIST=<file> -DWORK=<dir> -P eff_wordlist_test.cmake
#
# Runs the word-list check (eff_wordlist.cmake) on the real list and on
# damaged copies of it: only the real one passes, each damaged one fails
# with its reason.
cmake_minimum_required(VERSION 3.25)

set(check "${CMAKE_CURRENT_LIST_DIR}/eff_wordlist.cmake")
file(MAKE_DIRECTORY "${WORK}")
file(STRINGS "${WORDLIST}" lines)

function(write_list name)
  list(JOIN ARGN "\n" text)
  file(WRITE "${WORK}/${name}.txt" "${text}\n")
endfunction()

# Cut to 7775 lines.
set(cut ${lines})
list(REMOVE_AT cut 7775)
write_list(cut ${cut})
# A word used twice.
set(repeated ${lines})
list(GET lines 0 first)
string(REGEX REPLACE "^.*\t" "" first_word "${first}")
list(REMOVE_AT repeated 1)
list(INSERT repeated 1 "11112\t${first_word}")
write_list(repeated ${repeated})
# Two keys swapped.
set(swapped ${lines})
list(GET lines 0 l0)
list(GET lines 1 l1)
list(REMOVE_AT swapped 0 1)
list(INSERT swapped 0 "${l1}" "${l0}")
write_list(swapped ${swapped})
# A word that is no plain lower-case word.
set(quoted ${lines})
list(REMOVE_AT quoted 2)
list(INSERT quoted 2 "11113\tab\"c")
write_list(quoted ${quoted})

set(cases
  "${WORDLIST}|"
  "${WORK}/cut.txt|has 7775 lines, not 7776"
  "${WORK}/repeated.txt|repeats words"
  "${WORK}/swapped.txt|line 1 has key 11112, expected 11111"
  "${WORK}/quoted.txt|line 3 is not")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(LENGTH parts n)
  set(expected "")
  if(n GREATER 1)
    list(GET parts 1 expected)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DWORDLIST=${file} -DOUTPUT=${WORK}/out.cpp -P ${check}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${file}: the check failed: ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "${expected}")
    message(SEND_ERROR "${file}: expected a failure naming \"${expected}\", got rc=${rc}: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} word-list case(s) failed")
endif()
message(STATUS "word-list check: all cases as expected")

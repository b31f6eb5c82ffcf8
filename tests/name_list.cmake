# tavim_read_name_list(FILE OUT): the names listed in FILE, one a line, with
# '#' starting a comment and blank lines skipped. Used by the scripts that
# check export and import tables.
function(tavim_read_name_list file out)
  file(STRINGS ${file} lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND names "${line}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

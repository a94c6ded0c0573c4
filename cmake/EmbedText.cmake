# What the build-time scripts that turn files into C++ sources share; include() it from a -P script.

# Sets `out` to `text` as a raw string literal closed by `delimiter`; a text that holds the
# literal's end marker would end it early, so it stops the build, naming `what`.
function(brindlex_raw_literal out text delimiter what)
  if(text MATCHES "\\)${delimiter}\"")
    message(FATAL_ERROR "${what} holds the literal's end marker )${delimiter}\"")
  endif()
  set(${out} "R\"${delimiter}(${text})${delimiter}\"" PARENT_SCOPE)
endfunction()

# Writes `content` to `path` only when it changed, so that an unchanged input rebuilds nothing.
function(brindlex_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

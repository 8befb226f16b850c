# orvantis_relink(<variable> <from>=<to>...): in the Markdown text held in
# <variable>, each link whose target is <from>, with or without an anchor,
# now leads to <to>. The packages carry the documents elsewhere than the
# source tree does, and their links must work where they are read.
function(orvantis_relink variable)
  set(text "${${variable}}")
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} from)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${pair}" ${at} -1 to)
    string(REPLACE "](${from})" "](${to})" text "${text}")
    string(REPLACE "](${from}#" "](${to}#" text "${text}")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# tavlin_moc_watch_sources(<target> <sources>...)
# Moc only runs again when a file it scanned before changes, so a source file added since the
# last build (globbed in by CONFIGURE_DEPENDS) would not get its "#include \"x.moc\"" made.
# This writes the target's source list into a header that moc scans; the header changes
# whenever the list does, and that makes moc run again.
function(tavlin_moc_watch_sources target)
  list(SORT ARGN)
  string(REPLACE ";" "\n// " listing "${ARGN}")
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.h)
  file(CONFIGURE OUTPUT ${header} CONTENT "// Sources of ${target}, for moc:\n// ${listing}\n")
  target_sources(${target} PRIVATE ${header})
endfunction()

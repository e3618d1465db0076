# Packs the application archive that the launcher carries: the service program (when one is
# given), the console's static folder and the documentation, all at the archive's root.
#   cmake -DSERVICE=<program or empty> -DSTATIC_DIR=<folder> -DDOCS=<files;...> -DSTAGE=<folder>
#         -DOUTPUT=<zip> [-DSTRIP=<strip program>] -P pack_payload.cmake
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")

if(SERVICE)
  get_filename_component(service_name "${SERVICE}" NAME)
  if(STRIP)
    # Debug information stays in the build tree; the installed program does not need it.
    execute_process(COMMAND "${STRIP}" --strip-debug -o "${STAGE}/${service_name}" "${SERVICE}"
                    RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      file(COPY "${SERVICE}" DESTINATION "${STAGE}")
    endif()
  else()
    file(COPY "${SERVICE}" DESTINATION "${STAGE}")
  endif()
  file(CHMOD "${STAGE}/${service_name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endif()
file(COPY "${STATIC_DIR}" DESTINATION "${STAGE}")
foreach(doc IN LISTS DOCS)
  file(COPY "${doc}" DESTINATION "${STAGE}")
endforeach()

file(GLOB names RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT names)
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUTPUT}" --format=zip "--mtime=2025-01-01 00:00:00 UTC" -- ${names}
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "could not pack ${OUTPUT}")
endif()

# Places a fresh settings database (table S_User, one empty row ID 1) at DB unless a file
# is already there: the operator's settings survive every build. CMake cannot write SQLite
# itself, so the build copies a template made once from smsdatabase.sql; no SQLite tool is
# needed at build time.
if(NOT DB)
  message(FATAL_ERROR "make_settings_db.cmake: pass -DDB=<path of smsdatabase.mdb>")
endif()
if(NOT EXISTS "${DB}")
  get_filename_component(dir "${DB}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  set(tmp "${DB}.new")
  file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/smsdatabase.template.mdb" "${tmp}")
  # Private to its owner: the row holds the service account.
  file(CHMOD "${tmp}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  # NO_REPLACE: a database that appeared meanwhile is kept.
  file(RENAME "${tmp}" "${DB}" NO_REPLACE RESULT renamed)
  file(REMOVE "${tmp}")
endif()

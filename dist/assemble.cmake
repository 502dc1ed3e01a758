# Assembles the distribution folder: cmake -DDIST=... -DINSTALLER=... -DWEBAPP=...
# -DPACKAGE=... -P assemble.cmake. Starts from an empty folder so nothing stale ships.
# file(COPY) keeps permission bits, so run.sh and start.sh stay executable.

foreach(var DIST INSTALLER WEBAPP PACKAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST})
file(COPY ${INSTALLER} DESTINATION ${DIST})
file(COPY
  ${WEBAPP}/app.py
  ${WEBAPP}/main.py
  ${WEBAPP}/wsgi.py
  ${WEBAPP}/generate_secret.py
  ${WEBAPP}/sessions.py
  ${WEBAPP}/store.py
  ${WEBAPP}/guard.py
  ${WEBAPP}/requirements.txt
  ${WEBAPP}/.env
  ${WEBAPP}/run.sh
  ${WEBAPP}/start.sh
  ${WEBAPP}/templates
  ${WEBAPP}/static
  DESTINATION ${DIST}
  PATTERN __pycache__ EXCLUDE)
file(COPY ${PACKAGE} DESTINATION ${DIST}
  PATTERN __pycache__ EXCLUDE
  PATTERN "*.pyc" EXCLUDE)

# cmake -DNPM=<npm> -DPAGE_DIR=<frontend> -DDIST=<output folder> -P build_page.cmake
# Installs the page's packages when they are missing, then builds the page into DIST.
if(NOT EXISTS "${PAGE_DIR}/node_modules/.bin/vite")
  message(STATUS "page: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${PAGE_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${rc})")
  endif()
endif()

execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${DIST}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${PAGE_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: build failed (${rc})")
endif()

# halvorn_browser_test(<name> <file.mjs> [ENV k=v ...] [DEPENDS target ...])
#
# Registers a browser test: node's test runner runs <file.mjs> from tests/browser, where
# scripts/setup.sh has installed playwright-core from the committed package-lock. The test's
# environment names the built programs (HALVORN_BIN_<TARGET>=path) so it can start them.
function(halvorn_browser_test name file)
  cmake_parse_arguments(BT "" "" "ENV;DEPENDS" ${ARGN})
  set(env ${BT_ENV})
  foreach(t IN LISTS BT_DEPENDS)
    string(TOUPPER "${t}" upper)
    list(APPEND env "HALVORN_BIN_${upper}=$<TARGET_FILE:${t}>")
  endforeach()
  add_test(NAME ${name}
           COMMAND node --test ${file}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/browser)
  # The busy store's tests took up to 226 s beside a CPU hog (load 30): the bound
  # leaves room for a busier machine.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600 LABELS browser)
endfunction()

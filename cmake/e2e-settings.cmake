# Initial cache for the end-to-end build: names that resolve only inside the
# tests' private network namespace, where the fixture service answers.
set(BRIMO_PANEL_HOST "panel.brimo.test" CACHE STRING "")
set(BRIMO_SERVICE_ORIGIN "https://panel.brimo.test" CACHE STRING "")
set(BRIMO_SERVICE_DOMAIN "brimo.test" CACHE STRING "")
set(BRIMO_SECOND_SERVICE_HOST "games.brimo.test" CACHE STRING "")
set(BRIMO_STORE_SERVICE "com.brimo.desktop.shell" CACHE STRING "")
set(BRIMO_E2E ON CACHE BOOL "")

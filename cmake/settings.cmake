# Compiled-in settings. Production defaults use reserved ".example" names;
# the end-to-end build (cmake -C cmake/e2e-settings.cmake) sets loopback test
# names in a build directory of its own.
set(BRIMO_PANEL_HOST "app.brimo.example" CACHE STRING "host of the built-in panel address")
set(BRIMO_SERVICE_ORIGIN "https://app.brimo.example" CACHE STRING "origin of the Brimo service (no trailing slash)")
set(BRIMO_SERVICE_DOMAIN "brimo.example" CACHE STRING "domain under which the service hosts lie")
set(BRIMO_SECOND_SERVICE_HOST "play.brimo.example" CACHE STRING "host of the second service admitted by the capability")
set(BRIMO_STORE_SERVICE "com.brimo.desktop.shell" CACHE STRING "credential-store service name shared by all Brimo shells")
set(BRIMO_APP_IDENTIFIER "com.brimo.desktop.vendra" CACHE STRING "application identifier")
set(BRIMO_INSTALLER_PUBLISHER "Brimo" CACHE STRING "signer name an installer's signature must carry")
set(BRIMO_TRUSTED_ROOTS "/etc/ssl/certs/ca-certificates.crt" CACHE STRING "CA bundle an installer's signature must chain to")
option(BRIMO_E2E "register the end-to-end tests (a build with loopback test settings)" OFF)

set(BRIMO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in ${BRIMO_GENERATED_DIR}/brimo/settings.h @ONLY)
add_library(brimo_settings INTERFACE)
target_include_directories(brimo_settings INTERFACE ${BRIMO_GENERATED_DIR})

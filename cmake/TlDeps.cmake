# Every third-party library, found once, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# ICU: the URL rules' mapping of international host names (UTS #46).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# Intel's storage library: the CRC-32 of upload bodies (zlib's polynomial,
# with carry-less multiplication where the processor has it).
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GNU libunistring (no pkg-config file): Unicode properties, normal forms and
# case mapping, independent of any locale (the White_Space property, what a
# downloaded name shows, the case fold of names).
find_path(UNISTRING_INCLUDE_DIR uninorm.h REQUIRED)
find_library(UNISTRING_LIBRARY unistring REQUIRED)
add_library(Unistring::Unistring UNKNOWN IMPORTED)
set_target_properties(Unistring::Unistring PROPERTIES IMPORTED_LOCATION ${UNISTRING_LIBRARY}
                                                      INTERFACE_INCLUDE_DIRECTORIES ${UNISTRING_INCLUDE_DIR})

# Asio is header-only; compile it once per translation unit without
# deprecated interfaces and with coroutine support.
add_library(tl_asio INTERFACE)
target_link_libraries(tl_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tl_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

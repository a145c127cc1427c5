# The release packages, made by CPack from this build with `--target package`:
#   Windows builds: corvantel-<version>-win32.zip or -win64.zip (the program and a short text);
#   this host:      corvantel_<version>-1_amd64.deb (the program, its manual page, the README,
#                   the udev rule as an example and the copyright file).
# The version is the project's. The same commit gives the same bytes from any build folder:
# every time in a package is SOURCE_DATE_EPOCH, or else the commit's (PackagingTime.cmake), and
# no source or build path reaches the program.

# Included before the targets are made, so that every one of them gets these options.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
if(WIN32)
  # A PE file carries its link time unless told not to.
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# The rest runs once every target exists, at the end of the top-level CMakeLists.txt.
function(corvantel_packaging)
  set(CPACK_PACKAGE_NAME corvantel)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "The Corvantel developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stress test of a USB 3.0 link")
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_CORVANTEL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackagingTime.cmake)
  # Only the files below, whatever else the build installs.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};corvantel;release;/")
  # Modes that do not hang on the umask of the machine that builds.
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(package_sources ${CMAKE_SOURCE_DIR}/packaging)
  set(made ${CMAKE_BINARY_DIR}/packaging)

  if(WIN32)
    install(TARGETS corvantel RUNTIME DESTINATION . COMPONENT release)
    # Windows users read CRLF text.
    configure_file(${package_sources}/windows-readme.txt ${made}/README.txt @ONLY
                   NEWLINE_STYLE CRLF)
    install(FILES ${made}/README.txt DESTINATION . COMPONENT release)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(CPACK_PACKAGE_FILE_NAME corvantel-${PROJECT_VERSION}-win64)
    else()
      set(CPACK_PACKAGE_FILE_NAME corvantel-${PROJECT_VERSION}-win32)
    endif()
  else()
    install(TARGETS corvantel RUNTIME DESTINATION bin COMPONENT release)
    # The manual page with the version filled in; gzip -n keeps name and time out of the header.
    configure_file(${package_sources}/corvantel.1 ${made}/corvantel.1 @ONLY)
    add_custom_command(
      OUTPUT ${made}/corvantel.1.gz
      COMMAND gzip -9 -n -c ${made}/corvantel.1 > ${made}/corvantel.1.gz
      DEPENDS ${made}/corvantel.1
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(corvantel_manual ALL DEPENDS ${made}/corvantel.1.gz)
    install(FILES ${made}/corvantel.1.gz DESTINATION share/man/man1 COMPONENT release)
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${package_sources}/copyright
            DESTINATION share/doc/corvantel COMPONENT release)
    # An example only: the rule names no device until its IDs are filled in.
    install(FILES ${CMAKE_SOURCE_DIR}/udev/70-corvantel.rules
            DESTINATION share/doc/corvantel/examples COMPONENT release)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Corvantel developers")
    # The libraries the program needs, read from the program by dpkg-shlibdeps.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/PackagingDebModes.cmake)
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "Corvantel keeps one 64 KiB bulk transfer in flight in each direction of a USB 3.0 link,
polls the device once a second for its PHY and LNK error counts and shows the rates and
counts on one status line. Its exit status tells a script how the run ended. It drives
real devices through libusb, or an emulated device when CORVANTEL_EMULATOR is set.")
  endif()
  include(CPack)
endfunction()
cmake_language(DEFER CALL corvantel_packaging)

# Install rules and packages: on Windows a release zip of the executables,
# the payload and README.txt; on Linux a Debian package with the executables
# in a folder of their own, kelvimoran-ctl on the PATH and a systemd service.
# scripts/package.sh builds them.
set(CPACK_PACKAGE_NAME kelvimoran)
set(CPACK_PACKAGE_VENDOR "Kelvimoran")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "banner responder on 127.0.0.1:80 and pop-up closer")
set(CPACK_PACKAGE_CONTACT "Kelvimoran maintainers <kelvimoran@example.org>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(kv_packaging ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kelvimoran-${PROJECT_VERSION}-win32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME kelvimoran-${PROJECT_VERSION}-win64)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # Notepad-friendly line ends.
  configure_file(${kv_packaging}/windows/README.txt ${PROJECT_BINARY_DIR}/packaging/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS kelvimoran kelvimoran-ctl RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/pqx.dat ${PROJECT_BINARY_DIR}/packaging/README.txt
          DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "Kelvimoran answers every HTTP request that reaches 127.0.0.1:80 with a\n"
         "tiny transparent image, so that advertising hosts pointed at 127.0.0.1\n"
         "show nothing. It runs as the system service kelvimoran.service under its\n"
         "own unprivileged user, controlled with kelvimoran-ctl.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kv_packaging}/debian/postinst
                                         ${kv_packaging}/debian/prerm ${kv_packaging}/debian/postrm)

  # The executables expect pqx.dat and option.ini beside them; option.ini is
  # written at run time, so it lives in /etc, linked from here.
  set(kv_home lib/kelvimoran)
  install(TARGETS kelvimoran kelvimoran-ctl RUNTIME DESTINATION ${kv_home})
  install(FILES ${PROJECT_SOURCE_DIR}/assets/pqx.dat DESTINATION ${kv_home})
  set(kv_links ${PROJECT_BINARY_DIR}/packaging/links)
  file(MAKE_DIRECTORY ${kv_links})
  file(CREATE_LINK /etc/kelvimoran/option.ini ${kv_links}/option.ini SYMBOLIC)
  file(CREATE_LINK ../${kv_home}/kelvimoran-ctl ${kv_links}/kelvimoran-ctl SYMBOLIC)
  install(FILES ${kv_links}/option.ini DESTINATION ${kv_home})
  install(FILES ${kv_links}/kelvimoran-ctl DESTINATION bin)
  install(FILES ${kv_packaging}/debian/kelvimoran.service DESTINATION /lib/systemd/system)

  # Documentation as Debian wants it: copyright, a compressed changelog and
  # manual page.
  foreach(doc changelog kelvimoran-ctl.1)
    configure_file(${kv_packaging}/debian/${doc} ${PROJECT_BINARY_DIR}/packaging/${doc} @ONLY)
    execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/${doc}
                    OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/${doc}.gz)
  endforeach()
  install(FILES ${kv_packaging}/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION share/doc/kelvimoran)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/kelvimoran-ctl.1.gz DESTINATION share/man/man1)
endif()

include(CPack)

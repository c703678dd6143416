# What `cmake --install` puts on a machine, and the Debian package of the
# same programs (`cpack -G DEB`). Under the prefix (default /usr/local):
#   qx/qxsvc         the service, owner root (when installed as root), set-uid
#   qx/libqxui.so    the JNI library, with qx/JavaQX.class, the Java class
#                    whose native methods it implements
#   qx/qxdiag        the diagnostics tool
#   bin/qxsvc, bin/qxdiag   relative links to the two commands
# The controller looks for the service at <prefix>/qx/qxsvc, so that is
# where it goes. Test programs, benchmarks and test peers have no install
# rules. The files are the component "quexa", the links the component
# "commands"; the main job installs "quexa" alone into a staging directory,
# so that its manifest (install_manifest_quexa.txt) leaves a real install's
# install_manifest.txt as it was. The package holds "quexa" only: its
# maintainer scripts (cmake/deb/) make and remove the links, so that it
# never owns /usr/local/bin, and it does not list /usr/local either; a
# purge removes the service's /run/quexa when no qxsvc runs.
if(QX_FUZZ)
  return()
endif()

set(QX_INSTALL_COMPONENT quexa)
set(QX_COMMANDS_COMPONENT commands)
set(qx_dir qx)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# cmake --install does not change owners: run as root, the files are
# root's, and only then does the set-uid bit mean root.
install(TARGETS qxsvc RUNTIME DESTINATION ${qx_dir} COMPONENT ${QX_INSTALL_COMPONENT}
        PERMISSIONS SETUID OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS qxdiag RUNTIME DESTINATION ${qx_dir} COMPONENT ${QX_INSTALL_COMPONENT})
install(TARGETS qxui LIBRARY DESTINATION ${qx_dir} COMPONENT ${QX_INSTALL_COMPONENT})
get_target_property(qx_contract_class qxui QX_CONTRACT_CLASS)
install(FILES ${qx_contract_class} DESTINATION ${qx_dir} COMPONENT ${QX_INSTALL_COMPONENT})

# The links in bin, relative so that they hold under any prefix and
# DESTDIR; listed in the install manifest like the files (by their path
# under the prefix, without DESTDIR).
install(CODE "
  foreach(name qxsvc qxdiag)
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${name}\")
    message(STATUS \"Installing: \${link} -> ../${qx_dir}/\${name}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK \"../${qx_dir}/\${name}\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/bin/\${name}\")
  endforeach()
" COMPONENT ${QX_COMMANDS_COMPONENT})

# The Debian package: the files under /usr/local, where the controller
# looks for the service; the links come from its maintainer scripts. Its
# version is the release string qxsvc -v prints (CMakeLists.txt), e.g.
# 1.0.0-1.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quexa)
# This build tree's component "quexa" alone (project, component, subdirectory).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quexa;${QX_INSTALL_COMPONENT};/")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QX_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/preinst
    ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
    ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
# The package must not list /usr/local: its data is rewritten without it.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/post_build.cmake)
set(CPACK_QX_UNLIST_LOCAL ${CMAKE_CURRENT_LIST_DIR}/deb/unlist_local.py)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Quexa remote-access VPN client: tunnel service, JNI library, diagnostics")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quexa developers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
if(QX_M32)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
# The libraries the programs link, and the tools they run: ip6tables and
# nft (the service's IPv6 firewall), zip (the log upload), ifconfig, route
# and ping (qxdiag), ps (the service's stop command for the user interface).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libgcc-s1, libstdc++6, libssl3, zlib1g, liblzo2-2, iptables, nftables, zip, net-tools, iputils-ping, procps")
include(CPack)

# The check of both (as root; the release build only, as cpack packages
# what was built).
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT QX_SANITIZE AND NOT QX_M32)
  qx_add_command_test(install_tree_and_package
           COMMAND /usr/bin/python3 ${QX_TESTS_DIR}/install/install_check.py ${CMAKE_BINARY_DIR})
  set_tests_properties(install_tree_and_package PROPERTIES LABELS "root;install"
                                                           SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

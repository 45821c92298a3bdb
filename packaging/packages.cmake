# Two Debian packages from one build, made by CPack's DEB generator from the
# same install rules as `cmake --install`: velocrin (the app) and
# velocrin-relay (the server and its service, no GTK). tools/package.sh
# configures the build for /usr and runs it. Included from data/, whose
# files and paths it packs.
set(VELOCRIN_PACKAGE_MAINTAINER "The VELOCRIN developers <packages@velocrin.org>" CACHE STRING
  "Maintainer field of the Debian packages")

set(_here ${CMAKE_CURRENT_LIST_DIR})
configure_file(${_here}/changelog ${_out}/changelog COPYONLY)
velocrin_gzip(${_out}/changelog)
foreach(component app relay)
  set(_pkg velocrin)
  if(component STREQUAL relay)
    set(_pkg velocrin-relay)
  endif()
  install(FILES ${_out}/changelog.gz ${_here}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_pkg}
    COMPONENT ${component})
endforeach()

# The relay's package starts, stops and forgets its service the way
# debhelper's maintainer scripts do.
configure_file(${_here}/relay/conffiles.in ${_out}/relay/conffiles @ONLY)
foreach(script postinst prerm postrm)
  file(COPY ${_here}/relay/${script} DESTINATION ${_out}/relay
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velocrin)
set(CPACK_PACKAGE_VERSION ${VELOCRIN_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELOCRIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VELOCRIN_SOURCE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELOCRIN_SOURCE_URL})
endif()

set(CPACK_DEBIAN_APP_PACKAGE_NAME velocrin)
# The interface is set in Inter and JetBrains Mono; without them the engine
# searches its whole font stack at start. Its symbols come from the colour
# emoji font. CPack adds the computed library dependencies to these.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "fonts-inter, fonts-jetbrains-mono")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS fonts-noto-color-emoji)
set(CPACK_COMPONENT_APP_DESCRIPTION "end-to-end encrypted, post-quantum messenger
Two people exchange text messages and files without accounts, phone numbers
or a server that can read them. Each installation makes its own identity
(ECDH P-256 and ML-KEM-768); a contact address is a short text or a QR code.
Every message is encrypted with AES-256-GCM under a key used once, and
ML-KEM-768 secrets renew the keys regularly. Packets travel through a relay
(package velocrin-relay) or are copied and pasted by hand.
The interface is in Dutch.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME velocrin-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  ${_out}/relay/conffiles ${_out}/relay/postinst ${_out}/relay/prerm ${_out}/relay/postrm)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RELAY_DESCRIPTION "WebSocket relay for the VELOCRIN messenger
The relay groups the messenger's WebSocket connections into rooms, passes
each encrypted packet to the other members of its room, keeps packets for a
short time and replays them to members that join later, and publishes
counters and a ledger of relayed packets over HTTP on the same port.
It runs as the hardened systemd service velocrin-relay, with its flags in
/etc/default/velocrin-relay.")

include(CPack)

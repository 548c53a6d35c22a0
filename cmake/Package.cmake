# The Debian package of the installed program: `cpack -G DEB` in a release
# build configured with the prefix /usr (scripts/package.sh does all of it).
# The library dependencies come from dpkg-shlibdeps, so the Depends line
# follows whatever the build links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quietlark)
set(CPACK_PACKAGE_VENDOR "Quietlark developers")
set(CPACK_PACKAGE_CONTACT
    "Quietlark maintainers <maintainers@users.noreply.c-seed-6e7ae79c.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories in the package are 755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program talks to the sound server through the PulseAudio protocol,
# which both PulseAudio and PipeWire's compatibility server speak.
# RealtimeKit gives the audio worker its real-time priority for a desktop
# user, who cannot take it alone.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, rtkit")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "removes the loudspeakers' sound from the microphone
Quietlark captures the microphone and what the loudspeakers play, keeps the
two aligned and cancels the echo of the loudspeakers in the microphone with
the WebRTC audio processing library, with noise suppression and a high-pass
filter. It plays the cleaned voice into an output device, usually a virtual
cable that conferencing and streaming programs use as their microphone.
.
The package holds the control window with its notification-area icon,
quietlark-headless to run the processing without a window, and
quietlark-eval, quietlark-demo and quietlark-echo-report to measure the
echo canceller offline.")

include(CPack)

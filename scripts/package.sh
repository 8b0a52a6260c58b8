#!/usr/bin/env bash
# Builds the Debian package of the gateway as shipped, in build-package/, and
# prints its path:
#   scripts/package.sh                   build-package/bootgate_VERSION_ARCH.deb
#   scripts/package.sh -DBOOTGATE_SCRIPT_PATH=/opt/app/start.sh
# Arguments go to the configure step, e.g. built-in settings (README, "Built-in
# settings"), and stay in build-package/'s cache like any CMake setting. The
# binary is compiled with Debian's build flags (dpkg-buildflags, every
# hardening feature on) and stripped; its version is the latest entry of
# packaging/debian/changelog.
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-buildflags and dpkg-shlibdeps come with dpkg-dev; CPack picks the files
# to hand to dpkg-shlibdeps with file.
scripts/install-deps.sh dpkg-dev file

# The binary is stripped, so the build path that fixfilepath and fixdebugpath
# map out of the debugging information never ships; left in the flags, that
# path would keep other clones from sharing ccache's objects.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
cxx_flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
linker_flags=$(dpkg-buildflags --get LDFLAGS)
cmake --preset package -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" "$@" >/dev/null
# Only the package's path goes to standard output.
cmake --build --preset package >&2
cpack --preset package >&2

version=$(sed -n '1s/^bootgate (\([^) ]*\)) .*/\1/p' packaging/debian/changelog)
deb=build-package/bootgate_${version}_$(dpkg --print-architecture).deb
[ -s "$deb" ] || { echo "package.sh: CPack did not write $deb" >&2; exit 1; }
echo "$deb"

#!/usr/bin/env bash
# Builds the Debian package from the build tree BUILD and checks it: the files it holds, the
# computed dependencies, the desktop entry, the icon sizes, and that the program extracted
# from it starts: --version, and the window on Qt's offscreen platform until SIGTERM.
#   check_package.sh BUILD
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/morva-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/morva-ftp_*.deb)
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/morva-ftp ./usr/share/applications/morva-ftp.desktop \
         ./usr/share/icons/hicolor/scalable/apps/morva-ftp.svg \
         ./usr/share/icons/hicolor/48x48/apps/morva-ftp.png \
         ./usr/share/icons/hicolor/256x256/apps/morva-ftp.png \
         ./usr/share/doc/morva-ftp/morva-ftp.conf.example ./usr/share/doc/morva-ftp/README.md; do
  grep -qxF "$f" "$work/files" || fail "$f is not in the package"
done
# Nothing of the build's helpers or tests.
! grep -E 'demo-server|screenshot|render-icon|_test$|pure-ftpd' "$work/files" || fail "helpers in the package"

depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
tr ',' '\n' <<<"$depends" | awk '{print $1}' >"$work/depends"
for lib in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 libssl3; do
  grep -qxF "$lib" "$work/depends" || fail "Depends lacks $lib"
done

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/morva-ftp.desktop" || fail "desktop entry"
grep -qx 'Exec=morva-ftp %F' "$work/root/usr/share/applications/morva-ftp.desktop" || fail "Exec line"
grep -qx 'Exec=morva-ftp --mirror' "$work/root/usr/share/applications/morva-ftp.desktop" || fail "the mirror action"
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for size in 48 256; do
  [ "$(png_size "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/morva-ftp.png")" = "${size}x${size}" ] ||
    fail "the ${size} px icon has another size"
done
! grep -iE '^password=(secret|morva)' "$work/root/usr/share/doc/morva-ftp/morva-ftp.conf.example" || fail "example password"

program="$work/root/usr/bin/morva-ftp"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version)
[[ "$version" =~ ^morva-ftp\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version said: $version"
[ "$version" = "morva-ftp $(dpkg-deb -f "$deb" Version)" ] || fail "--version and the package differ"

# The window on the offscreen platform, with no configuration to read; SIGTERM closes it.
HOME="$work" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen \
  env -u MORVA_FTP_CONFIG "$program" 2>"$work/program.err" &
pid=$!
sleep 2
kill -0 $pid 2>/dev/null || { cat "$work/program.err"; fail "the program did not stay up"; }
kill -TERM $pid
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { cat "$work/program.err"; fail "the program ended with $status after SIGTERM"; }
echo "package OK"

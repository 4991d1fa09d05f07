#!/usr/bin/env bash
# Builds the Debian package from the build tree BUILD and checks it: the files it holds, the
# computed dependencies, the desktop entry, the icon sizes, the manual page (every option of
# --help, every configuration variable), the bash completion, lintian's verdict (when lintian
# is there), and that the program extracted from it starts: --version, and the window on Qt's
# offscreen platform until SIGTERM.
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
         ./usr/share/doc/morva-ftp/morva-ftp.conf.example ./usr/share/doc/morva-ftp/README.md \
         ./usr/share/doc/morva-ftp/copyright ./usr/share/doc/morva-ftp/changelog.gz \
         ./usr/share/man/man1/morva-ftp.1.gz ./usr/share/bash-completion/completions/morva-ftp \
         ./usr/lib/systemd/user/morva-ftp-watch@.service; do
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
grep -qx 'Exec=morva-ftp --watch --mirror' "$work/root/usr/share/applications/morva-ftp.desktop" || fail "the watch action"
grep -qx 'Name\[pt_BR\]=Manter o site atualizado' "$work/root/usr/share/applications/morva-ftp.desktop" ||
  fail "the watch action's name"
# The user unit runs the watch without a window on the instance's path.
unit="$work/root/usr/lib/systemd/user/morva-ftp-watch@.service"
grep -qx 'ExecStart=/usr/bin/morva-ftp --batch --watch --mirror %f' "$unit" || fail "the unit's ExecStart"
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/units" && sed 's|/usr/bin/morva-ftp|/bin/true|' "$unit" >"$work/units/morva-ftp-watch@site.service"
  systemd-analyze verify --man=no "$work/units/morva-ftp-watch@site.service" >"$work/unit.err" 2>&1 ||
    { cat "$work/unit.err"; fail "systemd-analyze refuses the unit"; }
fi
# "Open with" offers the program for any file and folder, in English and Portuguese.
entry="$work/root/usr/share/applications/morva-ftp.desktop"
grep -qx 'MimeType=application/octet-stream;text/plain;inode/directory;' "$entry" || fail "MimeType line"
for key in Name Comment; do
  grep -q "^$key=." "$entry" && grep -q "^$key\[pt_BR\]=." "$entry" || fail "$key in English and Portuguese"
done
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for size in 48 256; do
  [ "$(png_size "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/morva-ftp.png")" = "${size}x${size}" ] ||
    fail "the ${size} px icon has another size"
done
! grep -iE '^password=(secret|morva)' "$work/root/usr/share/doc/morva-ftp/morva-ftp.conf.example" || fail "example password"

program="$work/root/usr/bin/morva-ftp"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version)
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help)

# The manual page renders without a warning and names every option of --help and every
# variable of the configuration (read from the source, so a new key needs its line there).
page="$work/root/usr/share/man/man1/morva-ftp.1.gz"
gzip -t "$page" || fail "the manual page is not gzip"
zcat "$page" | groff -man -ww -z 2>"$work/groff.err" || fail "groff failed on the manual page"
[ ! -s "$work/groff.err" ] || { cat "$work/groff.err"; fail "groff warns about the manual page"; }
if command -v man >/dev/null; then
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man warns about the manual page"; }
else
  zcat "$page" | groff -man -Tutf8 >"$work/man.txt"
fi
# man hyphenates and justifies; the names are read back from the page's source instead.
zcat "$page" | sed 's/\\-/-/g' >"$work/man.src"
options=$(grep -oE '^ +(-[a-z], )?--[a-z-]+' <<<"$help" | grep -oE -- '--[a-z-]+|-[a-z]')
[ -n "$options" ] || fail "no options read from --help"
for option in $options; do
  grep -qF -- "$option" "$work/man.src" || fail "the manual page lacks $option"
done
variables=$(grep -oE '"MORVA_FTP_[A-Z_]+"' "$(dirname "$0")/../../src/app/configuration.cpp" | tr -d '"' | sort -u)
[ -n "$variables" ] || fail "no variables read from the configuration"
for variable in $variables; do
  grep -qF "$variable" "$work/man.src" || fail "the manual page lacks $variable"
done
grep -q '^\.SH EXIT STATUS' "$work/man.src" && grep -q '^\.SH FILES' "$work/man.src" ||
  fail "the manual page lacks EXIT STATUS or FILES"
grep -q "morva-ftp $(dpkg-deb -f "$deb" Version)" "$work/man.src" || fail "the manual page's version"

# The bash completion offers the options of --help, a folder after --mirror.
completion="$work/root/usr/share/bash-completion/completions/morva-ftp"
bash -n "$completion" || fail "the completion does not parse"
for option in $options; do
  [ "${#option}" -le 2 ] || grep -qF -- "$option" "$completion" || fail "the completion lacks $option"
done
if [ -r /usr/share/bash-completion/bash_completion ]; then
  mkdir -p "$work/cwd/site" && touch "$work/cwd/index.html"
  offered=$(cd "$work/cwd" && bash -c '. /usr/share/bash-completion/bash_completion; . "$1"
    COMP_WORDS=(morva-ftp --dry); COMP_CWORD=1; COMP_LINE="morva-ftp --dry"; COMP_POINT=${#COMP_LINE}
    _morva_ftp morva-ftp --dry morva-ftp; echo "${COMPREPLY[*]}"
    COMP_WORDS=(morva-ftp --mirror ""); COMP_CWORD=2; COMP_LINE="morva-ftp --mirror "; COMP_POINT=${#COMP_LINE}
    _morva_ftp morva-ftp "" --mirror; echo "${COMPREPLY[*]}"' _ "$completion")
  [ "$offered" = $'--dry-run\nsite' ] || fail "the completion offered: $offered"
fi

# lintian, when the machine has it: no error (warnings are printed, not failed on).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1 || true
  cat "$work/lintian.out"
  ! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"
fi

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

#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of the build tree, made on first use.
#   wine.sh PREFIX WINE-LOADER PROGRAM [ARG...]
# Used as the build's cross-compiling emulator, so ctest and the test discovery run
# every Windows test program through it.
set -euo pipefail
prefix=$1 wine=$2
shift 2
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
wineserver=$(dirname "$wine")/wineserver

if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Parallel tests share the prefix: one of them makes it, the others wait.
  exec 9>"$prefix.lock"
  flock -w 300 9
  if [ ! -f "$prefix/.ready" ]; then
    echo "wine.sh: making the Wine prefix $prefix" >&2
    DISPLAY= timeout 300 "$wine" wineboot -i >/dev/null 2>&1
    # Without a window manager each message box takes 2 s to close unless Wine
    # manages its own windows.
    DISPLAY= timeout 60 "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
      >/dev/null 2>&1
    # Wine has no "MS Serif"; its stand-in must be as narrow, or the version label is cut
    # off (the FLTK window uses the same one).
    DISPLAY= timeout 60 "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "MS Serif" \
      /d "Liberation Sans Narrow" /f >/dev/null 2>&1
    timeout 60 "$wineserver" -w
    touch "$prefix/.ready"
  fi
  exec 9>&-
fi
# The window frame draws its buttons' symbols in Marlett (fonts-wine). This Wine does not
# read the fonts of its own data folder, where that package puts it, but it does read the
# prefix's Fonts folder. Only that font: the others would change the layout's text.
marlett=/usr/share/wine/fonts/marlett.ttf fonts=$prefix/drive_c/windows/Fonts
if [ -f "$marlett" ] && [ -d "$fonts" ] && [ ! -f "$fonts/marlett.ttf" ]; then
  cp "$marlett" "$fonts/.marlett.$$" && mv -f "$fonts/.marlett.$$" "$fonts/marlett.ttf"
fi
exec "$wine" "$@"

# The Windows programs in bench/run.sh (sourced by it, after its settings): a Release
# x86-64 build, run under wine64 on the same X servers as the Linux programs. Each server
# has a Wine prefix of its own, kept between runs of the script, and a wineserver that
# stays up for the whole series, so that every start, the yardstick's included, finds
# Wine as warm as the one before.

wbdir=${bdir}-win64
wine_loader=/usr/lib/wine/wine64
wineserver_bin=/usr/lib/wine/wineserver64
wine_prefixes=()

windows_build() {
  local toolchain=$root/cmake/toolchains/x86_64-w64-mingw32.cmake
  echo "== build (Release, Windows x86-64, $wbdir/)"
  cmake -S . -B "$wbdir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DTILLKICK_GUI=ON -DTILLKICK_TESTS=OFF >/dev/null
  cmake --build "$wbdir"
  cmake -S bench -B "$wbdir"/tools -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$wbdir"/tools
}

prefix_of() { echo "$root/$wbdir/bench-prefix/$1"; }  # SERVER
use_prefix() {                                          # SERVER
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPREFIX=$(prefix_of "$1")
}
wineserver_pid() { cat "$work/$1.wineserver"; }  # SERVER

# windows_start SERVER...: a prefix and a lasting wineserver for each server
windows_start() {
  local s pfx first=""
  for s in "$@"; do
    pfx=$(prefix_of "$s")
    if [ ! -f "$pfx/.ready" ]; then
      rm -rf "$pfx"
      if [ -n "$first" ]; then
        cp -a "$first" "$pfx"
      else
        echo "== making the Wine prefix $pfx"
        DISPLAY='' "$root/tests/win32/wine.sh" "$pfx" "$wine_loader" cmd /c exit >/dev/null 2>&1 ||
          die "no Wine prefix"
      fi
    fi
    # a server left over from an interrupted run would not last for the series
    WINEPREFIX=$pfx timeout 30 "$wineserver_bin" -k 2>/dev/null || true
    WINEPREFIX=$pfx timeout 30 "$wineserver_bin" -w 2>/dev/null || true
    first=$pfx
  done
  for s in "$@"; do
    pfx=$(prefix_of "$s")
    WINEPREFIX=$pfx "$wineserver_bin" -f -p >/dev/null 2>&1 &
    echo "$!" >"$work/$s.wineserver"
    wine_prefixes+=("$pfx")
  done
}

windows_cleanup() {
  local pfx
  for pfx in "${wine_prefixes[@]}"; do
    WINEPREFIX=$pfx timeout 20 "$wineserver_bin" -k 2>/dev/null || true
  done
}

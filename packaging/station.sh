# The station folders: one per program, in the user's data folder, where the menu entries
# start the programs. Sourced by the program wrappers and by tillkick-real-board, which set
# `prefix` (the installation's /usr) first.
#
# A station holds WinIo32.dll, a link to the package's library, and a copy of that library's
# WinIo32.sys for the user to edit. Which library is the one the program would use: the
# real-port library for the board that tillkick-real-board chose, otherwise the simulated
# board. A link or an untouched WinIo32.sys from the other library follows that
# choice; whatever the user put or changed there stays as it is.

station_dir() {  # PROFILE
  local base
  # A relative XDG_DATA_HOME is invalid and ignored, as the base directory rules say.
  case ${XDG_DATA_HOME:-} in
    /*) base=$XDG_DATA_HOME ;;
    *) base=${HOME:?no HOME for the station folder}/.local/share ;;
  esac
  echo "$base/tillkick/$1"
}

# The administrator's choice, which tillkick-real-board writes: /etc/tillkick for the
# package in /usr, the etc/ beside an unpacked copy's usr/.
station_etc() {
  local root
  root=$(dirname "$prefix")
  echo "${root%/}/etc/tillkick"
}

station_board() {  # the profile of this machine's real board, or nothing
  local f
  f=$(station_etc)/real-board
  [ -r "$f" ] || return 0
  sed -n 's/^board=\([a-z0-9]*\)$/\1/p' "$f" | tail -n 1
}

station_library() {  # PROFILE: simboard or ports, the library the program would use
  if [ "$(station_board)" = "$1" ]; then echo ports; else echo simboard; fi
}

# which FILE: simboard or ports when FILE is that library's file or a link to it, mine for
# anything else, none when there is nothing (a dangling link to a package's library counts
# as that library's: the package was moved or removed, or is a version that kept its
# libraries under share/)
station_which() {
  local name k
  name=$(basename "$1")
  for k in simboard ports; do
    if [ -L "$1" ]; then
      case $(readlink "$1") in */lib/tillkick/$k/$name | */share/tillkick/$k/$name) echo $k; return ;; esac
    elif [ -f "$1" ] && cmp -s "$1" "$prefix/lib/tillkick/$k/$name"; then
      echo $k; return
    fi
  done
  if [ -e "$1" ] || [ -L "$1" ]; then echo mine; else echo none; fi
}

# station_prepare PROFILE: makes the folder or brings it to the library in use; prints it.
# Every change is one rename or one new name, so that a program running there, or a
# second start at the same time, never sees a file half written.
station_prepare() {
  local dir want src have tmp
  dir=$(station_dir "$1")
  want=$(station_library "$1")
  src=$prefix/lib/tillkick/$want
  [ -d "$dir" ] || echo "tillkick-$1: making the station folder $dir" >&2
  mkdir -p "$dir"

  have=$(station_which "$dir/WinIo32.dll")
  if [ "$have" = none ]; then
    ln -s "$src/WinIo32.dll" "$dir/WinIo32.dll" 2>/dev/null || true  # a second start made it
  elif [ "$have" != mine ] && { [ "$have" != "$want" ] ||
    { [ -L "$dir/WinIo32.dll" ] && [ "$(readlink "$dir/WinIo32.dll")" != "$src/WinIo32.dll" ]; }; }; then
    # the other library, or this one where the package was before
    tmp=$dir/.WinIo32.dll.$$
    ln -sfn "$src/WinIo32.dll" "$tmp"
    mv -fT "$tmp" "$dir/WinIo32.dll"
  fi

  have=$(station_which "$dir/WinIo32.sys")
  if [ "$have" = none ] || { [ "$have" != mine ] && [ "$have" != "$want" ]; }; then
    tmp=$dir/.WinIo32.sys.$$
    cp "$src/WinIo32.sys" "$tmp"
    if [ "$have" = none ]; then
      ln "$tmp" "$dir/WinIo32.sys" 2>/dev/null || true  # never over one made meanwhile
      rm -f "$tmp"
    else
      mv -fT "$tmp" "$dir/WinIo32.sys"
    fi
  fi
  echo "$dir"
}

# station_status PROFILE: one line saying where the station is and what it holds
station_status() {
  local dir what
  dir=$(station_dir "$1")
  if [ ! -d "$dir" ]; then
    echo "$1 station: $dir, not made yet (the menu entry makes it)"
    return
  fi
  case $(station_which "$dir/WinIo32.dll") in
    simboard) what="the simulated board" ;;
    ports) what="the real-port library" ;;
    mine) what="a WinIo32.dll of its own" ;;
    none) what="no WinIo32.dll" ;;
  esac
  [ "$(station_which "$dir/WinIo32.sys")" = mine ] && what="$what, with a WinIo32.sys of its own"
  case $(station_which "$dir/WinIo32.dll") in
    simboard | ports)
      [ "$(station_which "$dir/WinIo32.dll")" = "$(station_library "$1")" ] ||
        what="$what; the next start from the menu links the library the program uses now" ;;
  esac
  echo "$1 station: $dir, $what"
}

# Shared by the package scripts that install the .deb: source it, then call
# overlay_system SCRATCH in a mount namespace of the script's own (unshare -m). /usr, /etc,
# /var and /run are then overlaid with folders in SCRATCH, so that the machine is left as
# it was, and systemd looks as if it did not run. Returns 1 when that cannot be.
overlay_system() {
  # The upper layers on a tmpfs: an overlay cannot have its upper layer on another overlay,
  # which is what / is in many containers.
  local d
  mkdir -p "$1"
  mount -t tmpfs tmpfs "$1" || return 1
  for d in usr etc var run; do
    mkdir -p "$1/$d/up" "$1/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$1/$d/up,workdir=$1/$d/work" "/$d" || return 1
  done
  # The maintainer scripts talk to systemd where it runs; this one is not the machine's.
  rm -rf /run/systemd/system
}

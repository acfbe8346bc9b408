# Shared by the scripts that run Debian's Orca headless (tests/e2e/orca.sh, bench/atspi.sh).
# orca_home DIR: makes DIR the HOME of Orca and of speech-dispatcher, fresh each run, and
# starts the session's own speech-dispatcher (its pid in $speechd_pid).
# - Speech goes into ALSA's null sink: without a sound device the dispatcher refuses to
#   start, and Orca then tries to start it again before each phrase, which can hold Orca up
#   for good.
# - Orca writes its debug log through a block buffer, so the last phrases of a step would
#   sit in it until later output pushed them out; its own customization hook makes it
#   line-buffered.
orca_home() {
  export HOME=$1
  mkdir -p "$HOME/.config/speech-dispatcher" "$HOME/.local/share/orca"
  printf 'from orca import debug\nif debug.debugFile:\n    debug.debugFile.reconfigure(line_buffering=True)\n' \
    >"$HOME/.local/share/orca/orca-customizations.py"
  printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"
  printf 'AudioOutputMethod "alsa"\nDefaultModule dummy\n' >"$HOME/.config/speech-dispatcher/speechd.conf"
  speech-dispatcher -s -t 0 >/dev/null 2>&1 &
  speechd_pid=$!
}

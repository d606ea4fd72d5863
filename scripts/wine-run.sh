#!/usr/bin/env bash
# Runs a Windows executable under wine with the environment that the Windows build's tests need:
# quiet, headless, and no Mono/Gecko prompts. WINEPREFIX comes from the caller.
export WINEDEBUG="${WINEDEBUG:--all}"
export DISPLAY=
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"

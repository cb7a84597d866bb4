#!/usr/bin/env bash
# Seeds a simulated Windows machine for a demonstration of the service: two AI desktop
# applications, a local model server and a few ordinary processes. Needs vorn-sim on PATH
# (build/dev/sim/bin); afterwards point VORN_SIM_DIR at DIR.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
users='C:\Users\operator'

vorn-sim init "$dir"
vorn-sim add-process "$dir" explorer.exe 'C:\Windows\explorer.exe' >/dev/null
vorn-sim add-process "$dir" svchost.exe >/dev/null  # a system process: its path is not readable
vorn-sim add-process "$dir" claude.exe "$users"'\AppData\Local\Programs\Claude\claude.exe' >/dev/null
vorn-sim add-process "$dir" claude.exe "$users"'\AppData\Local\Programs\Claude\claude.exe' >/dev/null
vorn-sim add-process "$dir" ChatGPT.exe "$users"'\AppData\Local\Programs\ChatGPT\ChatGPT.exe' >/dev/null
vorn-sim add-process "$dir" ollama.exe "$users"'\AppData\Local\Programs\Ollama\ollama.exe' >/dev/null
vorn-sim add-process "$dir" notepad.exe 'C:\Windows\System32\notepad.exe' >/dev/null
vorn-sim processes "$dir"

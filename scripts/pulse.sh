#!/usr/bin/env bash
# Starts or stops a private PulseAudio daemon with two null sinks on its own socket.
#   scripts/pulse.sh start DIR   prints the exports to eval (PULSE_SERVER, ...)
#   scripts/pulse.sh stop DIR
set -euo pipefail
cmd=$1
dir=$2
case "$cmd" in
start)
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" pulseaudio -D --system=false \
    --exit-idle-time=-1 --disallow-exit -n --use-pid-file=yes \
    --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    --load="module-null-sink sink_name=out0 format=float32le rate=48000 channels=2 norewinds=1 sink_properties=device.description=Out0" \
    --load="module-null-sink sink_name=out1 format=float32le rate=48000 channels=2 norewinds=1 sink_properties=device.description=Out1" \
    --load="module-always-sink" \
    --log-target="file:$dir/pa.log" >/dev/null 2>&1
  for _ in $(seq 1 100); do
    [ -S "$dir/native" ] && break
    sleep 0.05
  done
  [ -S "$dir/native" ] || { echo "pulseaudio did not start; see $dir/pa.log" >&2; exit 1; }
  PULSE_SERVER="unix:$dir/native" pactl set-default-sink out0 >/dev/null 2>&1 || true
  echo "export PULSE_SERVER=unix:$dir/native"
  ;;
stop)
  pidfile="$dir/run/pulse/pid"
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  fi
  ;;
esac

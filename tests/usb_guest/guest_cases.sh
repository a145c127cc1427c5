# What the guest's tables share (busybox sh, sourced): the USB modules, the reference device
# started with its scenario and waited for until the host side has enumerated it, the program run
# and ended by SIGINT, and the results on standard output, one block per case, texts in base64:
#   case NAME / bus N / stop S / exit N / elapsed_ms N / out B64 / err B64 / log B64 / end
program=/corvantel/corvantel
gadget=/corvantel/corvantel_gadget

uptime_ms() {
  read -r up rest </proc/uptime
  echo $((${up%.*} * 1000 + (1${up#*.} - 100) * 10))
}

device_dir() {
  for dir in /sys/bus/usb/devices/*; do
    if [ "$(cat "$dir/idVendor" 2>/dev/null)" = 1d50 ] &&
       [ "$(cat "$dir/idProduct" 2>/dev/null)" = 6150 ]; then
      echo "$dir"
      return 0
    fi
  done
  return 1
}

# Waits up to 15 s for the device to be configured with its interface, its node present.
wait_enumerated() {
  tries=0
  while [ $tries -lt 300 ]; do
    dir=$(device_dir) && [ -e "$dir/$(basename "$dir"):1.0" ] && [ -e "/dev/bus/usb/$(printf %03d "$(cat "$dir/busnum")")/$(printf %03d "$(cat "$dir/devnum")")" ] && return 0
    sleep 0.05
    tries=$((tries + 1))
  done
  return 1
}

# Waits up to 10 s for the device to be gone from the host side.
wait_gone() {
  tries=0
  while device_dir >/dev/null && [ $tries -lt 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
}

start_device() {
  rm -f /tmp/device.log
  "$gadget" --log=/tmp/device.log "$1" 2>/tmp/device.err &
  device_pid=$!
  if wait_enumerated; then
    echo "bus $(cat "$(device_dir)/busnum")"
  else
    echo "note the device did not enumerate: $(cat /tmp/device.err)"
  fi
}

# Whether a child has ended (a zombie, state Z, or gone), waiting up to 5 s.
ended_within_5s() {
  tries=0
  while [ $tries -lt 100 ]; do
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ] && return 0
    sleep 0.05
    tries=$((tries + 1))
  done
  return 1
}

# Ends the device: SIGTERM, then SIGKILL. A device stuck in the kernel (state D) is left
# behind with a note rather than waited for, so that the table still ends.
stop_device() {
  kill -TERM "$device_pid" 2>/dev/null
  if ! ended_within_5s "$device_pid"; then
    kill -KILL "$device_pid" 2>/dev/null
    if ! ended_within_5s "$device_pid"; then
      echo "note the device did not end: $(cat "/proc/$device_pid/stack" 2>/dev/null | tr '\n' ' ')"
      return
    fi
  fi
  wait "$device_pid" 2>/dev/null
  wait_gone
}

emit() {
  echo "out $(base64 -w 0 <"$1")"
  echo "err $(base64 -w 0 <"$2")"
  cat /tmp/device.err >>/tmp/device.log
  echo "log $(base64 -w 0 </tmp/device.log)"
  echo "end"
}

# run_case NAME SCENARIO STOP ENVIRONMENT [ARGUMENT...]: ENVIRONMENT is VAR=VALUE or -.
run_case() {
  name=$1 scenario=$2 stop=$3 environment=$4
  shift 4
  echo "case $name"
  start_device "$scenario"
  echo "stop $stop"
  [ "$environment" = - ] && environment=CORVANTEL_CASE="$name"
  started=$(uptime_ms)
  # A program that would not end after SIGINT is killed 30 s later.
  env "$environment" timeout -s KILL $((stop + 30)) timeout -s INT "$stop" "$program" "$@" \
    </dev/null >/tmp/out 2>/tmp/err
  status=$?
  ended=$(uptime_ms)
  echo "exit $status"
  echo "elapsed_ms $((ended - started))"
  stop_device
  emit /tmp/out /tmp/err
}

# A second program while the first holds the device.
held_case() {
  echo "case held_by_another_process"
  start_device ""
  echo "stop 5"
  timeout -s TERM 20 "$program" -no_read -no_write </dev/null >/tmp/holder.out 2>&1 &
  holder=$!
  tries=0
  until grep -q "setup C0 01 0001" /tmp/device.log 2>/dev/null || [ $tries -ge 300 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  started=$(uptime_ms)
  timeout -s KILL 30 timeout -s INT 5 "$program" </dev/null >/tmp/out 2>/tmp/err
  status=$?
  ended=$(uptime_ms)
  kill -TERM "$holder"
  wait "$holder"
  echo "holder_exit $?"
  echo "exit $status"
  echo "elapsed_ms $((ended - started))"
  stop_device
  emit /tmp/out /tmp/err
}

# dummy_hcd as a SuperSpeed host controller (a USB 2 port with "high"), Raw Gadget on its UDC.
load_modules() {
  insmod /modules/usb-common.ko
  insmod /modules/usbcore.ko
  insmod /modules/udc-core.ko
  if [ "$1" = high ]; then
    insmod /modules/dummy_hcd.ko
  else
    insmod /modules/dummy_hcd.ko is_super_speed=1
  fi
  insmod /modules/raw_gadget.ko
}

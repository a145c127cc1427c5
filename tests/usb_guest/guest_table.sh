# The table of cases run inside the guest (busybox sh), one boot for all: each case starts the
# reference device with its scenario, waits until the host side has enumerated it, runs the
# program (ended by SIGINT after STOP seconds unless it ends first) and ends the device. The
# results go to standard output, one block per case, the texts in base64:
#   case NAME / bus N / stop S / exit N / elapsed_ms N / out B64 / err B64 / log B64 / end
# The host's checker (guest_table_test.cpp) holds the expectations.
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

stop_device() {
  kill -TERM "$device_pid" 2>/dev/null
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

insmod /modules/usb-common.ko
insmod /modules/usbcore.ko
insmod /modules/udc-core.ko
insmod /modules/dummy_hcd.ko is_super_speed=1
insmod /modules/raw_gadget.ko
echo "table start $(uptime_ms)"

run_case stream_default "phy=5:1;lnk=100:10" 4 -
run_case stream_data "data=0x12345678,0xA5A5A5A5" 3 - -data=0x12345678,0xA5A5A5A5
run_case pattern_checked "data=0x12345678,0xA5A5A5A5" 2 -
run_case device_1_of_one "" 3 - -device=1
held_case
run_case usb_filter_names_the_device "" 3 CORVANTEL_USB=1d50:6150
run_case usb_filter_names_another "" 3 CORVANTEL_USB=1234:abcd
run_case stalled_read "read_fail=20" 10 -
run_case stalled_write "write_fail=20" 10 -
run_case stalled_start_request "ep0_fail=1" 10 -
run_case stalled_poll "ep0_fail=3" 10 -
run_case stalled_poll_ignored "ep0_fail=3" 4 - -ignore_EP0_errors
run_case short_status_reply "ep0_bytes=50" 10 -
run_case read_never_answered "read_hang=10" 3 -
run_case write_never_answered "write_hang=10" 3 -
run_case control_never_answered "ep0_hang=3" 4 -
# The kernel ends the transfers in flight at an unplug in more than one way; a few runs meet
# more of them.
for run in 1 2 3; do
  run_case unplug_streaming_$run "unplug_ms=1500" 10 -
done
run_case unplug_idle "unplug_ms=1500" 10 - -no_read -no_write
run_case high_speed_device "high_speed=1" 3 -

# A USB 2 port: the host controller without SuperSpeed.
rmmod dummy_hcd
insmod /modules/dummy_hcd.ko
run_case usb2_port "" 3 -

echo "table done $(uptime_ms)"
sleep 1

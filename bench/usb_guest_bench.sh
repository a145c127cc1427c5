# The guest's bench table (busybox sh): the program and the least client of its design through
# the same driver, the same kernel stack and the same reference device, alternating, each run
# with a device of its own; the device's log holds its transfers and when they ended.
. /guest_cases.sh

load_modules super
echo "table start $(uptime_ms)"
seconds=${BENCH_SECONDS:-6}
for round in 1 2 3; do
  run_case "program_$round" "" "$seconds" -
  echo "case least_client_$round"
  start_device ""
  bus=$(printf %03d "$(cat "$(device_dir)/busnum")")
  timeout -s KILL "$seconds" /corvantel/usb_least_client \
    "\\\\?\\usb#bus_$bus&port_1#{ae18aa60-7f6a-11d4-97dd-00010229b959}" </dev/null >/tmp/out 2>/tmp/err
  echo "exit $?"
  stop_device
  emit /tmp/out /tmp/err
done
echo "table done $(uptime_ms)"
sleep 1

# The table of cases run inside the guest, one boot for all (busybox sh): each case starts the
# reference device with its scenario, runs the program and ends the device (guest_cases.sh). The
# host's checker, guest_table_test.cpp, holds the expectations.
. /guest_cases.sh

load_modules super
echo "table start $(uptime_ms)"

# STOP leaves room for the program's start on a loaded host (under TCG at load 15 its start
# request came 1.5 to 3.9 s after the device started): what a case waits for, a poll, a hang,
# comes well before its stop.

run_case stream_default "phy=5:1;lnk=100:10" 5 -
run_case stream_data "data=0x12345678,0xA5A5A5A5" 5 - -data=0x12345678,0xA5A5A5A5
run_case pattern_checked "data=0x12345678,0xA5A5A5A5" 4 -
run_case device_1_of_one "" 3 - -device=1
held_case
run_case usb_filter_names_the_device "" 5 CORVANTEL_USB=1d50:6150
run_case usb_filter_names_another "" 3 CORVANTEL_USB=1234:abcd
run_case stalled_read "read_fail=20" 10 -
run_case stalled_write "write_fail=20" 10 -
run_case stalled_start_request "ep0_fail=1" 10 -
run_case stalled_poll "ep0_fail=3" 10 -
run_case stalled_poll_ignored "ep0_fail=3" 6 - -ignore_EP0_errors
run_case short_status_reply "ep0_bytes=50" 10 -
run_case read_never_answered "read_hang=10" 5 -
run_case write_never_answered "write_hang=10" 5 -
run_case control_never_answered "ep0_hang=3" 6 -
# The kernel ends the transfers in flight at an unplug in more than one way; a few runs meet
# more of them.
for run in 1 2 3; do
  run_case unplug_streaming_$run "unplug_ms=1500" 10 -
done
run_case unplug_idle "unplug_ms=1500" 10 - -no_read -no_write
# At high speed the program reads the BOS of a bcdUSB 0x0210 device each time it lists the bus,
# about a second's worth of control requests here before the start request.
run_case high_speed_device "high_speed=1" 7 -

# A USB 2 port: the host controller without SuperSpeed.
rmmod dummy_hcd
insmod /modules/dummy_hcd.ko
run_case usb2_port "" 7 -

echo "table done $(uptime_ms)"
sleep 1

// The program's own texts that several tests expect byte for byte, written once here from what a
// user is meant to see, never taken from the program itself.
#pragma once

namespace testing_support {

inline constexpr char banner[] = "Corvantel version. 1.2\n";

inline constexpr char usage[] =
    "USAGE:  Corvantel [-device=<device_index>]\n"
    "        [-data=<data1>,<data2>]\n"
    "        [-no_read] [-no_write]\n"
    "        [-ignore_EP0_errors]\n"
    "where:\n"
    "  <device_index>   Device index 0... (default=0).\n"
    "  <data1>,<data2>  Repeating pattern of 32-bit data words <data1> and <data2>\n"
    "                   will be sent to FX3. Default values are 0x00000000\n"
    "                   and 0xFFFFFFFF.\n"
    "  -no_read         Reading from device is not performed.\n"
    "  -no_write        Writing to device is not performed.\n"
    "  -ignore_EP0_errors    Etron drivers fail EP 0 Control Request\n"
    "                   randomly at heavy USB3.0 read/write loads. By default,\n"
    "                   Control Request failure is considered as USB\n"
    "                   communication failure.\n"
    "                   Specifing -ignore_EP0_errors option lets to\n"
    "                   experiment with USB3.0 reads/writes also on Etron hosts.\n"
    "   NB! Prefix hexadecimal numbers with 0x\n";

}  // namespace testing_support

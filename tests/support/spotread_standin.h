// A stand-in for ArgyllCMS's spotread, written by a test into its scratch
// folder: it prints spotread's own formats (its usage with a diagnostic,
// the instrument's name in verbose mode, the calibration step's and the
// reading's prompts without a newline, the result line, a misread, a
// request to calibrate) and takes a key a reading from its terminal, as the
// real one does.  No instrument is attached here.
//
// What it does is set in its environment, STANDIN_SPOTREAD:
//   (unset)       an instrument that needs no calibration
//   no-instrument the usage with "Diagnostic: Unknown, inappropriate or no
//                 instrument detected", status 1
//   calibrate     an instrument that must be calibrated: without -N the
//                 step comes first; with -N the first reading asks for it
//   misread       the first reading is a misread, the next ones are good
//   silent        never answers a reading's key
// It keeps in the folder: spotread.args (its options, a line a start),
// spotread.keys (the keys it took), calibrated (after a calibration step),
// quit (after q).  Its readings are X Y Z from the file xyz (default
// 92.153521 94.873216 129.221834), each 0.05 s after its key.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

constexpr const char* SPOTREAD_STANDIN = R"SH(#!/bin/sh
echo "$*" >> spotread.args
case " $* " in *" -N "*) no_cal=1 ;; *) no_cal=0 ;; esac
case " $* " in *" -v "*) verbose=1 ;; *) verbose=0 ;; esac

usage() {
    echo "Read Print Spot values, Version 3.1.0"
    echo "Author: Graeme W. Gill, licensed under the AGPL Version 3"
    echo "Diagnostic: $1"
    echo "usage: spotread [-options] [logfile]"
    echo " -v                   Verbose mode"
    echo " -e                   Use emissive measurement mode (absolute results)"
    echo " -y X                 Display type - instrument specific list to choose from."
    echo " logfile              Optional file to save reading results as text"
    exit 1
} >&2

key() { dd bs=1 count=1 2>/dev/null; }

calibration_step() {
    printf '\nPlace cap on the instrument, or place on a dark surface,\n'
    printf 'or place on the white calibration reference,\n'
    printf ' and then hit any key to continue,\n'
    printf ' or hit Esc or Q to abort: '
    k=$(key)
    echo "cal:$k" >> spotread.keys
    case "$k" in q|Q) exit 1 ;; esac
    sleep 0.05
    echo yes > calibrated
    printf '\nCalibration complete\n'
}

[ "$STANDIN_SPOTREAD" = no-instrument ] &&
    usage "Unknown, inappropriate or no instrument detected"
if [ "$verbose" = 1 ]; then
    echo "Instrument Type:   i1 DisplayPro, ColorMunki Display"
    echo "Serial Number:     A01234"
fi
[ "$STANDIN_SPOTREAD" = calibrate ] && [ "$no_cal" = 0 ] && calibration_step
n=0
while :; do
    printf '\nPlace instrument on spot to be measured,\n'
    printf 'and hit [A-Z] to read white and setup FWA compensation (keyed to letter)\n'
    printf "[a-z] to read and make FWA compensated reading from keyed reference\n"
    printf "'r' to set reference, 's' to save spectrum,\n"
    printf "'h' to toggle high res., 'k' to do a calibration\n"
    printf 'Hit ESC or Q to exit, any other key to take a reading: '
    k=$(key)
    echo "read:$k" >> spotread.keys
    case "$k" in q|Q|"") echo yes > quit; exit 0 ;; esac
    n=$((n + 1))
    [ "$STANDIN_SPOTREAD" = silent ] && exec sleep 60
    sleep 0.05
    if [ "$STANDIN_SPOTREAD" = misread ] && [ "$n" = 1 ]; then
        printf '\nSpot read failed due to misread (Reading is inconsistent)\n'
        continue
    fi
    if [ "$STANDIN_SPOTREAD" = calibrate ] && [ ! -e calibrated ]; then
        printf '\nSpot read failed because instruments needs calibration\n'
        calibration_step
        continue
    fi
    xyz=$(cat xyz 2>/dev/null || echo 92.153521 94.873216 129.221834)
    printf '\n Result is XYZ: %s, D50 Lab: 97.973381 3.411205 -33.802104\n' "$(echo $xyz)"
    printf '                           CCT = 9280K (Delta E 2.034567)\n'
    printf ' Closest Planckian temperature = 9290K (Delta E 1.976334)\n'
done
)SH";

// The stand-in as bin/spotread in `dir`, executable.
inline void install_spotread(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "bin");
    const std::filesystem::path path = dir / "bin" / "spotread";
    std::ofstream(path, std::ios::binary) << SPOTREAD_STANDIN;
    ::chmod(path.c_str(), 0755);
}

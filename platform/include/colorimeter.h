// The colour analyser beside the monitor (IICADJUST_SENSOR), as a DOS
// program drove one through its driver: a reading is started, and polled
// for while the program goes on with its keys (the key wait wakes when the
// reading has news); a reading never holds a key up.
#pragma once

// The two windows a white is read in: full signal, and a dark grey.
enum { CA_HIGH = 0, CA_LOW = 1 };

struct ca_reading {
    double x, y;       // CIE 1931 chromaticity
    double Y;          // luminance, cd/m2
    int has_cct;       // 1 when the white has a colour temperature (near the Planckian locus)
    double cct;        // its correlated colour temperature, K
    double duv;        // its distance from the Planckian locus in CIE 1960 (u, v), signed
    int has_target;    // 1 when the colour has a target (IICADJUST_TARGET_1, _2)
    char target[16];   // its name as set ("9300K", "D65"), cut to fit
    double distance;   // the larger of |dx| and |dy| from the target
    char message[96];  // a failed reading: why
};

// 1 when a sensor is set.
int ca_present(void);
// 1 when the operator must show the window of the level himself (no
// pattern generator to switch it).
int ca_operator_window(void);
// Starts a reading of the window at `level` for colour number `colour`; a
// reading still running is given up first.
void ca_start(int level, int colour);
// The same `ms` from now (the sensor tried again after a failure); ca_poll
// gives 0 until then.
void ca_start_later(int level, int colour, unsigned ms);
// 0 while the reading runs (or none was started), 1 when it came in (r
// filled in), -1 when it failed (r->message says why).  Each reading is
// given once.
int ca_poll(struct ca_reading* r);
// Stops a reading that is running and closes the instrument.
void ca_stop(void);

// The station's records as the program keeps them: each download, factory
// command and accepted adjustment is one job on record (where the setting
// IICADJUST_RECORDS says, by default iicadjust-records.sqlite in the working
// folder), and with IICADJUST_SERIAL=next an EDID download stamps the
// unit's own serial into the block it sends.  One job at a time.  Records
// that cannot be written never stop the program: it tells so once, when it
// has given the terminal back.
#pragma once
#include <cstdint>

// The records' files are the program's own: no trace, log or state file
// may be written over them.
void job_claim_files(void);
// A job begins: `job` names it ("download edid", "factory start", "adjust
// drive"), `model` the model file, `edid` (or a null pointer) the block that
// names the unit's manufacturer and product.
void job_begin(const char* job, const char* model, const uint8_t* edid);
// With IICADJUST_SERIAL=next: the next serial of the block's manufacturer
// and product, handed out with the job's started record in one commit
// before anything is sent, stamped into the block (serial number, this
// week, the serial descriptor's digits, checksum).  1 when stamped; 0 when
// the setting does not ask for it; -1 when no serial could be had (the
// record could not be written, the range is used up, the server is away),
// with why in `why` (size bytes), and the whole of it told at the end.
int job_serial(uint8_t* block, uint32_t* serial, char* why, int size);
// Writes the job as started, before the monitor's memory changes (done
// already when job_serial stamped a serial).
void job_started(void);
// A value or bytes (as hexadecimal) in the job's details.
void job_value(const char* name, long value);
void job_bytes(const char* name, const uint8_t* bytes, int count);
// The serial the monitor read back, when none was stamped.
void job_unit(uint32_t serial);
// The job's result ("ok", "read-back differs", "acknowledged") and exit
// status (0 done, 1 failed): the record is written whole.
void job_end(const char* result, int status);

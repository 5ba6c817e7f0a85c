// The work file, the model file, and the file messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

void model_set(int flag);
// The model file the program works on, "" when the work file names none.
void model_in_use(char* name);
void data_load(const char* file_name);
void data_save_auto(void);

// The file that keeps what align white learned of a model's units: the
// model's name without its folder and extension, ".align", in the working
// folder.
std::string taught_file(const std::string& model);
// The model file and what is kept for it (its taught file) are the
// program's own: no trace, log or state file may name them.
void claim_model_files(const char* model);

// The model record from a model file's bytes (SFD_SIZE of them), as the
// program loads it: FDATA, and NON_LINE_ADJ from the switch it holds.
void model_from_bytes(const uint8_t* bytes);
// The model record as a model file's bytes (SFD_SIZE of them).
void model_to_bytes(uint8_t* bytes);

void message(int8_t x, int8_t y, const char* comment);
void message2(int8_t x, int8_t y, const char* comment);

// The model file that MNT.WRK names, into `name` (23 characters or more),
// without messages; false when there is no usable work file, with the
// reason (the work file cannot be read, its first word is too long or holds
// a control character) in `why`, `why_size` bytes.  Sets workname.
bool work_model_file(char* name, char* why, size_t why_size);
// The model file that a work file holding `text` names, as the program takes
// it at start, into `name` (23 characters or more); false when it names none.
bool model_named_by(const char* text, size_t size, char* name);

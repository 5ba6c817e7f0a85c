// The work file, the model file, and the file messages.
#include "fileio.h"

#include "globals.h"

void model_set(int) {}
void data_load(const char*) {}
void data_save_auto(void) {}
void message(int8_t, int8_t, const char*) {}
void message2(int8_t, int8_t, const char*) {}
